/*
 * Makes key pairs in scratch folders and checks the files and the text that result. The first test
 * follows one pair from its files through the client's import to the printed command, then runs
 * again to show that an existing key stays. The others take lengths on both sides of the warning
 * limit and lengths that must be refused. Each accepted length gets its own folder, because a
 * folder that already holds a key is refused.
 */
#include "server/exchange_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/text_encoding.h"
#include "support/hex_for_test.h"
#include "support/scratch_folder_for_test.h"
#include "support/transfer_cipher.h"

namespace update_server {
namespace {

TEST(ExchangeKeyTest, MakesAPairWhosePublicBlobTheClientCanInstall) {
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.Ready());
  const std::u16string keyPath = scratch.File(u"ServerExchangeKey.pem");
  const std::u16string blobPath = scratch.File(kExchangePublicBlobFile);
  std::string instructions;
  std::string error;
  ASSERT_TRUE(MakeExchangeKeyFiles(scratch.Root(), kServerExchangeKeyBits, &instructions, &error)) << error;

  const std::string blobFile = ScratchFolder::ReadAll(blobPath);
  const std::vector<std::uint8_t> blob(blobFile.begin(), blobFile.end());
  ASSERT_NE(ImportPublicKeyBlob(blob), nullptr);
  const std::unique_ptr<platform::CryptKey> pair = LoadExchangePrivateKey(keyPath.c_str());
  ASSERT_NE(pair, nullptr);
  std::vector<std::uint8_t> fromPair;
  ASSERT_EQ(ExportPublicKeyBlob(*pair, fromPair), 1);
  // Both files must belong to one pair: the public half taken from the private key file has to
  // equal the published bytes.
  EXPECT_EQ(fromPair, blob);

  // The printed command carries exactly the blob's bytes.
  const std::string command = "orrery-reg add HKLM\\Software\\Haldenworks\\Orrery /v ServerExchangeKey /t REG_BINARY /d ";
  const std::size_t at = instructions.find(command);
  ASSERT_NE(at, std::string::npos) << instructions;
  const std::size_t hexStart = at + command.size();
  // The digits end at the space before /f, so the search for that space starts at the first digit.
  const std::string hex = instructions.substr(hexStart, instructions.find(' ', hexStart) - hexStart);
  EXPECT_EQ(FromHex(hex), blob);
  EXPECT_NE(instructions.find("--key " + platform::ToUtf8(keyPath)), std::string::npos);

  // A second run never replaces the key the clients already hold.
  EXPECT_FALSE(MakeExchangeKeyFiles(scratch.Root(), kServerExchangeKeyBits, &instructions, &error));
  EXPECT_NE(error.find("must not hold a key already"), std::string::npos);
  // The refusal comes before the blob is written, so its file must be the same byte for byte.
  EXPECT_EQ(ScratchFolder::ReadAll(blobPath), blobFile);
}

// The default length is the Base provider's largest: a 1024-bit key, a 148-byte PUBLICKEYBLOB.
TEST(ExchangeKeyTest, MakesKeysOfTheAskedLengthAndWarnsAboveWhatTheBaseProviderImports) {
  EXPECT_EQ(kServerExchangeKeyBits, 1024u);
  // 1032 is the next multiple of 8 above 1024, so it is the shortest key that brings the warning.
  const struct {
    std::uint32_t bits;
    bool warned;
  } cases[] = {{512, false}, {1024, false}, {1032, true}, {2048, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    ScratchFolder scratch;
    ASSERT_TRUE(scratch.Ready());
    std::string instructions;
    std::string error;
    ASSERT_TRUE(MakeExchangeKeyFiles(scratch.Root(), c.bits, &instructions, &error)) << error;
    const std::string blob = ScratchFolder::ReadAll(scratch.File(kExchangePublicBlobFile));
    // The blob has 20 bytes of headers before the modulus: 512 bits give 20 + 64 = 84 bytes.
    EXPECT_EQ(blob.size(), 20u + c.bits / 8);
    const auto pair = LoadExchangePrivateKey(scratch.File(u"ServerExchangeKey.pem").c_str());
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->BitLength(), c.bits);
    const std::string warning = BaseProviderWarning(c.bits);
    EXPECT_EQ(!warning.empty(), c.warned) << warning;
  }
  EXPECT_EQ(BaseProviderWarning(2048),
            "warning: the key-exchange key has 2048 bits; clients using CryptoAPI's Base provider import at most "
            "1024-bit keys and cannot make secure downloads with it");
}

TEST(ExchangeKeyTest, RefusesALengthItCannotMakeAndWritesNothing) {
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.Ready());
  // 0 is refused here although it stands for the default length in CommandLine, so a caller must
  // replace it first.
  for (const std::uint32_t bits : {0u, 384u, 504u, 1020u, 16392u}) {
    std::string instructions;
    std::string error;
    EXPECT_FALSE(MakeExchangeKeyFiles(scratch.Root(), bits, &instructions, &error)) << bits;
    // One folder serves all the lengths, so a file left by an earlier one would fail here as well.
    EXPECT_FALSE(platform::QueryPathKind(scratch.File(u"ServerExchangeKey.pem")) == platform::PathKind::File);
    EXPECT_FALSE(platform::QueryPathKind(scratch.File(kExchangePublicBlobFile)) == platform::PathKind::File);
  }
}

}  // namespace
}  // namespace update_server
