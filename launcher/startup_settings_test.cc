/*
 * Runs the settings functions against real files in scratch folders and a private registry store,
 * so the machine's own settings stay out of the results. Several tests are tables: rows of input
 * and expected answer go through one function, and the row is named when it fails. The registry
 * tests write values through the store's functions, or damage its file directly, and read them
 * back through the function under test. The signature tests share one published vector, whose key,
 * message and signature the rows alter to reach a particular check.
 */
#include "launcher/startup_settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"
#include "support/file_utils.h"
#include "support/hex_for_test.h"
#include "support/private_registry_for_test.h"
#include "support/registry_store.h"
#include "support/scratch_folder_for_test.h"

namespace {

// FromHex as a byte string, the form in which these tests hand bytes to the store and to files.
std::string Hex(std::string_view hex) {
  const std::vector<std::uint8_t> bytes = FromHex(hex);
  return std::string(bytes.begin(), bytes.end());
}

TEST(UninstallSwitchTest, IsAPlainSubstringInAnyCaseWithinTheFirst4095Units) {
  // 4088 units and the 7 of "/uninst" make 4095, the most the 4096-unit copy holds beside its
  // terminator.
  const std::u16string pad4088(4088, u'x');
  const struct {
    std::u16string line;
    bool expected;
  } cases[] = {
      {u"/usr/bin/orrery /uninst", true},
      {u"orrery /UNINST", true},
      {u"orrery /UnInStAlL", true},
      {u"orrery --x/uninstaller", true},
      {u"orrery/uninst", true},
      {u"orrery /unins", false},
      {u"orrery uninst", false},
      {u"orrery \\uninst", false},
      {u"", false},
      {pad4088 + u"/uninst", true},        // ends at unit 4095
      {pad4088 + u"x/uninst", false},      // its last unit falls outside the copy
      {std::u16string(5000, u'y') + u"/uninst", false},
  };
  for (const auto& c : cases) {
    // Cut to 60 units because some rows run past 4000; the length tells those apart.
    EXPECT_EQ(HasUninstallSwitch(c.line), c.expected) << ToUtf8(c.line.substr(0, 60)) << " length " << c.line.size();
  }
}

TEST(DataFolderTest, PrefersAnExistingOrreryFolderElseMakesBrindle) {
  ScratchFolder root;
  ASSERT_TRUE(root.Ready());
  char16_t data[kMaxPathUnits];

  // Neither folder exists yet, so the first call makes Brindle and the second finds it there.
  const std::u16string fresh = root.Folder(u"fresh");
  ASSERT_EQ(ChooseDataFolder(fresh.c_str(), data), 1);
  EXPECT_EQ(std::u16string(data), fresh + u"/Brindle");
  EXPECT_EQ(DirectoryExists(data), 1);
  ASSERT_EQ(ChooseDataFolder(fresh.c_str(), data), 1);  // an existing Brindle is fine
  EXPECT_EQ(std::u16string(data), fresh + u"/Brindle");

  const std::u16string withOrrery = root.Folder(u"with-orrery");
  root.Folder(u"with-orrery/Orrery");
  ASSERT_EQ(ChooseDataFolder(withOrrery.c_str(), data), 1);
  EXPECT_EQ(std::u16string(data), withOrrery + u"/Orrery");
  // An existing Orrery folder ends the choice before Brindle is made.
  EXPECT_EQ(DirectoryExists((withOrrery + u"/Brindle").c_str()), 0);

  // An Orrery entry that is a file does not count; the Brindle folder is used.
  const std::u16string orreryFile = root.Folder(u"orrery-file");
  root.WriteFile(u"orrery-file/Orrery", "not a folder");
  ASSERT_EQ(ChooseDataFolder(orreryFile.c_str(), data), 1);
  EXPECT_EQ(std::u16string(data), orreryFile + u"/Brindle");
  EXPECT_EQ(DirectoryExists(data), 1);

  // A Brindle entry that is a file cannot be made a folder; that shows when it is entered.
  const std::u16string brindleFile = root.Folder(u"brindle-file");
  root.WriteFile(u"brindle-file/Brindle", "not a folder");
  // The 1 says that the name fitted, not that the folder can be used.
  ASSERT_EQ(ChooseDataFolder(brindleFile.c_str(), data), 1);
  EXPECT_EQ(std::u16string(data), brindleFile + u"/Brindle");
  EXPECT_EQ(platform::ChangeWorkingDirectory(data), platform::FileError::NotADirectory);
}

TEST(DataFolderTest, NamesThatDoNotFitThePathBufferCountAsNoFolder) {
  ScratchFolder root;
  ASSERT_TRUE(root.Ready());
  // A base folder of exactly `units` units, made on disk.
  auto baseOfLength = [&root](std::size_t units) {
    std::u16string path = root.Root();
    // Adds components of at most 200 units, below the usual limit of 255 for one name. From a
    // 40-unit root, 1 + 200 gives 241 and 1 + 10 gives 252. A path one unit short cannot be
    // extended, since a component needs a slash and a letter; the size assertion after the call
    // catches that case.
    while (path.size() + 1 < units) {
      const std::size_t part = std::min<std::size_t>(200, units - path.size() - 1);
      path += u"/" + std::u16string(part, u'd');
      platform::CreateFolder(path);
    }
    return path;
  };
  char16_t data[kMaxPathUnits];
  const std::u16string base252 = baseOfLength(252);
  ASSERT_EQ(base252.size(), 252u);
  // "/Orrery" fits (259 units) but is no folder, and "/Brindle" (260) does not fit.
  EXPECT_EQ(ChooseDataFolder(base252.c_str(), data), 0);
  // The first compose had put the Orrery path here; the failed second one must clear it.
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(DirectoryExists(base252.substr(0, 251).c_str()), 0);
  // With this folder in place the choice ends before the Brindle name is composed, so that name's
  // length no longer matters.
  platform::CreateFolder(base252 + u"/Orrery");
  ASSERT_EQ(ChooseDataFolder(base252.c_str(), data), 1);
  EXPECT_EQ(std::u16string(data), base252 + u"/Orrery");

  // This shorter path names no folder, as checked above. The answer therefore rests on the length,
  // 251 + 8 = 259, and not on whether Brindle could be made.
  const std::u16string base251 = base252.substr(0, 251);
  ASSERT_EQ(ChooseDataFolder(base251.c_str(), data), 1);  // "/Brindle" ends at unit 259
  EXPECT_EQ(std::u16string(data), base251 + u"/Brindle");

  const std::u16string base253 = base252 + u"e";
  platform::CreateFolder(base253);
  platform::CreateFolder(base253 + u"/Orrery");
  // 253 + 7 = 260 units leave no room for the terminator, so even an existing Orrery folder is not
  // chosen.
  EXPECT_EQ(ChooseDataFolder(base253.c_str(), data), 0);
}

// Each test gets a private registry store through the environment.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Ready());
    // The functions under test pass an empty subkey, so their values lie directly under this base
    // path. It has to be set before a test reads or writes.
    SetRegBasePath(RegRootMachine, kRegistryBasePath);
    SetRegBasePath(RegRootUser, kRegistryBasePath);
  }

  ScratchFolder folder_;
  // Takes its path from folder_ and so must be declared after it: members are built in this order
  // and destroyed in reverse, which keeps the folder alive as long as the store.
  PrivateRegistry registry_{folder_.RootUtf8()};
};

