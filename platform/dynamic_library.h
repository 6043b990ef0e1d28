// Loading a shared library and finding its exported functions. A library is only ever loaded by its
// full path: the system's library search paths are never consulted, so a file planted elsewhere
// cannot stand in for the one the caller checked.
#pragma once

namespace platform {

// A loaded library; opaque to the caller.
struct LoadedLibrary;

// An exported function that takes no arguments and returns nothing.
using LibraryEntry = void (*)();

// Loads the shared library at fullPath, which must be an absolute path (IsAbsolutePath of
// platform/file_system.h; a relative path is refused without being looked at). All of the library's
// references are resolved at once, and its symbols stay private to it. On Windows the libraries it
// depends on are looked up beside it first (LOAD_WITH_ALTERED_SEARCH_PATH), never in the working
// folder, and no error box is shown for a file that is no library. Answers the library, or null when the path is relative or the file cannot be
// loaded (missing, not a shared library, or with references that cannot be resolved).
LoadedLibrary* LoadLibraryAt(const char16_t* fullPath);

// The exported function of that narrow name, or null when the library has none.
LibraryEntry FindLibraryEntry(LoadedLibrary* library, const char* name);

// Unloads the library; its functions may not be called afterwards. Null is ignored.
void UnloadLibrary(LoadedLibrary* library);

}  // namespace platform
