/*
 * Runs modal dialogs in real time with nothing visible. RunModal opens the window through
 * WindowStore, then handles one event per pass in a fixed order: end, cancel, wake-up, earliest
 * due timer, and otherwise a short wait. CancelRequested and Idle are hooks that
 * ConsoleWindowService fills in to reuse the same loop.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/console_port.h"
#include "platform/text_encoding.h"
#include "platform/window_backends.h"

namespace platform {

namespace {

// Longest single wait, so CancelRequested is asked regularly even when no timer is near.
constexpr std::int64_t kPollNs = 20'000'000;
constexpr std::uint32_t kMinimumPeriodMs = 10;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t PeriodNs(const TimerState& timer) {
  // Periods below the minimum are raised to it, so a period of 0 cannot keep the loop busy.
  return static_cast<std::int64_t>(std::max(timer.periodMs, kMinimumPeriodMs)) * 1'000'000;
}

}  // namespace

RealtimeWindowService::RealtimeWindowService() {
  const char* trace = std::getenv("ORRERY_UI_TRACE");
  trace_ = trace != nullptr && trace[0] != '\0';
}

bool RealtimeWindowService::CancelRequested() { return false; }

void RealtimeWindowService::Idle(WindowState&) {}

int RealtimeWindowService::RunModal(const DialogTemplate& dialog, WindowHandle owner, DialogEvents& events) {
  WindowState* state = OpenModal(dialog, owner, events);
  if (state == nullptr) return kModalCreateFailed;
  const WindowHandle handle = state->handle;
  for (;;) {
    // Handlers may end or destroy the window, so it is looked up afresh after each event.
    state = Find(handle);
    if (state == nullptr) return kModalCreateFailed;
    if (state->ended) return CloseModal(*state);
    if (CancelRequested() && state->visible) {
      events.OnCommand(kCommandCancel);
      continue;
    }
    Idle(*state);
    if (DeliverWake(handle)) {
      if (trace_) ConsoleWrite("ui: wake\n");
      continue;
    }
    const std::int64_t now = NowNs();
    TimerState* next = nullptr;
    for (std::size_t i = 0; i < state->timerCount; ++i) {
      TimerState& timer = state->timers[i];
      // StartTimer leaves dueNs at 0, so a new or restarted timer begins counting here.
      if (timer.dueNs == 0) timer.dueNs = now + PeriodNs(timer);
      if (next == nullptr || timer.dueNs < next->dueNs) next = &timer;
    }
    if (next != nullptr && next->dueNs <= now) {
      // Rescheduled before the handler runs, since that may restart the timer or destroy the
      // window. With a period of 10, a tick due at 100 and served at 103 is next due at 110;
      // served at 125 it is next due at 135, and the missed ticks are dropped.
      next->dueNs += PeriodNs(*next);
      if (next->dueNs <= now) next->dueNs = now + PeriodNs(*next);
      if (trace_) ConsoleWrite("ui: tick " + std::to_string(next->id) + "\n");
      events.OnTimer(next->id);
      continue;
    }
    const std::int64_t wait = next == nullptr ? kPollNs : std::min(kPollNs, next->dueNs - now);
    WaitForWake(handle, wait);
  }
}

int RealtimeWindowService::ShowMessageBox(WindowHandle, std::u16string_view caption, std::u16string_view text) {
  std::u16string line;
  line.reserve(caption.size() + text.size() + 3);
  line.append(caption).append(u": ").append(text).push_back(u'\n');
  ConsoleWrite(ToUtf8(line));
  return kCommandOk;
}

}  // namespace platform