using ServerListTest = RegistryTest;

TEST_F(ServerListTest, ReadsWholeEntriesOfAListThatFitsItsCount) {
  // Entries: 192.168.1.10 port 60010, 10.0.0.2 port 0xEA63, 127.0.0.1 port 1.
  const std::string entries = Hex("c0a8010a6aea0000" "0a00000263eaffff" "7f00000101000000");
  // Rows give the count, the bytes stored and the entries expected. 20 bytes hold two and a half
  // entries, so two are read. With count 2 the table has 16 bytes, the 24-byte value does not fit
  // and the whole read fails. 7 bytes hold no whole entry.
  const struct {
    std::uint32_t count;
    std::size_t bytes;
    std::size_t expected;
  } cases[] = {
      {3, 24, 3}, {3, 16, 2}, {3, 20, 2}, {1, 8, 1}, {2, 24, 0}, {1, 7, 0}, {255, 24, 3},
  };
  for (const auto& c : cases) {
    WriteRegDword(RegRootMachine, u"", u"NumServers", c.count);
    WriteRegBinary(RegRootMachine, u"", u"Servers", entries.data(), static_cast<std::uint32_t>(c.bytes));
    const std::vector<RegistryServer> servers = ReadRegistryServerList();
    ASSERT_EQ(servers.size(), c.expected) << c.count << " entries in " << c.bytes << " bytes";
    for (std::size_t i = 0; i < servers.size(); ++i) {
      // The address is kept as stored, so its bytes must match on a host of either byte order.
      EXPECT_EQ(std::memcmp(&servers[i].address, entries.data() + i * 8, 4), 0);
    }
    if (servers.size() >= 2) {
      EXPECT_EQ(servers[0].port, 60010);
      EXPECT_EQ(servers[1].port, 0xEA63);  // little-endian, bytes 6 and 7 ignored
    }
  }
}

