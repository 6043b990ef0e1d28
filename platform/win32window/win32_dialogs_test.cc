// The launcher's dialogs and message boxes on the Windows backend, made from the program's own
// resources by the system's dialog manager, watched and driven through the system's own messages.
// Windows need a display under Wine: without DISPLAY each test reports itself skipped.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "connection/request_records.h"
#include "platform/win32window/win32_window_service.h"
#include "support/stopwatch.h"
#include "ui/comm_dlg.h"
#include "ui/dialog.h"
#include "ui/dialog_connection.h"
#include "ui/dialog_templates.h"
#include "ui/download_dlg.h"
#include "ui/message_box.h"
#include "ui/pending_connection_for_test.h"

namespace platform::win32window {
namespace {

// Opens the Windows backend and installs it as the window service, so that dialogs created in a
// test become real windows. A skip or failed assertion in SetUp keeps the test body from running,
// so tests can use service_ unchecked.
class Win32DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no display for Wine's windows (DISPLAY unset)";
    std::string problem;
    service_ = Win32WindowService::Open(problem);
    ASSERT_NE(service_, nullptr) << problem;
    WindowService::Override(service_);
  }
  // GoogleTest calls this even when SetUp skipped or failed, so it must work with no service
  // installed.
  void TearDown() override { WindowService::Override(nullptr); }

  // The steps below may run before the dialog has a window, so they take a null result as "not
  // yet" and try again on the next call.
  HWND Native(const CDialog& dialog) const { return service_->NativeWindow(dialog.GetSafeHwnd()); }

  Win32WindowService* service_ = nullptr;
};

// Points to the test's own function object, which must outlive its use. There is one slot, so one
// step can be waiting at a time.
std::function<bool()>* pendingStep = nullptr;

void CALLBACK RunStep(HWND, UINT, UINT_PTR timer, DWORD) {
  // The null check covers a timer message arriving after the step has finished. The timer has no
  // window, so it is stopped by the id the system passes in.
  if (pendingStep != nullptr && (*pendingStep)()) {
    KillTimer(nullptr, timer);
    pendingStep = nullptr;
  }
}

// Calls the step every 10 ms while dialogs run (a thread timer, which every modal loop
// dispatches), until it answers true.
void Every10Ms(std::function<bool()>* step) {
  pendingStep = step;
  SetTimer(nullptr, 0, 10, &RunStep);
}

// Holds up to 259 characters and cuts off longer text. The buffer starts zeroed, so a missing
// window gives an empty string.
std::wstring TextOf(HWND window) {
  wchar_t text[260] = {};
  GetWindowTextW(window, text, 260);
  return text;
}

std::wstring ItemText(HWND dialog, int id) { return TextOf(GetDlgItem(dialog, id)); }

