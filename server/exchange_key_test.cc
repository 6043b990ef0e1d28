#include "server/exchange_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  ASSERT_TRUE(MakeExchangeKeyFiles(scratch.Root(), &instructions, &error)) << error;

  const std::string blobFile = ScratchFolder::ReadAll(blobPath);
  const std::vector<std::uint8_t> blob(blobFile.begin(), blobFile.end());
  ASSERT_NE(ImportPublicKeyBlob(blob), nullptr);
  const std::unique_ptr<platform::CryptKey> pair = LoadExchangePrivateKey(keyPath.c_str());
  ASSERT_NE(pair, nullptr);
  std::vector<std::uint8_t> fromPair;
  ASSERT_EQ(ExportPublicKeyBlob(*pair, fromPair), 1);
  EXPECT_EQ(fromPair, blob);

  // The printed command carries exactly the blob's bytes.
  const std::string command = "orrery-reg add HKLM\\Software\\Haldenworks\\Orrery /v ServerExchangeKey /t REG_BINARY /d ";
  const std::size_t at = instructions.find(command);
  ASSERT_NE(at, std::string::npos) << instructions;
  const std::size_t hexStart = at + command.size();
  const std::string hex = instructions.substr(hexStart, instructions.find(' ', hexStart) - hexStart);
  EXPECT_EQ(FromHex(hex), blob);
  EXPECT_NE(instructions.find("--key " + platform::ToUtf8(keyPath)), std::string::npos);

  // A second run never replaces the key the clients already hold.
  EXPECT_FALSE(MakeExchangeKeyFiles(scratch.Root(), &instructions, &error));
  EXPECT_NE(error.find("must not hold a key already"), std::string::npos);
  EXPECT_EQ(ScratchFolder::ReadAll(blobPath), blobFile);
}

}  // namespace
}  // namespace update_server
