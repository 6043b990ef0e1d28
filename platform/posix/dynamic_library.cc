#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <string>

#include "platform/text_encoding.h"

namespace platform {

LoadedLibrary* LoadLibraryAt(const char16_t* fullPath) {
  if (fullPath == nullptr || fullPath[0] != u'/') return nullptr;
  const std::string path = ToUtf8(fullPath);
  return static_cast<LoadedLibrary*>(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

LibraryEntry FindLibraryEntry(LoadedLibrary* library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  void* symbol = ::dlsym(library, name);
  // dlsym answers an object pointer; POSIX guarantees it converts to a function pointer.
  return reinterpret_cast<LibraryEntry>(symbol);
}

void UnloadLibrary(LoadedLibrary* library) {
  if (library != nullptr) ::dlclose(library);
}

}  // namespace platform