// How many pixels of its text a control lacks, in the control's own font (0 when it fits).
int Shortfall(HWND control) {
  const std::wstring text = TextOf(control);
  HDC context = GetDC(control);
  // A fresh device context measures with the system's default font, so the control's own is
  // selected first, and the old one put back before the context is released.
  HGDIOBJ previous = SelectObject(context, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
  SIZE extent{};
  GetTextExtentPoint32W(context, text.c_str(), static_cast<int>(text.size()), &extent);
  SelectObject(context, previous);
  ReleaseDC(control, context);
  RECT client;
  GetClientRect(control, &client);
  // A client rectangle starts at 0, so its right edge is the width: text 130 pixels wide in a
  // control of 120 gives 10.
  return extent.cx > client.right ? extent.cx - client.right : 0;
}

TEST_F(Win32DialogsTest, TheCommunicatingDialogAppearsOnItsThirtiethTickAndCancelsWithAClick) {
  PendingConnection connection;
  Tesk::CCommDlg dialog(&connection);
  int readsWhenShown = -1;
  int readsWhenHiddenLast = -1;
  std::wstring caption, label, focused;
  LONG style = 0;
  int labelShortfall = -1;
  std::function<bool()> step = [&] {
    HWND window = Native(dialog);
    if (window == nullptr) return false;
    if (!IsWindowVisible(window)) {
      // Overwritten at each look while hidden, so the value that remains is from the last look
      // before the window appeared.
      readsWhenHiddenLast = connection.statusReads.load();
      return false;
    }
    readsWhenShown = connection.statusReads.load();
    caption = TextOf(window);
    label = ItemText(window, IDC_COMM_TEXT);
    labelShortfall = Shortfall(GetDlgItem(window, IDC_COMM_TEXT));
    // GetFocus sees only the calling thread's windows; it works because the timer runs the step on
    // the dialog's own thread.
    focused = TextOf(GetFocus());
    style = GetWindowLongW(window, GWL_STYLE);
    SendMessageW(GetDlgItem(window, IDCANCEL), BM_CLICK, 0, 0);
    return true;
  };
  // Must come before DoModal, which does not return until the step has clicked Cancel.
  Every10Ms(&step);
  EXPECT_EQ(dialog.DoModal(), Tesk::CCommDlg::kResultCancelled);
  // The step runs between any two ticks (it is due ten times as often): the window was hidden
  // after the 29th tick and visible after the 30th.
  EXPECT_EQ(readsWhenHiddenLast, 29);
  EXPECT_EQ(readsWhenShown, 30);
  EXPECT_EQ(caption, L"Quenby");
  EXPECT_EQ(label, L"Communicating with server");
  EXPECT_EQ(labelShortfall, 0) << "the label shows its whole text in the dialog's font";
  EXPECT_EQ(focused, L"Cancel");
  EXPECT_EQ(style & WS_SYSMENU, 0) << "no close box";
  EXPECT_EQ(connection.cancels, 0) << "the wait ends, the request goes on";
}

TEST_F(Win32DialogsTest, EscapeIsNotHeardWhileTheCommunicatingDialogIsHiddenAndCancelsItOnceShown) {
  PendingConnection connection;
  Tesk::CCommDlg dialog(&connection);
  bool pressedWhileHidden = false;
  int readsWhenPressed = -1;
  std::function<bool()> step = [&] {
    HWND window = Native(dialog);
    if (window == nullptr) return false;
    const bool visible = IsWindowVisible(window) != FALSE;
    // Waiting for five status reads makes sure the dialog is already ticking, and the flag limits
    // the hidden key press to one.
    if (!visible && !pressedWhileHidden && connection.statusReads.load() >= 5) {
      // Posted, not sent: a dialog's Escape handling takes place in the message loop, which a sent
      // message would bypass.
      PostMessageW(GetDlgItem(window, IDCANCEL), WM_KEYDOWN, VK_ESCAPE, 0);
      pressedWhileHidden = true;
    }
    if (!visible) return false;
    readsWhenPressed = connection.statusReads.load();
    PostMessageW(GetDlgItem(window, IDCANCEL), WM_KEYDOWN, VK_ESCAPE, 0);
    return true;
  };
  Every10Ms(&step);
  EXPECT_EQ(dialog.DoModal(), Tesk::CCommDlg::kResultCancelled);
  EXPECT_TRUE(pressedWhileHidden);
  // The result alone would not tell the two key presses apart, as either one could cancel. Had the
  // hidden one been heard, the dialog would have ended before it was shown and this would still be
  // -1.
  EXPECT_EQ(readsWhenPressed, 30) << "the dialog went on to its 30th tick";
}

TEST_F(Win32DialogsTest, TheDownloadDialogShowsTheFileItsProgressAndCancelWithdrawsTheRequest) {
  Stopwatch::Initialise();
  PendingConnection connection;
  Tesk::CDownloadDlg dialog(u"Z:\\nonexistent\\Brindle.tmp", u"Brindle\\Brindle.dll", &connection);
  std::wstring fileLabel, placeholderSeen, sizeLabel, speedLabel;
  LRESULT earlyPosition = -1, laterPosition = -1;
  PBRANGE range{};
  bool visible = false;
  int readsAtLook = 0;
  std::function<bool()> step = [&] {
    HWND window = Native(dialog);
    // Three status reads leave time for the first values to reach the labels and the bar before
    // the early look.
    if (window == nullptr || connection.statusReads < 3) return false;
    HWND bar = GetDlgItem(window, IDC_DOWNLOAD_PROGRESS);
    // The initial -1 marks that the early look is still to come; the bar's position is never
    // negative, so this runs once.
    if (earlyPosition < 0) {
      earlyPosition = SendMessageW(bar, PBM_GETPOS, 0, 0);
      placeholderSeen = ItemText(window, IDC_DOWNLOAD_SIZE);
    }
    if (connection.statusReads < 8) return false;
    readsAtLook = connection.statusReads.load();
    visible = IsWindowVisible(window) != FALSE;
    fileLabel = ItemText(window, IDC_DOWNLOAD_FILENAME);
    sizeLabel = ItemText(window, IDC_DOWNLOAD_SIZE);
    speedLabel = ItemText(window, IDC_DOWNLOAD_SPEED);
    laterPosition = SendMessageW(bar, PBM_GETPOS, 0, 0);
    // The wParam only selects which limit is returned; the structure receives both.
    SendMessageW(bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    SendMessageW(GetDlgItem(window, IDCANCEL), BM_CLICK, 0, 0);
    return true;
  };
  Every10Ms(&step);
  EXPECT_EQ(dialog.DoModal(), 0);
  EXPECT_EQ(connection.requests, 1);
  EXPECT_EQ(connection.cancels, 1) << "Cancel withdraws the request";
  EXPECT_TRUE(visible) << "the download dialog is shown at once";
  // The dialog was given Brindle\Brindle.dll and shows just the part after the backslash.
  EXPECT_EQ(fileLabel, L"Brindle.dll");
  EXPECT_NE(placeholderSeen, L"XXX of YYY") << "placeholders are replaced";
  // The labels and the bar show the previous tick's values, and each tick reads the bytes before
  // the status: after the n-th status read they show (n - 2) * 256 KiB of 4096 KiB.
  int received = 0, total = 0;
  EXPECT_EQ(std::swscanf(sizeLabel.c_str(), L"%d / %d Kb", &received, &total), 2) << sizeLabel.c_str();
  EXPECT_EQ(total, 4096);
  // A look after 8 reads expects 256 * 6 = 1536 Kb. The count is taken at the look itself, so a
  // late step still compares with the right tick.
  EXPECT_EQ(received, 256 * (readsAtLook - 2));
  // The suffix is five characters long, so a longer text has something in front of it.
  EXPECT_TRUE(speedLabel.size() > 5 && speedLabel.ends_with(L" Kb/s")) << speedLabel.c_str();
  EXPECT_EQ(range.iLow, 0);
  EXPECT_EQ(range.iHigh, 4 << 20);
  // The bar counts bytes and the label KiB, hence the shift by 10: 1536 Kb is position 1572864 of
  // 4194304.
  EXPECT_EQ(laterPosition, static_cast<LRESULT>(received) << 10) << "the bar and the size label agree";
  EXPECT_GT(laterPosition, earlyPosition) << "the bar moves";
}

TEST_F(Win32DialogsTest, AMessageBoxIsOwnedByTheHiddenMainWindowTitledWithTheProgramAndClosesWithOk) {
  // A dialog that is created but not shown plays the main window, which the message box should
  // pick as its owner.
  CDialog hidden(HiddenAppDialogTemplate());
  ASSERT_EQ(hidden.Create(), 1);
  SetMainWindow(hidden.GetSafeHwnd());
  HWND owner = Native(hidden);
  ASSERT_NE(owner, nullptr);
  const std::wstring title(reinterpret_cast<const wchar_t*>(ApplicationTitle()));
  std::wstring text;
  HWND ownedBy = nullptr;
  std::function<bool()> step = [&] {
    // #32770 is the system's window class for dialogs and message boxes alike. The hidden owner
    // has it too, so it is ruled out explicitly, along with a box that is not visible yet.
    HWND box = FindWindowW(L"#32770", title.c_str());
    if (box == nullptr || box == owner || !IsWindowVisible(box)) return false;
    ownedBy = GetWindow(box, GW_OWNER);
    text = ItemText(box, 0xFFFF);
    SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    return true;
  };
  Every10Ms(&step);
  // 1 is IDOK. The call blocks until the step has pressed the button, so everything the step
  // captured is ready afterwards.
  EXPECT_EQ(ShowMessageBox(u"Unable to reach server"), 1);
  EXPECT_EQ(title, L"orrery_win32_dialogs_tests");
  EXPECT_EQ(text, L"Unable to reach server");
  EXPECT_EQ(ownedBy, owner);
  EXPECT_FALSE(IsWindowVisible(owner)) << "the main window is never shown";
  EXPECT_EQ(TextOf(owner), L"Dialog");
  // Withdrawn before the window is destroyed, so the main window setting never refers to a dead
  // window.
  SetMainWindow(WindowHandle::None);
  hidden.DestroyWindow();
  EXPECT_FALSE(IsWindow(owner));
}

TEST_F(Win32DialogsTest, ADialogWhoseResourceIsMissingCannotBeCreated) {
  // The template is complete, but no resource has the id 77. Both ways of creating the dialog must
  // fail, which shows that the window comes from the resource and not from this data.
  static constexpr DialogTemplate kMissing = {77, 0x0809, u"None", 0, 0, 50, 20, u"MS Shell Dlg", 8, 400, 0, 0, {}};
  CDialog dialog(kMissing);
  EXPECT_EQ(dialog.DoModal(), kModalCreateFailed);
  EXPECT_EQ(dialog.Create(), 0);
}

// Dialog events given by the test, for runs of the backend without a dialog class.
struct ScriptedEvents final : DialogEvents {
  // The defaults do nothing that ends a dialog, and commands are ignored, so a run lasts until a
  // test's handler calls EndDialog.
  std::function<int(WindowHandle)> init = [](WindowHandle) { return 1; };
  std::function<void(std::uint32_t)> timer = [](std::uint32_t) {};
  std::function<void()> wake = [] {};
  int OnInit(WindowHandle window) override { return init(window); }
  void OnTimer(std::uint32_t id) override { timer(id); }
  void OnCommand(std::uint16_t) override {}
  void OnPositionChanging(PendingPositionChange&) override {}
  void OnWake() override { wake(); }
};

// Takes the thread's messages for a while, as a program between two dialogs would.
void PumpFor(int milliseconds) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
  MSG message;
  // A null window filter also takes messages posted to the thread itself, so a stray wake-up would
  // be dispatched whichever way it was sent. The short sleep keeps the loop from spinning.
  while (GetTickCount64() < end) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(5);
  }
}

