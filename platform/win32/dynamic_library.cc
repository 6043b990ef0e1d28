#include "platform/dynamic_library.h"

#include <windows.h>

#include "platform/file_system.h"

namespace platform {

LoadedLibrary* LoadLibraryAt(const char16_t* fullPath) {
  if (fullPath == nullptr || !IsAbsolutePath(fullPath)) return nullptr;
  // The library's own dependencies are looked up beside it, never in the working folder. No error
  // box when a file is no library.
  const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryExW(reinterpret_cast<const wchar_t*>(fullPath), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  SetErrorMode(oldMode);
  return reinterpret_cast<LoadedLibrary*>(module);
}

LibraryEntry FindLibraryEntry(LoadedLibrary* library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  const FARPROC entry = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
  return reinterpret_cast<LibraryEntry>(reinterpret_cast<void*>(entry));
}

void UnloadLibrary(LoadedLibrary* library) {
  if (library != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(library));
}

}  // namespace platform
