#pragma once

// The reference update server: serves one folder of public files (and a secure folder for
// encrypted download requests) to the launcher's connection over the framed message protocol.
// One event loop on its own thread handles every connection with non-blocking sockets.

#include <cstdint>
#include <memory>
#include <string>

// Faults the server can inject on purpose so that clients can be tested against a misbehaving
// peer. All are off by default (zero, false or negative as noted).
struct FaultOptions {
  int dropAfterChunks = -1;    // close the connection after this many file chunks (-1: never)
  int stallAfterChunks = -1;   // stop sending (but keep the connection) after this many chunks
  int delayMs = 0;             // wait this long before each answer
  int junkMessages = 0;        // send this many messages of an unknown type before each answer
  bool closeWithoutAnswer = false;  // read the request, then close without a word
  bool keepOpenAfterStream = false; // do not close after the last byte of a streamed download
  bool oversizeFrame = false;  // answer with a frame whose length field exceeds the maximum
  std::uint32_t forceError = 0;  // answer every download request with this error code (0: off)
};

struct ServerOptions {
  std::string listenAddress = "0.0.0.0";  // IPv4 dotted quad to bind
  std::uint16_t port = 60003;             // 0 picks a free port (see UpdateServer::Port)
  std::u16string servedFolder;            // root of the public files
  std::u16string secureFolder;            // root of the files of secure downloads (empty: none)
  std::u16string privateKeyPath;          // key-exchange private key file (empty: no secure downloads)
  std::u16string logPath;                 // log file (empty: standard error)
  FaultOptions faults;
  int idleTimeoutMs = 60000;              // close a connection that is silent this long
  int maxConnections = 4096;              // refuse connections beyond this many at once
  std::uint32_t chunkBytes = 4084;        // file bytes per public-download chunk (at most 4084)
};

// Error codes in the download answers (types 4 and 25). Documented for operators in --help.
enum ServerError : std::uint32_t {
  kServerOk = 0,
  kServerErrNotFound = 1,      // no such file (or not a regular file)
  kServerErrBadName = 2,       // the name is unsafe or malformed and was refused
  kServerErrBadOffset = 3,     // the requested offset lies beyond the end of the file
  kServerErrReadFailed = 4,    // the file exists but could not be read
  kServerErrNoSecure = 5,      // secure downloads are not configured on this server
  kServerErrBadRequest = 6,    // the request record could not be decrypted or is malformed
  kServerErrUnsupportedKind = 7,  // a secure request of a kind this server does not serve
  kServerErrTooLarge = 8,      // the file is larger than the 32-bit size field can carry
};

class ServerCore;

class UpdateServer {
 public:
  explicit UpdateServer(ServerOptions options);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Binds, listens and starts the event-loop thread. On failure returns false and, when error is
  // not null, a description of what failed.
  bool Start(std::string* error);
  // Stops the event loop, closes every connection and joins the thread. Safe to call twice.
  void Stop();
  // The port actually bound (useful when the options asked for port 0).
  std::uint16_t Port() const;

 private:
  std::unique_ptr<ServerCore> core_;
};
