/*
 * Takes the caption from the executable's name, worked out once, and hands each box to the current
 * window service.
 */
#include "ui/message_box.h"

#include <string>

#include "platform/process.h"
#include "platform/window_service.h"
#include "ui/dialog.h"

const char16_t* ApplicationTitle() {
  // Static, so the returned pointer stays valid after the call.
  static const std::u16string title = [] {
    std::u16string name = platform::ExecutableBaseName();
    return name.empty() ? std::u16string(u"Orrery") : name;
  }();
  return title.c_str();
}

int ShowMessageBox(const char16_t* text) {
  return platform::WindowService::Current().ShowMessageBox(GetMainWindow(), ApplicationTitle(),
                                                           text != nullptr ? text : u"");
}
