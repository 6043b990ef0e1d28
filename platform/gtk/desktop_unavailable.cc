// The build without a desktop toolkit: there is no desktop backend to choose.
#include "platform/window_backends.h"

namespace platform {

const char* DesktopWindowBackendName() { return nullptr; }

WindowService* OpenDesktopWindowService(std::string& problem) {
  problem = "this build has no desktop window backend";
  return nullptr;
}

}  // namespace platform
