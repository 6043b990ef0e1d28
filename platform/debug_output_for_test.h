// For tests: catches what the debugger output channel (platform/debug_output.h) receives from this
// process while a capture lasts, so a test asserts the same texts on both editions. On Linux the
// channel is standard error, which the capture redirects meanwhile. On Windows it is the system's
// debugger channel, which the capture reads as a debug viewer does; the channel has one reader at a
// time, so a capture in another process of the same session waits for this one to finish.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace platform {

class DebugOutputCapture {
 public:
  // Starts the capture.
  DebugOutputCapture();
  // Finishes the capture if Finish has not.
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // Whether the capture started; when not, Finish answers an empty text.
  bool Ready() const;
  // Ends the capture and answers the texts received since it started, in order, joined, as the
  // channel carries them (UTF-8 on Linux, the ANSI code page on Windows: tests write ASCII). On
  // Windows each text ends at its first zero unit.
  std::string Finish();

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

// The debug output that body writes.
template <class Body>
std::string CaptureDebugOutput(Body&& body) {
  DebugOutputCapture capture;
  std::forward<Body>(body)();
  return capture.Finish();
}

}  // namespace platform
