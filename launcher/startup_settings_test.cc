#include "launcher/startup_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"
#include "support/file_utils.h"
#include "support/hex_for_test.h"
#include "support/registry_store.h"
#include "support/scratch_folder_for_test.h"

namespace {

// FromHex as a byte string, the form in which these tests hand bytes to the store and to files.
std::string Hex(std::string_view hex) {
  const std::vector<std::uint8_t> bytes = FromHex(hex);
  return std::string(bytes.begin(), bytes.end());
}

TEST(UninstallSwitchTest, IsAPlainSubstringInAnyCaseWithinTheFirst4095Units) {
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
    EXPECT_EQ(HasUninstallSwitch(c.line), c.expected) << ToUtf8(c.line.substr(0, 60)) << " length " << c.line.size();
  }
}

TEST(DataFolderTest, PrefersAnExistingOrreryFolderElseMakesBrindle) {
  ScratchFolder root;
  ASSERT_TRUE(root.Ready());
  char16_t data[kMaxPathUnits];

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
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(DirectoryExists(base252.substr(0, 251).c_str()), 0);
  platform::CreateFolder(base252 + u"/Orrery");
  ASSERT_EQ(ChooseDataFolder(base252.c_str(), data), 1);
  EXPECT_EQ(std::u16string(data), base252 + u"/Orrery");

  const std::u16string base251 = base252.substr(0, 251);
  ASSERT_EQ(ChooseDataFolder(base251.c_str(), data), 1);  // "/Brindle" ends at unit 259
  EXPECT_EQ(std::u16string(data), base251 + u"/Brindle");

  const std::u16string base253 = base252 + u"e";
  platform::CreateFolder(base253);
  platform::CreateFolder(base253 + u"/Orrery");
  EXPECT_EQ(ChooseDataFolder(base253.c_str(), data), 0);
}

// Each test gets a private registry store through the environment.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Ready());
    ASSERT_EQ(platform::SetEnvironmentValue("ORRERY_REGISTRY_DIR", folder_.RootUtf8().c_str()), 1);
    SetRegBasePath(RegRootMachine, kRegistryBasePath);
    SetRegBasePath(RegRootUser, kRegistryBasePath);
  }
  void TearDown() override { platform::SetEnvironmentValue("ORRERY_REGISTRY_DIR", nullptr); }

  ScratchFolder folder_;
};

using ServerListTest = RegistryTest;

TEST_F(ServerListTest, ReadsWholeEntriesOfAListThatFitsItsCount) {
  // Entries: 192.168.1.10 port 60010, 10.0.0.2 port 0xEA63, 127.0.0.1 port 1.
  const std::string entries = Hex("c0a8010a6aea0000" "0a00000263eaffff" "7f00000101000000");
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
  for (std::uint32_t count : {0u, 256u, 0xFFFFFFFFu, 0x80000001u}) {
    WriteRegDword(RegRootMachine, u"", u"NumServers", count);
    EXPECT_TRUE(ReadRegistryServerList().empty()) << count;
  }
  WriteRegString(RegRootMachine, u"", u"NumServers", u"1");
  EXPECT_TRUE(ReadRegistryServerList().empty()) << "NumServers as a string";
  WriteRegDword(RegRootMachine, u"", u"NumServers", 1);
  ASSERT_EQ(ReadRegistryServerList().size(), 1u);
  WriteRegDword(RegRootMachine, u"", u"Servers", 5);
  EXPECT_TRUE(ReadRegistryServerList().empty()) << "Servers as a number";
  DeleteRegValue(RegRootMachine, u"", u"Servers");
  EXPECT_TRUE(ReadRegistryServerList().empty()) << "no Servers";
}

TEST_F(ServerListTest, ADamagedStoreReadsAsNoList) {
  ScratchFolder::WriteAll(folder_.Path(u"HKEY_LOCAL_MACHINE.reg"),
                       "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Haldenworks\\Orrery]\n"
                       "\"NumServers\"=dword:00000002\n\"Servers\"=hex:c0,a8,01,0a,6a,ea,00,00,zz,\\\n");
  EXPECT_TRUE(ReadRegistryServerList().empty());
}

using PublisherKeyTest = RegistryTest;

TEST(PublisherKeyHexTest, TakesExactly64HexDigits) {
  const std::string digits = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
  const std::optional<PublisherKey> key = ParsePublisherKeyHex(digits);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)[0], 0x00);
  EXPECT_EQ((*key)[1], 0x11);
  EXPECT_EQ((*key)[15], 0xFF);
  EXPECT_EQ((*key)[16], 0xFF);
  EXPECT_EQ((*key)[31], 0x00);
  for (const std::string& bad : {std::string(), digits.substr(1), digits + "0", digits.substr(2),
                                 "g" + digits.substr(1), digits.substr(0, 63) + " "}) {
    EXPECT_FALSE(ParsePublisherKeyHex(bad).has_value()) << bad;
  }
}

