/*
 * Keeps the state of the windows and applies the calls that change it, telling a backend about
 * them through Presented. A modal run goes through OpenModal, which creates the window, calls
 * OnInit and shows it, then through the backend's loop, and ends in CloseModal. Window state
 * belongs to the user-interface thread and has no lock. Wake-ups can be requested from other
 * threads, so they live apart in wakeable_ under wakeLock_, which is released before a dialog is
 * called.
 */
#include "platform/window_store.h"

#include <algorithm>
#include <chrono>

namespace platform {

namespace {

void CopyText(char16_t (&destination)[kWindowTextUnits], std::u16string_view text) {
  const std::size_t units = std::min(text.size(), kWindowTextUnits - 1);
  std::copy_n(text.data(), units, destination);
  destination[units] = u'\0';
}

}  // namespace

ControlState* WindowState::FindControl(std::uint16_t id) {
  for (ControlState& control : controls) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

const ControlState* WindowState::FindControl(std::uint16_t id) const {
  return const_cast<WindowState*>(this)->FindControl(id);
}

const TimerState* WindowState::FindTimer(std::uint32_t id) const {
  // Entries from timerCount on are unused and must not be matched.
  for (std::size_t i = 0; i < timerCount; ++i) {
    if (timers[i].id == id) return &timers[i];
  }
  return nullptr;
}

WindowState* WindowStore::Find(WindowHandle window) {
  if (window == WindowHandle::None) return nullptr;
  for (const auto& state : windows_) {
    // Each state has its own allocation, so the pointer survives the adding of other windows and
    // lasts until this one is destroyed.
    if (state->handle == window) return state.get();
  }
  return nullptr;
}

const WindowState* WindowStore::Find(WindowHandle window) const {
  return const_cast<WindowStore*>(this)->Find(window);
}

void WindowStore::Presented(WindowState&, Change) {}

WindowState& WindowStore::Add(const DialogTemplate& dialog, WindowHandle owner, DialogEvents* events) {
  auto state = std::make_unique<WindowState>();
  state->handle = static_cast<WindowHandle>(nextHandle_++);
  // Zero is WindowHandle::None, so a counter that has wrapped round goes on from 1.
  if (nextHandle_ == 0) nextHandle_ = 1;
  // A pointer, not a copy: the template must outlive the window, and the console reads control
  // positions from it.
  state->source = &dialog;
  state->owner = owner;
  state->events = events;
  CopyText(state->caption, dialog.caption != nullptr ? dialog.caption : u"");
  state->controls.resize(dialog.controls.size());
  for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
    const ControlTemplate& source = dialog.controls[i];
    ControlState& control = state->controls[i];
    control.id = source.id;
    control.kind = source.kind;
    control.style = source.style;
    CopyText(control.text, source.text != nullptr ? source.text : u"");
  }
  windows_.push_back(std::move(state));
  return *windows_.back();
}

WindowHandle WindowStore::CreateInvisibleOwner(const DialogTemplate& dialog) {
  if (failCreate_) {
    // The failure applies to one creation; the next attempt works again.
    failCreate_ = false;
    return WindowHandle::None;
  }
  WindowState& state = Add(dialog, WindowHandle::None, nullptr);
  state.ownerOnly = true;
  return state.handle;
}

void WindowStore::DestroyWindow(WindowHandle window) {
  // Stopped first, so no request can mark a window that is about to go.
  StopWakes(window);
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if ((*it)->handle != window) continue;
    // Told before the erase, while the backend can still read the state.
    Presented(**it, Change::Destroyed);
    windows_.erase(it);
    return;
  }
}

void WindowStore::EndDialog(WindowHandle window, int result) {
  WindowState* state = Find(window);
  // An ended window stays in the store until CloseModal, so a second call finds it here and leaves
  // the first result alone.
  if (state == nullptr || state->ended || state->ownerOnly) return;
  StopWakes(window);
  state->ended = true;
  state->result = result;
  Presented(*state, Change::Ended);
}

void WindowStore::SetCaption(WindowHandle window, std::u16string_view text) {
  WindowState* state = Find(window);
  if (state == nullptr) return;
  CopyText(state->caption, text);
  Presented(*state, Change::Text);
}

void WindowStore::SetControlText(WindowHandle window, std::uint16_t controlId, std::u16string_view text) {
  WindowState* state = Find(window);
  ControlState* control = state != nullptr ? state->FindControl(controlId) : nullptr;
  if (control == nullptr) return;
  CopyText(control->text, text);
  ++control->textSets;
  Presented(*state, Change::Text);
}

void WindowStore::SetIcon(WindowHandle window, IconHandle icon, bool big) {
  WindowState* state = Find(window);
  if (state == nullptr) return;
  (big ? state->bigIcon : state->smallIcon) = icon;
}

void WindowStore::StartTimer(WindowHandle window, std::uint32_t timerId, std::uint32_t periodMs) {
  WindowState* state = Find(window);
  if (state == nullptr) return;
  for (std::size_t i = 0; i < state->timerCount; ++i) {
    if (state->timers[i].id == timerId) {
      // The due time of 0 tells the realtime loop to count a full new period from its next pass.
      state->timers[i] = TimerState{timerId, periodMs, 0};
      return;
    }
  }
  if (state->timerCount == kMaxWindowTimers) return;
  state->timers[state->timerCount++] = TimerState{timerId, periodMs, 0};
}

void WindowStore::ShowWindow(WindowHandle window, int showCommand) {
  WindowState* state = Find(window);
  if (state == nullptr) return;
  ChangeVisibility(*state, showCommand != kShowCommandHide);
}