TEST_F(Win32DialogsTest, AWakeUpFromAnotherThreadRunsInTheModalLoop) {
  ScriptedEvents events;
  WindowHandle window = WindowHandle::None;
  std::thread asker;
  int ticks = 0;
  int wakes = 0;
  bool onThisThread = false;
  events.init = [&](WindowHandle w) {
    window = w;
    // A timer far away: only the wake-up can end the run.
    service_->StartTimer(w, 0, 3'600'000);
    // The request comes from a second thread after 30 ms, which gives RunModal time to leave
    // OnInit and wait in its loop.
    asker = std::thread([this, w] {
      Sleep(30);
      service_->RequestWake(w);
    });
    return 1;
  };
  const std::thread::id self = std::this_thread::get_id();
  events.timer = [&](std::uint32_t) { ++ticks; };
  events.wake = [&] {
    ++wakes;
    onThisThread = std::this_thread::get_id() == self;
    service_->EndDialog(window, 9);
  };
  EXPECT_EQ(service_->RunModal(CommDialogTemplate(), WindowHandle::None, events), 9);
  // The thread uses the service, and a std::thread still joinable at its destruction ends the
  // program, so it is joined before the checks.
  asker.join();
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(onThisThread);
  EXPECT_EQ(ticks, 0);
}