TEST_F(PublisherKeyTest, TheStoreValueOverridesTheBuiltInKeyAndMustBe32Bytes) {
  EXPECT_EQ(LoadPublisherKey(), BuiltInPublisherKey()) << "no value in the store";
  std::string bytes(32, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA0 + i);
  WriteRegBinary(RegRootMachine, u"", u"PublisherKey", bytes.data(), 32);
  const std::optional<PublisherKey> key = LoadPublisherKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(std::memcmp(key->data(), bytes.data(), 32), 0);
  for (std::uint32_t wrong : {0u, 1u, 31u, 33u, 64u}) {
    const std::string value(wrong, '\x5A');
    WriteRegBinary(RegRootMachine, u"", u"PublisherKey", value.data(), wrong);
    EXPECT_FALSE(LoadPublisherKey().has_value()) << wrong << " bytes";
  }
}

class SignatureCheckTest : public ::testing::Test {
 protected:
  // A published Ed25519 test vector: the one-byte message 0x72.
  const std::string key_ = Hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string signature_ = Hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
      "387b2eaeb4302aeeb00d291612bb0c00");
  ScratchFolder folder_;

  std::optional<PublisherKey> Key() const { return ParsePublisherKeyHex(ToHex(key_)); }
  static std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
      hex.push_back(digits[b >> 4]);
      hex.push_back(digits[b & 15]);
    }
    return hex;
  }
};

TEST_F(SignatureCheckTest, VerifiesTheLibraryAgainstItsDetachedSignature) {
  ASSERT_TRUE(folder_.Ready());
  const std::u16string library = folder_.WriteFile(u"Brindle.tmp", "\x72");
  const std::u16string signature = folder_.WriteFile(u"Brindle.sig", signature_);
  EXPECT_EQ(CheckLibrarySignature(library.c_str(), signature.c_str(), Key()), SignatureCheck::Verified);
  EXPECT_EQ(SignatureFailureLine(SignatureCheck::Verified), nullptr);
}

TEST_F(SignatureCheckTest, NamesWhichOfTheThreeChecksFailed) {
  ASSERT_TRUE(folder_.Ready());
  const std::u16string library = folder_.WriteFile(u"Brindle.tmp", "\x72");
  const std::u16string other = folder_.WriteFile(u"Other.tmp", "\x73");
  const std::u16string good = folder_.WriteFile(u"good.sig", signature_);
  std::string flipped = signature_;
  flipped[10] = static_cast<char>(flipped[10] ^ 0x04);
  const std::u16string damaged = folder_.WriteFile(u"damaged.sig", flipped);
  const std::u16string shortSig = folder_.WriteFile(u"short.sig", signature_.substr(0, 63));
  const std::u16string longSig = folder_.WriteFile(u"long.sig", signature_ + "x");
  const std::u16string empty = folder_.WriteFile(u"empty.sig", "");
  const std::u16string missing = folder_.Path(u"missing.sig");
  const std::u16string missingLibrary = folder_.Path(u"missing.tmp");
  std::optional<PublisherKey> otherKey = Key();
  (*otherKey)[0] ^= 1;

  const struct {
    const char* what;
    const std::u16string* library;
    const std::u16string* signature;
    std::optional<PublisherKey> key;
    SignatureCheck expected;
  } cases[] = {
      {"no key", &library, &good, std::nullopt, SignatureCheck::NoPublisherKey},
      {"nothing fetched", &library, nullptr, Key(), SignatureCheck::NoSignature},
      {"fetched file gone", &library, &missing, Key(), SignatureCheck::NoSignature},
      {"other bytes", &other, &good, Key(), SignatureCheck::BadSignature},
      {"damaged signature", &library, &damaged, Key(), SignatureCheck::BadSignature},
      {"63 bytes", &library, &shortSig, Key(), SignatureCheck::BadSignature},
      {"65 bytes", &library, &longSig, Key(), SignatureCheck::BadSignature},
      {"empty signature", &library, &empty, Key(), SignatureCheck::BadSignature},
      {"other key", &library, &good, otherKey, SignatureCheck::BadSignature},
      {"library gone", &missingLibrary, &good, Key(), SignatureCheck::BadSignature},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckLibrarySignature(c.library->c_str(), c.signature ? c.signature->c_str() : nullptr, c.key),
              c.expected)
        << c.what;
  }
  EXPECT_EQ(std::u16string(SignatureFailureLine(SignatureCheck::NoPublisherKey)),
            u"Signature check failed (%s): no publisher key");
  EXPECT_EQ(std::u16string(SignatureFailureLine(SignatureCheck::NoSignature)),
            u"Signature check failed (%s): no signature file");
  EXPECT_EQ(std::u16string(SignatureFailureLine(SignatureCheck::BadSignature)),
            u"Signature check failed (%s): bad signature");
}

TEST(DefaultServerTest, TheEnvironmentOverridesTheBuiltInHost) {
  ASSERT_EQ(platform::SetEnvironmentValue("ORRERY_SERVER", nullptr), 1);
  const std::string builtIn = DefaultServerHost();
  EXPECT_FALSE(builtIn.empty());
  ASSERT_EQ(platform::SetEnvironmentValue("ORRERY_SERVER", "127.0.4.9"), 1);
  EXPECT_EQ(DefaultServerHost(), "127.0.4.9");
  ASSERT_EQ(platform::SetEnvironmentValue("ORRERY_SERVER", ""), 1);
  EXPECT_EQ(DefaultServerHost(), builtIn);
  platform::SetEnvironmentValue("ORRERY_SERVER", nullptr);
}

}  // namespace
