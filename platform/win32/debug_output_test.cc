#include "platform/debug_output.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "support/log_file.h"

namespace {

// Listens on the system's debugger channel as a debug viewer does: a shared buffer that holds the
// writer's process id and its text, handed over with two events.
class DebugChannel {
 public:
  DebugChannel() {
    bufferReady_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    dataReady_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
    if (mapping_ != nullptr) view_ = static_cast<char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 4096));
  }
  ~DebugChannel() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    for (HANDLE handle : {mapping_, dataReady_, bufferReady_}) {
      if (handle != nullptr) CloseHandle(handle);
    }
  }
  bool Ready() const { return bufferReady_ != nullptr && dataReady_ != nullptr && view_ != nullptr; }

  // The texts this process wrote while write ran, in order, joined.
  template <typename Write>
  std::string Capture(Write write) {
    std::string texts;
    SetEvent(bufferReady_);
    write();
    while (WaitForSingleObject(dataReady_, 200) == WAIT_OBJECT_0) {
      DWORD writer = 0;
      std::memcpy(&writer, view_, sizeof writer);
      if (writer == GetCurrentProcessId()) texts += std::string(view_ + sizeof writer);
      SetEvent(bufferReady_);
    }
    return texts;
  }

 private:
  HANDLE bufferReady_ = nullptr;
  HANDLE dataReady_ = nullptr;
  HANDLE mapping_ = nullptr;
  char* view_ = nullptr;
};

TEST(DebugOutput, ReachesTheSystemsDebuggerChannel) {
  DebugChannel channel;
  ASSERT_TRUE(channel.Ready());
  EXPECT_EQ(channel.Capture([] { platform::WriteDebugOutput(u"first line\n"); }), "first line\n");
  // The text ends at a zero unit, as the system's call takes it.
  EXPECT_EQ(channel.Capture([] { platform::WriteDebugOutput(std::u16string(u"cut\0here", 8)); }), "cut");
}

TEST(DebugTrace, WritesTheFormattedTextUnchangedAndCutsLongOnes) {
  DebugChannel channel;
  ASSERT_TRUE(channel.Ready());
  EXPECT_EQ(channel.Capture([] { DebugTrace(u"connect() failed: %s (%d)\n", u"WSAECONNREFUSED", 10061); }),
            "connect() failed: WSAECONNREFUSED (10061)\n");
  const std::u16string longText(3000, u'w');
  EXPECT_EQ(channel.Capture([&] { DebugTrace(u"%s!", longText.c_str()); }), std::string(kDebugTraceUnits - 1, 'w'));
}

}  // namespace
