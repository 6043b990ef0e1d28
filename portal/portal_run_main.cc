// orrery-portal-run: loads a portal library the way the launcher does (by its full path, every
// reference resolved at once) and calls its entry BeginOrrery. Publishers use it to try a library
// before they sign it; the start-up benchmark uses it as its floor.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/dynamic_library.h"
#include "platform/file_system.h"
#include "platform/program_main.h"
#include "platform/text_encoding.h"

int ProgramMain(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fputs("usage: orrery-portal-run LIBRARY\n"
               "Loads the portal library LIBRARY by its full path and calls its entry BeginOrrery.\n"
               "Exit status 0 when BeginOrrery ran and returned; 1 when the library cannot be loaded\n"
               "or has no BeginOrrery; 2 for a wrong command line.\n",
               argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  std::u16string path = platform::FromUtf8(argv[1]);
  if (!platform::IsAbsolutePath(path)) path = platform::CurrentWorkingDirectory() + u"/" + path;
  platform::LoadedLibrary* library = platform::LoadLibraryAt(path.c_str());
  if (library == nullptr) {
    std::fprintf(stderr, "orrery-portal-run: %s cannot be loaded as a shared library\n", argv[1]);
    return 1;
  }
  const platform::LibraryEntry entry = platform::FindLibraryEntry(library, "BeginOrrery");
  if (entry == nullptr) {
    std::fprintf(stderr, "orrery-portal-run: %s has no export BeginOrrery\n", argv[1]);
    platform::UnloadLibrary(library);
    return 1;
  }
  entry();
  platform::UnloadLibrary(library);
  return 0;
}
