// A connected pair of local stream sockets for the fuzz targets that drive one end of a connection
// while the code under test holds the other: no port is taken and nothing lingers after a close,
// so a target can make one per input. POSIX only, as the fuzz build is.
#pragma once

#include <sys/socket.h>

#include "platform/socket.h"

namespace fuzz_support {

struct SocketPair {
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      theirs = fds[1];
    }
  }
  ~SocketPair() {
    platform::CloseSocket(ours);
    platform::CloseSocket(theirs);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  bool Ready() const { return ours != platform::kInvalidSocket; }

  // The end the fuzz target writes and reads as the peer.
  platform::SocketHandle ours = platform::kInvalidSocket;
  // The end handed to the code under test; whoever takes it sets this to kInvalidSocket.
  platform::SocketHandle theirs = platform::kInvalidSocket;
};

}  // namespace fuzz_support