TEST_F(ServerListTest, IgnoresCountsOutOfRangeAndValuesOfTheWrongKind) {
  const std::string entries = Hex("c0a8010a6aea0000");
  WriteRegBinary(RegRootMachine, u"", u"Servers", entries.data(), 8);
  EXPECT_TRUE(ReadRegistryServerList().empty()) << "no NumServers";
  // 0 and 256 lie just outside 1 to 255, and the other two are negative as signed numbers.
  // 0x80000001 * 8 wraps to 8, exactly the length stored here, so a range test made after the
  // multiplication would let it pass.
  for (std::uint32_t count : {0u, 256u, 0xFFFFFFFFu, 0x80000001u}) {
    WriteRegDword(RegRootMachine, u"", u"NumServers", count);
    EXPECT_TRUE(ReadRegistryServerList().empty()) << count;
  }
  WriteRegString(RegRootMachine, u"", u"NumServers", u"1");
  EXPECT_TRUE(ReadRegistryServerList().empty()) << "NumServers as a string";
  WriteRegDword(RegRootMachine, u"", u"NumServers", 1);
  // The same eight bytes now give an entry, so the empty lists above came from the count and not
  // from Servers.
  ASSERT_EQ(ReadRegistryServerList().size(), 1u);
  WriteRegDword(RegRootMachine, u"", u"Servers", 5);
  EXPECT_TRUE(ReadRegistryServerList().empty()) << "Servers as a number";
  // NumServers is still 1 here, so the missing table alone has to empty the list.
  DeleteRegValue(RegRootMachine, u"", u"Servers");
  EXPECT_TRUE(ReadRegistryServerList().empty()) << "no Servers";
}

TEST_F(ServerListTest, ADamagedStoreReadsAsNoList) {
  // Written straight to the store's file to get text that is not valid hex. The eight bytes before
  // "zz" would make one whole entry, so a reader that kept the good part would answer one server
  // instead of none.
  ScratchFolder::WriteAll(folder_.Path(u"HKEY_LOCAL_MACHINE.reg"),
                       "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Haldenworks\\Orrery]\n"
                       "\"NumServers\"=dword:00000002\n\"Servers\"=hex:c0,a8,01,0a,6a,ea,00,00,zz,\\\n");
  EXPECT_TRUE(ReadRegistryServerList().empty());
}

