#pragma once

// The reference update server: serves one folder of public files (and a secure folder for
// encrypted download requests) to the launcher's connection over the framed message protocol.
// A few event loops, each on its own thread, share the connections; every loop serves its
// connections with non-blocking sockets, never a thread per connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Faults the server can inject on purpose so that clients can be tested against a misbehaving
// peer. All are off by default.
struct FaultOptions {
  int dropAfterChunks = -1;          // close the connection after this many file chunks (-1: never)
  int stallAfterChunks = -1;         // stop sending, connection kept, after this many chunks (-1: never)
  int delayMs = 0;                   // wait this long before answering a request
  int junkMessages = 0;              // send this many messages of an unknown type before an answer
  bool closeWithoutAnswer = false;   // read the request, then close without a word
  bool keepOpenAfterStream = false;  // do not close after the last byte of a streamed download
  bool oversizeFrame = false;        // send a frame longer than the protocol allows before an answer
  std::uint32_t forceError = 0;      // answer every file request with this error code (0: off)
  int faultedRequests = -1;          // the faults apply to this many requests, then stop (-1: all)
};

// Bytes of one file chunk (a data message, or the unit of the chunk faults in a stream).
inline constexpr std::uint32_t kServerChunkBytes = 4084;
// The most junk messages one answer may carry.
inline constexpr int kMaxJunkMessages = 1000;

struct ServerOptions {
  std::string listenAddress = "0.0.0.0";  // IPv4 dotted quad to bind
  std::uint16_t port = 60003;             // 0 picks a free port (see UpdateServer::Port)
  std::u16string servedFolder;            // root of the public files
  std::u16string secureFolder;            // root of the files of secure downloads (empty: none)
  std::u16string privateKeyPath;          // key-exchange private key file (empty: no secure downloads)
  std::u16string logPath;                 // log file (empty: standard error)
  // When set, receives every log line (without time stamp) instead of the log; called on the
  // server's threads, one line at a time.
  std::function<void(std::string_view line)> logSink;
  FaultOptions faults;
  int idleTimeoutMs = 60000;  // close a connection after this long without any progress
  int maxConnections = 4096;  // connections beyond this many wait in the listen queue
  int eventLoops = 0;         // threads that serve connections (0: one per core, at most 4)
};

// Error codes in the download answers (types 4 and 25). Documented for operators in --help.
enum ServerError : std::uint32_t {
  kServerOk = 0,
  kServerErrNotFound = 1,         // no such file (or not a regular file)
  kServerErrBadName = 2,          // the name is unsafe or malformed and was refused
  kServerErrBadOffset = 3,        // the requested offset lies beyond the end of the file
  kServerErrReadFailed = 4,       // the file exists but could not be opened or read
  kServerErrNoSecure = 5,         // secure downloads are not configured on this server
  kServerErrBadRequest = 6,       // the request has the wrong length or could not be decrypted
  kServerErrUnsupportedKind = 7,  // a download request of a kind this server does not serve
  kServerErrTooLarge = 8,         // the file is larger than the 32-bit size field can carry
};

// A one-line description of an error code for operators ("no such file").
const char* DescribeServerError(std::uint32_t code);

class ServerCore;

class UpdateServer {
 public:
  explicit UpdateServer(ServerOptions options);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Checks the options, loads the key, binds, listens and starts the event-loop thread. On failure
  // returns false and, when error is not null, a description of what failed.
  bool Start(std::string* error);
  // Stops the event loop, closes every connection and joins the thread. Safe to call twice.
  void Stop();
  // The port actually bound (useful when the options asked for port 0); 0 before Start.
  std::uint16_t Port() const;

 private:
  std::unique_ptr<ServerCore> core_;
};
