// The Windows window backend: the dialogs are the program's own dialog resources (129, 130, 138,
// compiled from the templates of ui/ into the executable), run by the system's dialog manager.
// Timers are window timers, the pending position change is WM_WINDOWPOSCHANGING's record, progress
// bars are the common controls' bar, and message boxes are the system's. A program that shows a
// dialog links the resources (orrery_win32_resources); a dialog whose resource is missing cannot be
// created and its run answers kModalCreateFailed. A wake-up is one message posted to the dialog's
// window, taken by its modal loop (or a loop nested in it) like any other.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_service.h"

namespace platform::win32window {

class Win32WindowService final : public WindowService {
 public:
  // The process's one backend, made on the first call: it registers the common controls the
  // dialogs use. Null when that fails; then problem says so.
  static Win32WindowService* Open(std::string& problem);

  int RunModal(const DialogTemplate& dialog, WindowHandle owner, DialogEvents& events) override;
  void EndDialog(WindowHandle window, int result) override;
  WindowHandle CreateInvisibleOwner(const DialogTemplate& dialog) override;
  void DestroyWindow(WindowHandle window) override;
  void SetCaption(WindowHandle window, std::u16string_view text) override;
  void SetControlText(WindowHandle window, std::uint16_t controlId, std::u16string_view text) override;
  void SetIcon(WindowHandle window, IconHandle icon, bool big) override;
  void StartTimer(WindowHandle window, std::uint32_t timerId, std::uint32_t periodMs) override;
  void ShowWindow(WindowHandle window, int showCommand) override;
  void RequestWake(WindowHandle window) override;
  void SetProgressRange(WindowHandle window, std::uint16_t controlId, std::int32_t low,
                        std::int32_t high) override;
  void SetProgressPosition(WindowHandle window, std::uint16_t controlId, std::int32_t position) override;
  int ShowMessageBox(WindowHandle owner, std::u16string_view caption, std::u16string_view text) override;

  // The system's window of a handle while it exists, else null (tests look at it).
  HWND NativeWindow(WindowHandle window) const;

 private:
  struct Entry {
    WindowHandle handle;
    HWND hwnd;
    DialogEvents* events;  // null for an invisible owner
    bool ended;
  };
  // What a modal run hands its dialog procedure through WM_INITDIALOG.
  struct ModalRun {
    Win32WindowService* service;
    DialogEvents* events;
    WindowHandle handle;
  };

  Win32WindowService() = default;

  Entry& Add(HWND hwnd, DialogEvents* events);
  Entry* Find(WindowHandle window);
  const Entry* Find(WindowHandle window) const;
  void Forget(WindowHandle window);
  // The events of a modal window that may still receive them, else null.
  DialogEvents* Deliverable(WindowHandle window);
  // The modal windows that other threads may wake, from their initialisation to their end.
  void AllowWakes(WindowHandle window, HWND hwnd);
  void StopWakes(WindowHandle window);
  // User-interface thread, on the posted wake-up: takes it, so a later request posts another.
  void TakeWake(WindowHandle window);

  static INT_PTR CALLBACK ModalProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static INT_PTR CALLBACK OwnerProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  struct Wakeable {
    WindowHandle handle;
    HWND hwnd;
    bool posted;  // a wake-up message is on its way
  };

  std::vector<Entry> windows_;
  std::uint32_t nextHandle_ = 1;
  std::mutex wakeLock_;  // guards wakeable_; never held while a dialog is called
  std::vector<Wakeable> wakeable_;
};

}  // namespace platform::win32window
