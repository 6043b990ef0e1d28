/*
 * Tests the registry tool mostly by calling RunOrreryReg in this process, and at the end by
 * running the built program through the shell. The fixture points ORRERY_REGISTRY_DIR at a scratch
 * folder, and that variable is the link between the tool, the direct registry queries and the
 * child program: they work on the same store. Tests fill the store through the tool itself, then
 * compare the printed text, the stored bytes or the raw hive files.
 */
#include "tools/orrery_reg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/registry_files.h"
#include "platform/text_encoding.h"
#include "support/scratch_folder_for_test.h"

namespace {

using platform::RegistryHive;
using platform::RegistryResult;
using platform::RegistryValue;
using Args = std::vector<std::string>;

// Reads without newline conversion, so comparisons are exact to the byte. A file that cannot be
// opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The raw contents of the hive's file, used to show that a refused command did not alter it in any
// way.
std::string HiveBytes(RegistryHive hive) {
  return ReadFile(platform::ToUtf8(platform::RegistryHiveFile(hive)));
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Starts with empty texts, so out and err hold what this one command printed and nothing from
// earlier ones.
Outcome Reg(const Args& args) {
  Outcome run;
  run.status = RunOrreryReg(args, run.out, run.err);
  return run;
}

// Each test gets a store of its own (tests may run at the same time).
class OrreryRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Ready());
    folder_ = scratch_.RootUtf8();
    // The environment belongs to the whole process, so tests can only run at the same time in
    // separate processes. The 1 replaces a value that is already set.
    setenv("ORRERY_REGISTRY_DIR", folder_.c_str(), 1);
  }
  // Keeps later code in this process from using a folder that goes away with the fixture.
  void TearDown() override { unsetenv("ORRERY_REGISTRY_DIR"); }

  ScratchFolder scratch_;
  std::string folder_;
};

