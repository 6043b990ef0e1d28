// For test programs that use sockets: starts the socket service once before the first test and
// stops it after the last (Winsock refuses every call before its start-up; on Linux both do
// nothing). Include it in any test file of the program.
#pragma once

#include <gtest/gtest.h>

#include "platform/socket.h"

namespace platform {

class SocketsForTest : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(StartSockets(), 0); }
  void TearDown() override { StopSockets(); }
};

inline ::testing::Environment* const kSocketsForTest =
    ::testing::AddGlobalTestEnvironment(new SocketsForTest);

}  // namespace platform