TEST_F(Win32DialogsTest, ABurstOfWakeUpsIsOneAndNoneReachesADialogThatEnded) {
  ScriptedEvents events;
  WindowHandle window = WindowHandle::None;
  int ticks = 0;
  int wakes = 0;
  int wakesBeforeTheEnd = -1;
  events.init = [&](WindowHandle w) {
    window = w;
    service_->StartTimer(w, 1, 10);
    return 1;
  };
  events.wake = [&] { ++wakes; };
  events.timer = [&](std::uint32_t) {
    ++ticks;
    if (ticks == 1) {
      // The requests come while the loop is busy in this handler.
      std::thread asker([this, window] {
        for (int i = 0; i < 100000; ++i) service_->RequestWake(window);
      });
      // Joining inside the handler keeps the loop from taking messages until all 100000 requests
      // are made, so none can be delivered in between and they have to merge into one.
      asker.join();
    } else if (ticks == 12) {
      wakesBeforeTheEnd = wakes;
      // Requested and joined before EndDialog in the same handler, so this wake-up is certainly
      // pending when the dialog ends and has to be dropped.
      std::thread lastAsker([this, window] { service_->RequestWake(window); });
      lastAsker.join();
      service_->EndDialog(window, 1);
    }
  };
  EXPECT_EQ(service_->RunModal(CommDialogTemplate(), WindowHandle::None, events), 1);
  EXPECT_EQ(wakesBeforeTheEnd, 1);
  // The wake-up asked for just before the end, and more after it, find no dialog.
  std::thread lateAsker([this, window] {
    // The handle now names a dialog that has ended, on purpose: such requests must be harmless.
    for (int i = 0; i < 1000; ++i) service_->RequestWake(window);
  });
  lateAsker.join();
  // Without taking messages here, a leftover wake-up would stay unseen in the queue and the final
  // count would prove nothing.
  PumpFor(100);
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace platform::win32window
