// DebugTrace on Linux, where the debugger channel is standard error. The Windows channel (the
// system's debugger output) is tested with the backend, in platform/win32/debug_output_test.cc.
#include <gtest/gtest.h>

#include <string>

#include "support/log_file.h"

namespace {

TEST(DebugTrace, WritesTheFormattedTextUnchangedAndCutsLongOnes) {
  testing::internal::CaptureStderr();
  DebugTrace(u"connect() failed: %s (%d)\n", u"WSAECONNREFUSED", 10061);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "connect() failed: WSAECONNREFUSED (10061)\n");

  const std::u16string longText(3000, u'w');
  testing::internal::CaptureStderr();
  DebugTrace(u"%s!", longText.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kDebugTraceUnits - 1, 'w'));
}

}  // namespace
