#include "platform/win32window/win32_window_service.h"

#include <commctrl.h>

#include <algorithm>

#include "platform/window_backends.h"

namespace platform::win32window {

namespace {

// Units kept of a caption or control text, terminator included, as on the other backends.
constexpr std::size_t kTextUnits = 260;
// The posted message that carries a wake-up to a modal dialog.
constexpr UINT kWakeMessage = WM_APP + 0x0C0;

// A terminated copy of a text in a fixed buffer: texts are set on every tick, without allocating.
class WideText {
 public:
  explicit WideText(std::u16string_view text) {
    const std::size_t units = std::min(text.size(), kTextUnits - 1);
    std::copy_n(text.data(), units, buffer_);
    buffer_[units] = L'\0';
  }
  const wchar_t* get() const { return buffer_; }

 private:
  wchar_t buffer_[kTextUnits];
};

HINSTANCE ProgramInstance() { return GetModuleHandleW(nullptr); }

bool IsStaticText(HWND control) {
  wchar_t name[16] = {};
  GetClassNameW(control, name, 16);
  return lstrcmpiW(name, L"Static") == 0;
}

// The dialog's font can be wider than the one the template was drawn for (a substitute face, as
// under Wine). A one-line static text that its control would cut takes the room beside it, up to
// the edges of the dialog; a centred one grows on both sides. Controls never shrink.
void FitStaticText(HWND dialog, HWND control) {
  if (control == nullptr || !IsStaticText(control)) return;
  wchar_t text[kTextUnits];
  const int units = GetWindowTextW(control, text, static_cast<int>(kTextUnits));
  HDC context = GetDC(control);
  if (context == nullptr) return;
  HGDIOBJ previous = SelectObject(context, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
  SIZE extent{};
  TEXTMETRICW metrics{};
  GetTextExtentPoint32W(context, text, units, &extent);
  GetTextMetricsW(context, &metrics);
  SelectObject(context, previous);
  ReleaseDC(control, context);
  RECT place;
  GetWindowRect(control, &place);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&place), 2);
  RECT client;
  GetClientRect(dialog, &client);
  const int height = place.bottom - place.top;
  const int shortfall = extent.cx - (place.right - place.left);
  if (height >= 2 * metrics.tmHeight || shortfall <= 0) return;
  if ((GetWindowLongW(control, GWL_STYLE) & SS_TYPEMASK) == SS_CENTER) {
    const int side = std::min<int>((shortfall + 1) / 2, std::min(place.left - client.left, client.right - place.right));
    place.left -= side;
    place.right += side;
  } else {
    place.right += std::min<int>(shortfall, client.right - place.right);
  }
  SetWindowPos(control, nullptr, place.left, place.top, place.right - place.left, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL CALLBACK FitChildText(HWND control, LPARAM dialog) {
  FitStaticText(reinterpret_cast<HWND>(dialog), control);
  return TRUE;
}

LPCWSTR ResourceName(std::uint16_t id) { return MAKEINTRESOURCEW(id); }

}  // namespace

Win32WindowService* Win32WindowService::Open(std::string& problem) {
  static Win32WindowService* const service = [] () -> Win32WindowService* {
    // The common controls are loaded here, not imported: a program that shows no window (ORRERY_UI
    // none or console) never pays for them and their theming.
    HMODULE controls = LoadLibraryW(L"comctl32.dll");
    using Initialise = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    const auto initialise =
        controls != nullptr ? reinterpret_cast<Initialise>(reinterpret_cast<void*>(GetProcAddress(controls, "InitCommonControlsEx")))
                            : nullptr;
    const INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    return initialise != nullptr && initialise(&classes) != FALSE ? new Win32WindowService() : nullptr;
  }();
  if (service == nullptr) problem = "the common controls cannot be registered";
  return service;
}

Win32WindowService::Entry& Win32WindowService::Add(HWND hwnd, DialogEvents* events) {
  const auto handle = static_cast<WindowHandle>(nextHandle_++);
  if (nextHandle_ == 0) nextHandle_ = 1;
  windows_.push_back(Entry{handle, hwnd, events, false});
  return windows_.back();
}

Win32WindowService::Entry* Win32WindowService::Find(WindowHandle window) {
  if (window == WindowHandle::None) return nullptr;
  for (Entry& entry : windows_) {
    if (entry.handle == window) return &entry;
  }
  return nullptr;
}

const Win32WindowService::Entry* Win32WindowService::Find(WindowHandle window) const {
  return const_cast<Win32WindowService*>(this)->Find(window);
}

void Win32WindowService::Forget(WindowHandle window) {
  std::erase_if(windows_, [window](const Entry& entry) { return entry.handle == window; });
}

DialogEvents* Win32WindowService::Deliverable(WindowHandle window) {
  Entry* entry = Find(window);
  return entry != nullptr && !entry->ended ? entry->events : nullptr;
}

HWND Win32WindowService::NativeWindow(WindowHandle window) const {
  const Entry* entry = Find(window);
  return entry != nullptr ? entry->hwnd : nullptr;
}

INT_PTR CALLBACK Win32WindowService::ModalProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* run = reinterpret_cast<ModalRun*>(lParam);
    run->handle = run->service->Add(hwnd, run->events).handle;
    SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    // A wake-up asked for from here on is posted now and taken once the modal loop runs.
    run->service->AllowWakes(run->handle, hwnd);
    EnumChildWindows(hwnd, &FitChildText, reinterpret_cast<LPARAM>(hwnd));
    // Non-zero lets the dialog manager put the focus on the first control that takes it.
    return run->events->OnInit(run->handle) != 0 ? TRUE : FALSE;
  }
  // Messages before WM_INITDIALOG (the font, the first sizing) and after the end get the default.
  const auto* run = reinterpret_cast<const ModalRun*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (run != nullptr && message == kWakeMessage) run->service->TakeWake(run->handle);
  DialogEvents* events = run != nullptr ? run->service->Deliverable(run->handle) : nullptr;
  if (events == nullptr) return FALSE;
  switch (message) {
    case kWakeMessage:
      events->OnWake();
      return TRUE;
    case WM_TIMER:
      events->OnTimer(static_cast<std::uint32_t>(wParam));
      return TRUE;
    case WM_COMMAND:
      // Escape and a close request arrive as the cancel command. A hidden dialog takes no
      // command: the user cannot reach what is not shown.
      if (HIWORD(wParam) != BN_CLICKED || !IsWindowVisible(hwnd)) return FALSE;
      events->OnCommand(LOWORD(wParam));
      return TRUE;
    case WM_WINDOWPOSCHANGING: {
      auto* position = reinterpret_cast<WINDOWPOS*>(lParam);
      PendingPositionChange change{position->flags};
      events->OnPositionChanging(change);
      position->flags = change.flags;
      return FALSE;  // the default handling follows in every case
    }
    default:
      return FALSE;
  }
}

