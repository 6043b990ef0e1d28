/*
 * Tests loading, lookup and unloading on the C library already in the process, and on names and
 * files that must be refused.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/text_encoding.h"
#include "support/scratch_folder_for_test.h"

namespace {

// The C library this test already runs with, by its full path.
std::u16string CLibraryPath() {
  Dl_info info{};
  // dladdr names the loaded file that holds an address; an empty answer stops the test at its
  // first assertion.
  if (::dladdr(reinterpret_cast<void*>(&std::fopen), &info) == 0 || info.dli_fname == nullptr) return {};
  return platform::FromUtf8(info.dli_fname);
}

TEST(DynamicLibraryTest, LoadsByFullPathAndFindsExportsByName) {
  const std::u16string path = CLibraryPath();
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(path[0], u'/');
  platform::LoadedLibrary* library = platform::LoadLibraryAt(path.c_str());
  ASSERT_NE(library, nullptr);
  EXPECT_NE(platform::FindLibraryEntry(library, "abort"), nullptr);
  EXPECT_EQ(platform::FindLibraryEntry(library, "NoSuchExportInThisLibrary"), nullptr);
  EXPECT_EQ(platform::FindLibraryEntry(library, nullptr), nullptr);
  platform::UnloadLibrary(library);
}

TEST(DynamicLibraryTest, RefusesRelativeNamesAndFilesThatAreNoLibrary) {
  // A bare name would be looked up in the system's search path; it must never load.
  EXPECT_EQ(platform::LoadLibraryAt(u"libc.so.6"), nullptr);
  // The slash would keep dlopen away from its search path, yet the path is still relative and so
  // refused.
  EXPECT_EQ(platform::LoadLibraryAt(u"./libc.so.6"), nullptr);
  EXPECT_EQ(platform::LoadLibraryAt(u""), nullptr);
  EXPECT_EQ(platform::LoadLibraryAt(nullptr), nullptr);
  // This path passes the leading slash check, so the refusal comes from dlopen.
  EXPECT_EQ(platform::LoadLibraryAt(u"/nonexistent/folder/Brindle.dll"), nullptr);

  ScratchFolder scratch;
  ASSERT_TRUE(scratch.Ready());
  EXPECT_EQ(platform::LoadLibraryAt(scratch.WriteFile(u"Brindle.dll", "this is not a shared object\n").c_str()), nullptr);
  // On glibc a null handle means RTLD_DEFAULT, which would find abort; FindLibraryEntry must stop
  // it before dlsym.
  EXPECT_EQ(platform::FindLibraryEntry(nullptr, "abort"), nullptr);
  platform::UnloadLibrary(nullptr);
}

}  // namespace
