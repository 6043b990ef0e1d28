// Test helper: runs one of the dialogs on the window backend that ORRERY_UI chooses, over a
// scripted connection, so the tests can watch a real backend from outside (on a pseudo-terminal or
// through pipes). The exit status is 10 plus the dialog's result.
//
//   orrery_console_probe comm [END-POLL [STATUS]]     status 0 until poll END-POLL, then STATUS (1)
//   orrery_console_probe download [FINISH-POLL]       10 MiB, 512 KiB more each poll
//   orrery_console_probe message TEXT
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/request_records.h"
#include "platform/debug_output.h"
#include "platform/program_main.h"
#include "support/stopwatch.h"
#include "support/utf16.h"
#include "ui/comm_dlg.h"
#include "ui/download_dlg.h"
#include "ui/message_box.h"

namespace {

void Say(const std::string& text) { platform::WriteStandardOutput(text + "\n"); }

// Counts the status reads, one per tick that gets the dialog's lock, and answers by script.
class ScriptedConnection final : public DialogConnection {
 public:
  ScriptedConnection(bool tracePolls, std::uint32_t endPoll, std::uint32_t endStatus)
      : tracePolls_(tracePolls), endPoll_(endPoll), endStatus_(endStatus) {}

  std::uint32_t GetStatus() const override {
    ++polls_;
    if (tracePolls_) Say("[poll " + std::to_string(polls_) + "]");
    return endPoll_ != 0 && polls_ >= endPoll_ ? endStatus_ : 0;
  }
  std::uint32_t GetFileSize() const override { return kFileSize; }
  std::uint32_t GetReceivedBytes() const override {
    const std::uint64_t bytes = static_cast<std::uint64_t>(polls_) * kStep;
    return bytes < kFileSize ? static_cast<std::uint32_t>(bytes) : kFileSize;
  }
  void Cancel() override { Say("[cancelled]"); }
  void RequestPublicFile(PublicFileRequest&, const char16_t*, int) override { Say("[requested]"); }
  void RequestDownload(DownloadRequest&, const char16_t*) override { Say("[requested secure]"); }

 private:
  static constexpr std::uint32_t kFileSize = 10u << 20;
  static constexpr std::uint32_t kStep = 512u << 10;
  const bool tracePolls_;
  const std::uint32_t endPoll_;
  const std::uint32_t endStatus_;
  mutable std::uint32_t polls_ = 0;
};

std::uint32_t Number(int argc, char** argv, int index, std::uint32_t fallback) {
  return index < argc ? static_cast<std::uint32_t>(std::strtoul(argv[index], nullptr, 10)) : fallback;
}

}  // namespace

int ProgramMain(int argc, char** argv) {
  Stopwatch::Initialise();
  const std::string mode = argc > 1 ? argv[1] : "";
  int result = 0;
  if (mode == "comm") {
    ScriptedConnection connection(true, Number(argc, argv, 2, 0), Number(argc, argv, 3, 1));
    Tesk::CCommDlg dialog(&connection);
    result = dialog.DoModal();
  } else if (mode == "download") {
    ScriptedConnection connection(false, Number(argc, argv, 2, 0), 1);
    Tesk::CDownloadDlg dialog(u"/nonexistent/Brindle.tmp", u"Brindle\\Brindle.dll", &connection);
    result = dialog.DoModal();
  } else if (mode == "message" && argc > 2) {
    result = ShowMessageBox(FromUtf8(argv[2]).c_str());
  } else {
    Say("usage: orrery_console_probe comm [END-POLL [STATUS]] | download [FINISH-POLL] | message TEXT");
    return 2;
  }
  Say("result " + std::to_string(result));
  return 10 + result;
}
