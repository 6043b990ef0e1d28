// The desktop backend as a module beside the executable: it and the toolkit's libraries are loaded
// only when a desktop window is wanted.
#include <cstdlib>
#include <string>

#include "platform/dynamic_library.h"
#include "platform/process.h"
#include "platform/window_backends.h"

namespace platform {

namespace {

constexpr const char16_t* kModuleName = u"orrery-gtk.so";

// The module's full path: the folder of this process's executable file; empty when that is unknown.
std::u16string ModulePath() {
  const std::u16string executable = ExecutablePath();
  const std::size_t slash = executable.rfind(u'/');
  if (slash == std::u16string::npos) return std::u16string();
  return executable.substr(0, slash + 1) + kModuleName;
}

// The module's backend, loaded on the first call; null when the module is missing or unusable.
const DesktopBackend* LoadedBackend() {
  static const DesktopBackend* const backend = [] () -> const DesktopBackend* {
    const std::u16string path = ModulePath();
    if (path.empty()) return nullptr;
    LoadedLibrary* library = LoadLibraryAt(path.c_str());
    if (library == nullptr) return nullptr;
    // The entry's true type; a function pointer converts back to its own type exactly.
    const auto entry = reinterpret_cast<DesktopBackendEntry>(FindLibraryEntry(library, kDesktopBackendEntry));
    const DesktopBackend* found = entry != nullptr ? entry() : nullptr;
    if (found == nullptr) UnloadLibrary(library);
    return found;
  }();
  return backend;
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

const char* DesktopWindowBackendName() {
  const DesktopBackend* backend = LoadedBackend();
  return backend != nullptr ? backend->name : nullptr;
}

WindowService* OpenDesktopWindowService(std::string& problem) {
  // Without a display the toolkit could not start, so its libraries are not loaded at all.
  if (!IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY")) {
    problem = "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    return nullptr;
  }
  const DesktopBackend* backend = LoadedBackend();
  if (backend == nullptr) {
    problem = "this build has no desktop window backend";
    return nullptr;
  }
  return backend->open(problem);
}

}  // namespace platform
