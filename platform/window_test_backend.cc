/*
 * Runs modal dialogs without a real loop: RunModal opens the window, hands control to the test's
 * script and closes the window when the script returns. Tick and Press are called from within that
 * run and go straight to the dialog's handler on the same call stack.
 */
#include "platform/window_test_backend.h"

namespace platform {

bool TestWindowService::Tick(WindowHandle dialog, std::uint32_t timerId) {
  WindowState* state = Find(dialog);
  if (state == nullptr || state->ended || state->events == nullptr) return false;
  state->events->OnTimer(timerId);
  return true;
}

bool TestWindowService::Press(WindowHandle dialog, std::uint16_t buttonId) {
  WindowState* state = Find(dialog);
  if (state == nullptr || state->ended || !state->visible || state->events == nullptr) return false;
  const ControlState* control = state->FindControl(buttonId);
  if (control == nullptr ||
      (control->kind != ControlKind::PushButton && control->kind != ControlKind::DefaultPushButton)) {
    return false;
  }
  state->events->OnCommand(buttonId);
  return true;
}

int TestWindowService::RunModal(const DialogTemplate& dialog, WindowHandle owner, DialogEvents& events) {
  ++modalRuns_;
  WindowState* state = OpenModal(dialog, owner, events);
  if (state == nullptr) return kModalCreateFailed;
  // The script may destroy the window, so state is looked up again by handle and not reused.
  const WindowHandle handle = state->handle;
  if (!state->ended && script_) script_(*this, handle);
  state = Find(handle);
  if (state == nullptr) return kModalCreateFailed;
  // CloseModal destroys the window, so the state and its ended flag are copied first.
  last_ = *state;
  const bool ended = state->ended;
  const int result = CloseModal(*state);
  return ended ? result : kScriptReturnedEarly;
}

int TestWindowService::ShowMessageBox(WindowHandle owner, std::u16string_view caption, std::u16string_view text) {
  messages_.push_back(ShownMessage{owner, std::u16string(caption), std::u16string(text)});
  return kCommandOk;
}

}  // namespace platform