using PublisherKeyTest = RegistryTest;

// The P-256 key, the message "sample" and the signature (r, s) of the vectors published with
// deterministic ECDSA (SHA-256); the signature in DER as `openssl dgst -sha256 -sign` writes it.
const std::string kKeyHex =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// r and s both begin with a byte above 0x7f, so as DER integers they need a leading 00 to stay
// positive. That makes each 33 bytes, written as length 0x21.
const std::string kR = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
const std::string kS = "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";
// The order n of the curve's group. r and s must lie between 1 and n - 1, so n itself is the
// smallest value that is too large.
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// 0x46 is 70, two integers of 2 + 33 bytes. With the two bytes in front the signature is 72 bytes,
// the longest a P-256 signature can be in DER.
const std::string kDer = "3046 0221 00" + kR + " 0221 00" + kS;

// The vector's key with its last byte changed: a point off the curve.
std::string OffCurveHex() {
  std::string hex = kKeyHex;
  // The last byte goes from 0x99 to 0x98 while X stays. An X on the curve has just two Y values, Y
  // and p - Y, and this is neither.
  hex.back() = hex.back() == '9' ? '8' : '9';
  return hex;
}

TEST(PublisherKeyHexTest, TakesExactly130HexDigitsOfACurvePoint) {
  std::string upper = kKeyHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::optional<PublisherKey> key = ParsePublisherKeyHex(upper);
  ASSERT_TRUE(key.has_value());
  const std::string bytes = Hex(kKeyHex);
  EXPECT_EQ(std::memcmp(key->data(), bytes.data(), key->size()), 0);
  // The first five strings fail on length, with 0, 129, 131, 128 and 128 digits. "g" and the space
  // keep 130 characters but are not digits. The "02" string is the 66-digit compressed form. The
  // last two have 130 proper digits and get as far as the curve test.
  for (const std::string& bad : {std::string(), kKeyHex.substr(1), kKeyHex + "0", kKeyHex.substr(2),
                                 kKeyHex.substr(2, 128), "g" + kKeyHex.substr(1), kKeyHex.substr(0, 129) + " ",
                                 "02" + kKeyHex.substr(2, 64), OffCurveHex(), std::string(130, '0')}) {
    EXPECT_FALSE(ParsePublisherKeyHex(bad).has_value()) << bad;
  }
}

TEST_F(PublisherKeyTest, TheStoreValueOverridesTheBuiltInKeyAndMustBeAnUncompressedCurvePoint) {
  // Two empty optionals compare equal, so this also holds in a build that has no key.
  EXPECT_EQ(LoadPublisherKey(), BuiltInPublisherKey()) << "no value in the store";
  const std::string bytes = Hex(kKeyHex);
  WriteRegBinary(RegRootMachine, u"", u"PublisherKey", bytes.data(), 65);
  const std::optional<PublisherKey> key = LoadPublisherKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(std::memcmp(key->data(), bytes.data(), 65), 0);

  std::string compressed = bytes.substr(0, 33);
  // The first byte of a compressed point tells whether Y is even (0x02) or odd (0x03); Y ends in
  // 0x99, so it becomes 0x03. The 33 bytes are a proper encoding of the same kind of key, refused
  // because LoadPublisherKey wants 65.
  compressed[0] = static_cast<char>(0x02 + (bytes[64] & 1));
  const struct {
    const char* what;
    std::string value;
  } cases[] = {
      {"empty", ""},
      {"one byte", "\x04"},
      {"64 bytes: the point without its first byte", bytes.substr(1)},
      {"33 bytes: the compressed point", compressed},
      {"66 bytes", bytes + '\0'},
      {"a point off the curve", Hex(OffCurveHex())},
      {"all zeros", std::string(65, '\0')},
  };
  for (const auto& c : cases) {
    WriteRegBinary(RegRootMachine, u"", u"PublisherKey", c.value.data(), static_cast<std::uint32_t>(c.value.size()));
    // In a build that has a key, a row that wrongly fell back to it would show a value here. The
    // 66-byte row takes the failed-read path, where the changed size marks the value as present.
    EXPECT_FALSE(LoadPublisherKey().has_value()) << c.what;
  }
}