void WindowStore::ChangeVisibility(WindowState& window, bool show) {
  // An ended window is refused before its dialog is asked, so no event reaches the dialog after
  // its end.
  if (window.ownerOnly || window.ended) return;
  PendingPositionChange change{show ? kPositionShowWindow : kPositionHideWindow};
  if (show) ++window.showRequests;
  // The dialog is asked even if the window already has the wanted visibility, and what it leaves
  // in flags decides the rest.
  if (window.events != nullptr) window.events->OnPositionChanging(change);
  if (show && (change.flags & kPositionShowWindow) == 0) {
    ++window.showsSuppressed;
    return;
  }
  if (!show && (change.flags & kPositionHideWindow) == 0) return;
  // A repeated show must not be presented twice; the console would begin a second interrupt
  // capture for the same window.
  if (window.visible == show) return;
  window.visible = show;
  if (show) window.everShown = true;
  Presented(window, show ? Change::Shown : Change::Hidden);
}

void WindowStore::SetProgressRange(WindowHandle window, std::uint16_t controlId, std::int32_t low,
                                   std::int32_t high) {
  WindowState* state = Find(window);
  ControlState* control = state != nullptr ? state->FindControl(controlId) : nullptr;
  if (control == nullptr || control->kind != ControlKind::ProgressBar) return;
  // Stored without a check on order: low 0 and high -1 stay as they are, and the console draws
  // such a bar empty.
  control->rangeLow = low;
  control->rangeHigh = high;
  Presented(*state, Change::Progress);
}

void WindowStore::SetProgressPosition(WindowHandle window, std::uint16_t controlId, std::int32_t position) {
  WindowState* state = Find(window);
  ControlState* control = state != nullptr ? state->FindControl(controlId) : nullptr;
  if (control == nullptr || control->kind != ControlKind::ProgressBar) return;
  control->position = position;
  Presented(*state, Change::Progress);
}

WindowState* WindowStore::OpenModal(const DialogTemplate& dialog, WindowHandle owner, DialogEvents& events) {
  if (failCreate_) {
    failCreate_ = false;
    return nullptr;
  }
  WindowState& state = Add(dialog, owner, &events);
  const WindowHandle handle = state.handle;
  {
    std::lock_guard<std::mutex> hold(wakeLock_);
    // Registered before OnInit, so a request made while the handler runs is kept and delivered
    // once the loop starts.
    wakeable_.push_back(Wakeable{handle, false});
  }
  events.OnInit(handle);
  // The handler may have destroyed its own window; look it up again.
  WindowState* window = Find(handle);
  if (window == nullptr) return nullptr;
  // Skipped if OnInit ended the dialog or showed it itself. An ended window is still returned, so
  // that the loop can close it with its result.
  if (!window->ended && !window->visible) ChangeVisibility(*window, true);
  return window;
}

int WindowStore::CloseModal(WindowState& window) {
  // Read now, because DestroyWindow frees the state that window refers to.
  const int result = window.ended ? window.result : kModalCreateFailed;
  if (window.visible) {
    // Cleared before Presented, so the Destroyed change that follows is not taken for a second
    // hiding. The dialog is not asked, since it has ended.
    window.visible = false;
    Presented(window, Change::Hidden);
  }
  DestroyWindow(window.handle);
  return result;
}

void WindowStore::RequestWake(WindowHandle window) {
  std::lock_guard<std::mutex> hold(wakeLock_);
  Wakeable* entry = FindWakeable(window);
  // A request already waiting covers this one: five calls before a delivery give one OnWake.
  if (entry == nullptr || entry->waiting) return;
  entry->waiting = true;
  // Runs with wakeLock_ held, so WakeLoop must neither take that lock nor call a dialog.
  WakeLoop(window);
}

void WindowStore::WakeLoop(WindowHandle) { wakeSignal_.notify_all(); }

// The caller must hold wakeLock_ and drop the pointer before releasing it, because entries come
// and go.
WindowStore::Wakeable* WindowStore::FindWakeable(WindowHandle window) {
  for (Wakeable& entry : wakeable_) {
    if (entry.handle == window) return &entry;
  }
  return nullptr;
}

bool WindowStore::WakeWaits(WindowHandle window) const {
  std::lock_guard<std::mutex> hold(wakeLock_);
  const Wakeable* entry = const_cast<WindowStore*>(this)->FindWakeable(window);
  return entry != nullptr && entry->waiting;
}

void WindowStore::WaitForWake(WindowHandle window, std::int64_t nanoseconds) {
  std::unique_lock<std::mutex> hold(wakeLock_);
  // The condition is tested before sleeping, so a request that came just before the wait is not
  // missed. A signal for another window does not end the wait. The flag stays set for DeliverWake
  // to take.
  wakeSignal_.wait_for(hold, std::chrono::nanoseconds(nanoseconds), [&] {
    const Wakeable* entry = FindWakeable(window);
    return entry != nullptr && entry->waiting;
  });
}

bool WindowStore::DeliverWake(WindowHandle window) {
  {
    // Released before OnWake below: the handler may call RequestWake or EndDialog, which take the
    // same lock, and a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> hold(wakeLock_);
    Wakeable* entry = FindWakeable(window);
    if (entry == nullptr || !entry->waiting) return false;
    // Taken before the dialog looks, so a request made while it looks brings another wake-up.
    entry->waiting = false;
  }
  WindowState* state = Find(window);
  if (state == nullptr || state->ended || state->events == nullptr) return false;
  state->events->OnWake();
  // The handler may have destroyed the window, so after true the caller has to look its state up
  // again.
  return true;
}

void WindowStore::StopWakes(WindowHandle window) {
  std::lock_guard<std::mutex> hold(wakeLock_);
  // Removes a waiting request along with the entry; from here on RequestWake finds nothing for
  // this window and returns.
  std::erase_if(wakeable_, [&](const Wakeable& entry) { return entry.handle == window; });
}

}  // namespace platform