TEST_F(OrreryRegTest, AddsAndQueriesValuesAsTheWindowsToolPrintsThem) {
  const std::string key = "HKLM\\Software\\Haldenworks\\Orrery";
  EXPECT_EQ(Reg({"add", key, "/v", "NumServers", "/t", "REG_DWORD", "/d", "2", "/f"}).status, 0);
  EXPECT_EQ(
      Reg({"add", key, "/v", "Servers", "/t", "REG_BINARY", "/d", "C0A8010A63EA0000c0a8010b63ea0000", "/f"})
          .status,
      0);
  // One command in an unusual spelling: upper-case operation and options, a long root name in
  // lower case, a trailing backslash, a dash for the slash and no type. The text is split after
  // \x9F because the "e" that follows is a hex digit and would be read as part of the escape.
  const Outcome text = Reg({"ADD", "hkey_local_machine\\Software\\Haldenworks\\Orrery\\", "/V", "Motd", "/D",
                            "Gr\xC3\xBC\xC3\x9F"
                            "e",
                            "-F"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "The operation completed successfully.\n");
  EXPECT_EQ(text.err, "");
  // No /f is needed, as the key has no default value yet.
  EXPECT_EQ(Reg({"add", key, "/ve", "/d", "default text"}).status, 0);
  EXPECT_EQ(Reg({"add", key + "\\Sub"}).status, 0);

  // The name is found regardless of case and printed in its stored spelling.
  const Outcome one = Reg({"query", key, "/v", "numservers"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out,
            "\nHKEY_LOCAL_MACHINE\\Software\\Haldenworks\\Orrery\n    NumServers    REG_DWORD    0x2\n\n");

  const Outcome all = Reg({"query", key});
  EXPECT_EQ(all.status, 0);
  // The values do not come in the order they were added: NumServers went in before Motd. The
  // binary data was typed partly in lower case and is shown in upper case.
  EXPECT_EQ(all.out,
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\Haldenworks\\Orrery\n"
            "    (Default)    REG_SZ    default text\n"
            "    Motd    REG_SZ    Gr\xC3\xBC\xC3\x9F"
            "e\n"
            "    NumServers    REG_DWORD    0x2\n"
            "    Servers    REG_BINARY    C0A8010A63EA0000C0A8010B63EA0000\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\Haldenworks\\Orrery\\Sub\n");

  // What the launcher will read.
  RegistryValue servers;
  ASSERT_EQ(platform::QueryRegistryValue(RegistryHive::LocalMachine, u"Software\\Haldenworks\\Orrery",
                                         u"Servers", servers),
            RegistryResult::Ok);
  EXPECT_EQ(servers.type, platform::kRegBinary);
  EXPECT_EQ(servers.data, (std::vector<std::uint8_t>{0xC0, 0xA8, 1, 0x0A, 0x63, 0xEA, 0, 0, 0xC0, 0xA8, 1,
                                                     0x0B, 0x63, 0xEA, 0, 0}));
  RegistryValue motd;
  ASSERT_EQ(platform::QueryRegistryValue(RegistryHive::LocalMachine, u"Software\\Haldenworks\\Orrery",
                                         u"Motd", motd),
            RegistryResult::Ok);
  EXPECT_EQ(motd.type, platform::kRegString);
  // Six UTF-16 units, low byte first: the UTF-8 pair C3 BC has become FC 00, and the string ends
  // with a stored zero unit.
  EXPECT_EQ(motd.data, (std::vector<std::uint8_t>{'G', 0, 'r', 0, 0xFC, 0, 0xDF, 0, 'e', 0, 0, 0}));
}

TEST_F(OrreryRegTest, NumbersAreDecimalOrHex) {
  struct Case {
    const char* data;
    const char* shown;
  };
  // Covers both ends of the 32-bit range and both spellings of the hex prefix. "000012" must show
  // 0xc; read as octal it would be 0xa.
  const Case cases[] = {{"10", "0xa"},
                        {"0x0A", "0xa"},
                        {"0", "0x0"},
                        {"4294967295", "0xffffffff"},
                        {"0XFFFFFFFF", "0xffffffff"},
                        {"000012", "0xc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // The cases write the same value in turn, so from the second one on the add would be refused
    // without /f.
    ASSERT_EQ(Reg({"add", "HKCU\\K", "/v", "N", "/t", "reg_dword", "/d", c.data, "/f"}).status, 0);
    EXPECT_EQ(Reg({"query", "HKCU\\K", "/v", "N"}).out,
              std::string("\nHKEY_CURRENT_USER\\K\n    N    REG_DWORD    ") + c.shown + "\n\n");
  }
}

TEST_F(OrreryRegTest, DeletesValuesAndWholeKeys) {
  // Adding a value three levels down creates the keys above it, as the listing of A further down
  // shows.
  ASSERT_EQ(Reg({"add", "HKCU\\A\\B\\C", "/v", "X", "/d", "1"}).status, 0);
  ASSERT_EQ(Reg({"add", "HKCU\\A", "/v", "Y", "/d", "2"}).status, 0);
  ASSERT_EQ(Reg({"add", "HKCU\\A", "/ve", "/d", "3"}).status, 0);

  EXPECT_EQ(Reg({"delete", "HKCU\\A", "/v", "y", "/f"}).status, 0);
  EXPECT_EQ(Reg({"delete", "HKCU\\A", "/ve", "/f"}).status, 0);
  // With both of its values deleted the key itself remains, and the listing names its direct
  // sub-key B but not C below that.
  EXPECT_EQ(Reg({"query", "HKCU\\A"}).out, "\nHKEY_CURRENT_USER\\A\n\nHKEY_CURRENT_USER\\A\\B\n");
  const Outcome tree = Reg({"delete", "HKCU\\A", "/f"});
  EXPECT_EQ(tree.status, 0);
  EXPECT_EQ(tree.out, "The operation completed successfully.\n");
  // Deleting A without a value name took the whole tree along, so the deepest key can no longer be
  // found.
  EXPECT_EQ(Reg({"query", "HKCU\\A\\B\\C"}).status, 1);
}

// Bad input: one line on standard error, exit status 1, nothing printed, the store untouched.
TEST_F(OrreryRegTest, BadInputChangesNothing) {
  // Both hives get a value first, so there are file contents to compare, and the overwrite and
  // delete rows have something they could damage.
  ASSERT_EQ(Reg({"add", "HKLM\\K", "/v", "Existing", "/d", "old"}).status, 0);
  ASSERT_EQ(Reg({"add", "HKCU\\K", "/v", "Existing", "/d", "old"}).status, 0);
  const std::string machine = HiveBytes(RegistryHive::LocalMachine);
  const std::string user = HiveBytes(RegistryHive::CurrentUser);
  // Two unreadable files would compare as equal empty strings, and the checks in the loop would
  // then prove nothing.
  ASSERT_FALSE(machine.empty());

  struct Case {
    Args args;
    const char* says;
  };
  // 4294967296 and 0x100000000 are the same number, one above the largest REG_DWORD. "C0,A8" is
  // refused for its odd length of five characters and "C0ZZ" for its digits, and both messages
  // contain "bad hex".
  const Case cases[] = {
      {{}, "no operation"},
      {{"frobnicate", "HKLM\\K"}, "unknown operation"},
      {{"add"}, "missing KEY"},
      {{"query", "/v", "x"}, "missing KEY"},
      {{"add", "HKCR\\K", "/v", "a", "/d", "x", "/f"}, "unknown root"},
      {{"add", "\\\\host\\HKLM\\K", "/v", "a", "/d", "x", "/f"}, "unknown root"},
      {{"add", "HKLM\\K", "/v", "a", "/t", "REG_QWORD", "/d", "1", "/f"}, "unknown type"},
      {{"add", "HKLM\\K", "/v", "a", "/t", "REG_BINARY", "/d", "C0A", "/f"}, "odd number"},
      {{"add", "HKLM\\K", "/v", "a", "/t", "REG_BINARY", "/d", "C0ZZ", "/f"}, "bad hex"},
      {{"add", "HKLM\\K", "/v", "a", "/t", "REG_BINARY", "/d", "C0,A8", "/f"}, "bad hex"},
      {{"add", "HKLM\\K", "/v", "a", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, "out of range"},
      {{"add", "HKLM\\K", "/v", "a", "/t", "REG_DWORD", "/d", "0x100000000", "/f"}, "out of range"},
      {{"add", "HKLM\\K", "/v", "a", "/t", "REG_DWORD", "/d", "-1", "/f"}, "not a number"},
      {{"add", "HKLM\\K", "/v", "a", "/t", "REG_DWORD", "/d", "12abc", "/f"}, "not a number"},
      {{"add", "HKLM\\K", "/v", "a", "/t", "REG_DWORD", "/d", "0x", "/f"}, "not a number"},
      {{"add", "HKLM\\K", "/v", "a", "/t", "REG_DWORD", "/f"}, "needs /d"},
      {{"add", "HKLM\\K", "/v"}, "/v needs"},
      {{"add", "HKLM\\K", "/v", "a", "/d"}, "/d needs"},
      {{"add", "HKLM\\K", "/v", "a", "/t"}, "/t needs"},
      {{"add", "HKLM\\K", "/v", "a", "/ve", "/d", "x"}, "more than one"},
      {{"add", "HKLM\\K", "/t", "REG_SZ", "/d", "x"}, "need /v"},
      {{"add", "HKLM\\K", "/x"}, "not an option of add"},
      {{"add", "HKLM\\K", "extra"}, "not an option of add"},
      {{"query", "HKLM\\K", "/f"}, "not an option of query"},
      {{"query", "HKLM\\K", "/d", "x"}, "not an option of query"},
      {{"add", "HKLM\\K", "/v", "Existing", "/d", "new"}, "add /f to overwrite"},
      {{"delete", "HKLM\\K", "/v", "Existing"}, "needs /f"},
      {{"delete", "HKLM\\K"}, "needs /f"},
      {{"delete", "HKLM", "/f"}, "root key cannot be deleted"},
      {{"delete", "HKCU\\", "/f"}, "root key cannot be deleted"},
      {{"add", "HKLM\\A\\\\B", "/v", "x", "/d", "y", "/f"}, "invalid key"},
      {{"add", "HKLM\\K", "/v", "two\nlines", "/d", "y", "/f"}, "invalid key or value name"},
      {{"add", "HKLM\\K", "/v", "a", "/d", "\xFF", "/f"}, "not valid UTF-8"},
      {{"add", "HKLM\\K\xC3", "/v", "a", "/d", "x", "/f"}, "not valid UTF-8"},
      {{"query", "HKLM\\Missing"}, "unable to find"},
      {{"query", "HKLM\\K", "/v", "Missing"}, "unable to find"},
      {{"delete", "HKLM\\Missing", "/f"}, "unable to find"},
      {{"delete", "HKLM\\K", "/v", "Missing", "/f"}, "unable to find"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets around the arguments make empty ones and those with spaces visible in a failure
    // message.
    for (const std::string& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const Outcome run = Reg(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(run.err.rfind("orrery-reg: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // The first line break is also the last character, which means exactly one complete line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(HiveBytes(RegistryHive::LocalMachine), machine);
    EXPECT_EQ(HiveBytes(RegistryHive::CurrentUser), user);
  }
}

TEST_F(OrreryRegTest, PrintsUsageOnRequest) {
  // Help is recognised as the first argument or right after the operation, where a key would
  // otherwise be required.
  for (const Args& args :
       {Args{"/?"}, Args{"--help"}, Args{"-h"}, Args{"add", "/?"}, Args{"query", "--help"}}) {
    const Outcome run = Reg(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("Usage:\n  orrery-reg add KEY", 0), 0u);
    EXPECT_EQ(run.err, "");
  }
}

// The program itself: arguments in, the same texts on its standard output and error, the status out.
TEST_F(OrreryRegTest, TheProgramSpeaksThroughItsStreamsAndStatus) {
  const char* bin = std::getenv("ORRERY_BIN");
  // The variable names the folder with the built programs; without it there is nothing to run, so
  // the test is skipped and does not fail.
  if (bin == nullptr) GTEST_SKIP() << "ORRERY_BIN is not set";
  // Written from this process; the program inherits ORRERY_REGISTRY_DIR from it and so reads the
  // same store.
  ASSERT_EQ(Reg({"add", "HKLM\\K", "/v", "N", "/t", "REG_DWORD", "/d", "10"}).status, 0);
  const std::string program = std::string(bin) + "/orrery-reg";
  const auto run = [&](const std::string& arguments) {
    // The exit status goes into a file because echo is the last command: the shell itself returns
    // 0 even when the program fails, and a nonzero result here means that the shell run went
    // wrong. The single quotes in the arguments keep the shell from touching the backslashes.
    const std::string command = "'" + program + "' " + arguments + " >'" + folder_ + "/out' 2>'" + folder_ +
                                "/err'; echo $? >'" + folder_ + "/status'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return Outcome{std::atoi(ReadFile(folder_ + "/status").c_str()), ReadFile(folder_ + "/out"),
                   ReadFile(folder_ + "/err")};
  };
  const Outcome query = run("query 'HKLM\\K' /v N");
  EXPECT_EQ(query.status, 0);
  EXPECT_EQ(query.out, "\nHKEY_LOCAL_MACHINE\\K\n    N    REG_DWORD    0xa\n\n");
  EXPECT_EQ(query.err, "");
  const Outcome bad = run("add 'HKLM\\K' /v N /t REG_DWORD /d 99999999999 /f");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  // Compares the complete text, so anything else on standard error would fail the test too.
  EXPECT_EQ(bad.err, "orrery-reg: \"99999999999\" is out of range for REG_DWORD\n");
}

}  // namespace