INT_PTR CALLBACK Win32WindowService::OwnerProcedure(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

int Win32WindowService::RunModal(const DialogTemplate& dialog, WindowHandle owner, DialogEvents& events) {
  ModalRun run{this, &events, WindowHandle::None};
  const INT_PTR result = DialogBoxParamW(ProgramInstance(), ResourceName(dialog.id), NativeWindow(owner),
                                         &ModalProcedure, reinterpret_cast<LPARAM>(&run));
  if (run.handle == WindowHandle::None) return kModalCreateFailed;
  StopWakes(run.handle);
  Forget(run.handle);
  return static_cast<int>(result);
}

void Win32WindowService::EndDialog(WindowHandle window, int result) {
  Entry* entry = Find(window);
  if (entry == nullptr || entry->ended || entry->events == nullptr) return;
  StopWakes(window);
  entry->ended = true;
  ::EndDialog(entry->hwnd, result);
}

WindowHandle Win32WindowService::CreateInvisibleOwner(const DialogTemplate& dialog) {
  HWND hwnd = CreateDialogParamW(ProgramInstance(), ResourceName(dialog.id), nullptr, &OwnerProcedure, 0);
  if (hwnd == nullptr) return WindowHandle::None;
  return Add(hwnd, nullptr).handle;
}

void Win32WindowService::DestroyWindow(WindowHandle window) {
  Entry* entry = Find(window);
  if (entry == nullptr) return;
  HWND hwnd = entry->hwnd;
  const bool modal = entry->events != nullptr;
  StopWakes(window);
  Forget(window);
  // A modal window belongs to its dialog manager's loop; ending it is the way to close it.
  if (modal) {
    ::EndDialog(hwnd, kModalCreateFailed);
  } else {
    ::DestroyWindow(hwnd);
  }
}

void Win32WindowService::SetCaption(WindowHandle window, std::u16string_view text) {
  if (HWND hwnd = NativeWindow(window)) SetWindowTextW(hwnd, WideText(text).get());
}

void Win32WindowService::SetControlText(WindowHandle window, std::uint16_t controlId, std::u16string_view text) {
  HWND hwnd = NativeWindow(window);
  if (hwnd == nullptr) return;
  SetDlgItemTextW(hwnd, controlId, WideText(text).get());
  FitStaticText(hwnd, GetDlgItem(hwnd, controlId));
}

void Win32WindowService::SetIcon(WindowHandle window, IconHandle icon, bool big) {
  HWND hwnd = NativeWindow(window);
  if (hwnd == nullptr || icon == nullptr) return;
  // The icon resource of the same id, in the size the system uses for each kind; shared images
  // are the system's to keep.
  const int size = GetSystemMetrics(big ? SM_CXICON : SM_CXSMICON);
  HANDLE image = LoadImageW(ProgramInstance(), ResourceName(icon->id), IMAGE_ICON, size, size, LR_SHARED);
  if (image != nullptr) SendMessageW(hwnd, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(image));
}

void Win32WindowService::StartTimer(WindowHandle window, std::uint32_t timerId, std::uint32_t periodMs) {
  if (HWND hwnd = NativeWindow(window)) SetTimer(hwnd, timerId, periodMs, nullptr);
}

void Win32WindowService::ShowWindow(WindowHandle window, int showCommand) {
  const Entry* entry = Find(window);
  if (entry == nullptr || entry->events == nullptr) return;  // the invisible owner is never shown
  ::ShowWindow(entry->hwnd, showCommand == kShowCommandHide ? SW_HIDE : SW_SHOW);
}

void Win32WindowService::AllowWakes(WindowHandle window, HWND hwnd) {
  std::lock_guard<std::mutex> hold(wakeLock_);
  wakeable_.push_back(Wakeable{window, hwnd, false});
}

void Win32WindowService::StopWakes(WindowHandle window) {
  std::lock_guard<std::mutex> hold(wakeLock_);
  std::erase_if(wakeable_, [window](const Wakeable& entry) { return entry.handle == window; });
}

void Win32WindowService::TakeWake(WindowHandle window) {
  std::lock_guard<std::mutex> hold(wakeLock_);
  for (Wakeable& entry : wakeable_) {
    if (entry.handle == window) entry.posted = false;
  }
}

void Win32WindowService::RequestWake(WindowHandle window) {
  std::lock_guard<std::mutex> hold(wakeLock_);
  for (Wakeable& entry : wakeable_) {
    if (entry.handle != window || entry.posted) continue;
    // Posting never waits for the window's thread; a full queue drops the request, and the
    // dialog's timer looks again at its next tick.
    entry.posted = PostMessageW(entry.hwnd, kWakeMessage, 0, 0) != FALSE;
  }
}

void Win32WindowService::SetProgressRange(WindowHandle window, std::uint16_t controlId, std::int32_t low,
                                          std::int32_t high) {
  if (HWND hwnd = NativeWindow(window)) {
    SendDlgItemMessageW(hwnd, controlId, PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
  }
}

void Win32WindowService::SetProgressPosition(WindowHandle window, std::uint16_t controlId, std::int32_t position) {
  if (HWND hwnd = NativeWindow(window)) SendDlgItemMessageW(hwnd, controlId, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

int Win32WindowService::ShowMessageBox(WindowHandle owner, std::u16string_view caption, std::u16string_view text) {
  const std::wstring wideCaption(caption.begin(), caption.end());
  const std::wstring wideText(text.begin(), text.end());
  MessageBoxW(NativeWindow(owner), wideText.c_str(), wideCaption.c_str(), MB_OK);
  return kCommandOk;
}

}  // namespace platform::win32window

namespace platform {

const char* DesktopWindowBackendName() { return "win32"; }

WindowService* OpenDesktopWindowService(std::string& problem) {
  return win32window::Win32WindowService::Open(problem);
}

}  // namespace platform
