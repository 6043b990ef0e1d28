#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "platform/text_encoding.h"
#include "support/scratch_folder_for_test.h"

namespace {

// The sample portal library of this build.
std::u16string PortalLibrary() {
  const std::optional<std::string> bin = platform::EnvironmentValue("ORRERY_BIN");
  return bin ? platform::FromUtf8(*bin) + u"\\Brindle.dll" : std::u16string();
}

TEST(DynamicLibraryTest, LoadsByFullPathAndFindsExportsByName) {
  const std::u16string path = PortalLibrary();
  ASSERT_FALSE(path.empty());
  platform::LoadedLibrary* library = platform::LoadLibraryAt(path.c_str());
  ASSERT_NE(library, nullptr) << platform::ToUtf8(path);
  EXPECT_NE(platform::FindLibraryEntry(library, "BeginOrrery"), nullptr);
  EXPECT_EQ(platform::FindLibraryEntry(library, "NoSuchExportInThisLibrary"), nullptr);
  EXPECT_EQ(platform::FindLibraryEntry(library, nullptr), nullptr);
  platform::UnloadLibrary(library);
}

TEST(DynamicLibraryTest, RefusesRelativeNamesAndFilesThatAreNoLibrary) {
  // A bare name would be looked up in the system's search path (kernel32.dll is always there); a
  // path without a drive depends on the current one. Neither may load.
  EXPECT_EQ(platform::LoadLibraryAt(u"kernel32.dll"), nullptr);
  EXPECT_EQ(platform::LoadLibraryAt(u".\\kernel32.dll"), nullptr);
  EXPECT_EQ(platform::LoadLibraryAt(u"\\windows\\system32\\kernel32.dll"), nullptr);
  EXPECT_EQ(platform::LoadLibraryAt(u""), nullptr);
  EXPECT_EQ(platform::LoadLibraryAt(nullptr), nullptr);
  EXPECT_EQ(platform::LoadLibraryAt(u"C:\\nonexistent\\folder\\Brindle.dll"), nullptr);

  ScratchFolder scratch;
  ASSERT_TRUE(scratch.Ready());
  EXPECT_EQ(platform::LoadLibraryAt(scratch.WriteFile(u"Brindle.dll", "this is not a library\n").c_str()), nullptr);
  EXPECT_EQ(platform::FindLibraryEntry(nullptr, "BeginOrrery"), nullptr);
  platform::UnloadLibrary(nullptr);
}

}  // namespace