class SignatureCheckTest : public ::testing::Test {
 protected:
  ScratchFolder folder_;

  static std::optional<PublisherKey> Key() { return ParsePublisherKeyHex(kKeyHex); }
};

TEST_F(SignatureCheckTest, VerifiesTheLibraryAgainstItsDetachedSignature) {
  ASSERT_TRUE(folder_.Ready());
  ASSERT_TRUE(Key().has_value());
  // The signature covers exactly these six bytes; even an added line end would make it fail.
  const std::u16string library = folder_.WriteFile(u"Brindle.tmp", "sample");
  const std::u16string signature = folder_.WriteFile(u"Brindle.sig", Hex(kDer));
  EXPECT_EQ(CheckLibrarySignature(library.c_str(), signature.c_str(), Key()), SignatureCheck::Verified);
  EXPECT_EQ(SignatureFailureLine(SignatureCheck::Verified), nullptr);
}

TEST_F(SignatureCheckTest, NamesWhichOfTheThreeChecksFailed) {
  ASSERT_TRUE(folder_.Ready());
  const std::u16string library = folder_.WriteFile(u"Brindle.tmp", "sample");
  const std::u16string other = folder_.WriteFile(u"Other.tmp", "samplf");
  const std::u16string missingLibrary = folder_.Path(u"missing.tmp");
  const std::string good = Hex(kDer);
  // Another valid key: the vector's point with Y negated (p - Y).
  std::optional<PublisherKey> otherKey = ParsePublisherKeyHex(
      "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
      "86fc01eef74743675be51616a9d7439b0d0e4df4d28160ae885c3d6b2bb9dd66");
  // Y and p - Y both lie on the curve for the same X, so this key passes the curve test and its
  // row fails in the verification itself.
  ASSERT_TRUE(otherKey.has_value());
  std::string flipped = good;
  // Byte 20 lies inside r, which starts at byte 5 after 30 46 02 21 00. The DER framing stays
  // intact and r stays in range, so the row gets past decoding and fails in the verification.
  flipped[20] = static_cast<char>(flipped[20] ^ 0x04);

  // The row with neither key nor signature shows that the key is checked first. The hand-built DER
  // rows carry lengths that match their contents, so that a single rule is broken: a 34-byte r
  // gives 36 + 35 = 0x47, a 32-byte r gives 34 + 35 = 0x45, and a one-byte zero gives 3 + 35 =
  // 0x26.
  const struct {
    const char* what;
    const std::u16string* library;
    std::optional<std::string> signature;  // none: nothing was fetched
    std::optional<PublisherKey> key;
    SignatureCheck expected;
  } cases[] = {
      {"no key", &library, good, std::nullopt, SignatureCheck::NoPublisherKey},
      {"no key and no signature", &library, std::nullopt, std::nullopt, SignatureCheck::NoPublisherKey},
      {"nothing fetched", &library, std::nullopt, Key(), SignatureCheck::NoSignature},
      {"other bytes", &other, good, Key(), SignatureCheck::BadSignature},
      {"other key", &library, good, otherKey, SignatureCheck::BadSignature},
      {"library gone", &missingLibrary, good, Key(), SignatureCheck::BadSignature},
      {"damaged signature", &library, flipped, Key(), SignatureCheck::BadSignature},
      {"empty file", &library, "", Key(), SignatureCheck::BadSignature},
      {"one byte", &library, "\x30", Key(), SignatureCheck::BadSignature},
      {"truncated DER", &library, good.substr(0, good.size() - 1), Key(), SignatureCheck::BadSignature},
      {"1 MiB", &library, std::string(1 << 20, '\x30'), Key(), SignatureCheck::BadSignature},
      {"1 MiB starting with the signature", &library, good + std::string((1 << 20) - good.size(), '\0'), Key(),
       SignatureCheck::BadSignature},
      {"an extra byte after", &library, good + '\0', Key(), SignatureCheck::BadSignature},
      {"an extra line end after", &library, good + '\n', Key(), SignatureCheck::BadSignature},
      {"a long-form length", &library, Hex("308146 0221 00" + kR + " 0221 00" + kS), Key(),
       SignatureCheck::BadSignature},
      {"a needless zero", &library, Hex("3047 0222 0000" + kR + " 0221 00" + kS), Key(), SignatureCheck::BadSignature},
      {"r negative", &library, Hex("3045 0220" + kR + " 0221 00" + kS), Key(), SignatureCheck::BadSignature},
      {"s negative", &library, Hex("3045 0221 00" + kR + " 0220" + kS), Key(), SignatureCheck::BadSignature},
      {"r zero", &library, Hex("3026 020100 0221 00" + kS), Key(), SignatureCheck::BadSignature},
      {"s zero", &library, Hex("3026 0221 00" + kR + " 020100"), Key(), SignatureCheck::BadSignature},
      {"r the group order", &library, Hex("3046 0221 00" + kOrder + " 0221 00" + kS), Key(),
       SignatureCheck::BadSignature},
      {"s above the group order", &library, Hex("3046 0221 00" + kR + " 0221 00" + std::string(64, 'f')), Key(),
       SignatureCheck::BadSignature},
      {"the raw pair", &library, Hex(kR + kS), Key(), SignatureCheck::BadSignature},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string signature;
    // The number grows with each file written, so no row reads a signature left by an earlier one.
    if (c.signature) signature = folder_.WriteFile(u"case" + FromUtf8(std::to_string(index++)) + u".sig", *c.signature);
    EXPECT_EQ(CheckLibrarySignature(c.library->c_str(), c.signature ? signature.c_str() : nullptr, c.key), c.expected);
  }
  // A path with no file behind it must answer the same as a null path.
  EXPECT_EQ(CheckLibrarySignature(library.c_str(), folder_.Path(u"missing.sig").c_str(), Key()),
            SignatureCheck::NoSignature);
  // The lines keep their %s; the caller's log call fills it with the library's server path.
  EXPECT_EQ(std::u16string(SignatureFailureLine(SignatureCheck::NoPublisherKey)),
            u"Signature check failed (%s): no publisher key");
  EXPECT_EQ(std::u16string(SignatureFailureLine(SignatureCheck::NoSignature)),
            u"Signature check failed (%s): no signature file");
  EXPECT_EQ(std::u16string(SignatureFailureLine(SignatureCheck::BadSignature)),
            u"Signature check failed (%s): bad signature");
}

TEST(DefaultServerTest, TheEnvironmentOverridesTheBuiltInHost) {
  // A value inherited from the shell would be taken for the built-in host, so it is cleared before
  // builtIn is read.
  ASSERT_EQ(platform::SetEnvironmentValue("ORRERY_SERVER", nullptr), 1);
  const std::string builtIn = DefaultServerHost();
  EXPECT_FALSE(builtIn.empty());
  ASSERT_EQ(platform::SetEnvironmentValue("ORRERY_SERVER", "127.0.4.9"), 1);
  EXPECT_EQ(DefaultServerHost(), "127.0.4.9");
  ASSERT_EQ(platform::SetEnvironmentValue("ORRERY_SERVER", ""), 1);
  EXPECT_EQ(DefaultServerHost(), builtIn);
  // The environment belongs to the whole process, so the variable is cleared again for tests that
  // run later.
  platform::SetEnvironmentValue("ORRERY_SERVER", nullptr);
}

}  // namespace
