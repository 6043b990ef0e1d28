#include "platform/debug_output.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/debug_output_for_test.h"

namespace {

TEST(DebugOutput, ReachesTheSystemsDebuggerChannel) {
  platform::DebugOutputCapture capture;
  ASSERT_TRUE(capture.Ready());
  platform::WriteDebugOutput(u"first line\n");
  // The text ends at a zero unit, as the system's call takes it.
  platform::WriteDebugOutput(std::u16string(u"cut\0here", 8));
  EXPECT_EQ(capture.Finish(), "first line\ncut");
}

}  // namespace
