// DebugTrace through the debugger channel of each edition (standard error on Linux, the system's
// debugger output on Windows).
#include <gtest/gtest.h>

#include <string>

#include "platform/debug_output_for_test.h"
#include "support/log_file.h"

namespace {

using platform::CaptureDebugOutput;

TEST(DebugTrace, WritesTheFormattedTextUnchangedAndCutsLongOnes) {
  EXPECT_EQ(CaptureDebugOutput([] { DebugTrace(u"connect() failed: %s (%d)\n", u"WSAECONNREFUSED", 10061); }),
            "connect() failed: WSAECONNREFUSED (10061)\n");
  const std::u16string longText(3000, u'w');
  EXPECT_EQ(CaptureDebugOutput([&] { DebugTrace(u"%s!", longText.c_str()); }),
            std::string(kDebugTraceUnits - 1, 'w'));
}

TEST(DebugTrace, SeveralTracesArriveWholeAndInOrder) {
  EXPECT_EQ(CaptureDebugOutput([] {
              for (int i = 0; i < 3; ++i) DebugTrace(u"line %d\n", i);
            }),
            "line 0\nline 1\nline 2\n");
}

}  // namespace
