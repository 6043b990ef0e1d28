#include "support/transfer_cipher.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/hex_for_test.h"
#include "support/scratch_folder_for_test.h"
#include "support/transfer_cipher_for_test.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes AsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

constexpr char kContainerLine[] = "ORRERY KEY CONTAINER 1\n";
constexpr char kX25519Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VuBCIEICC7xF12Ywkg5b/Oj5XDUFXJQc7ZgoNBWr42Pmpv9o16\n"
    "-----END PRIVATE KEY-----\n";

// Each test gets its own key folder through ORRERY_KEY_DIR, and everything the cipher prints is
// captured: it must print nothing at all, key material least of all.
class TransferCipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Ready());
    keyFolder_ = scratch_.Folder(u"keys");
    keyFile_ = scratch_.File(u"keys/Tesk Key Container.key");
    platform::SetEnvironmentValue("ORRERY_KEY_DIR", ToUtf8(keyFolder_).c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    platform::SetEnvironmentValue("ORRERY_KEY_DIR", nullptr);
  }

  // The update server's pair, made in the scratch folder.
  std::unique_ptr<platform::CryptKey> ServerKey(Bytes& publicBlob) {
    const std::u16string folder = scratch_.Folder(u"server");
    scratch_.File(u"server/ServerExchangeKey.pem");
    EXPECT_EQ(MakeServerExchangeKey(folder.c_str(), publicBlob), 1);
    return LoadExchangePrivateKey(ServerExchangeKeyPath(folder.c_str()).c_str());
  }

  ScratchFolder scratch_;
  std::u16string keyFolder_;
  std::u16string keyFile_;
};

TEST_F(TransferCipherTest, FirstRunCreatesTheContainerAndSecondRunReusesItsPair) {
  Bytes first;
  {
    TransferCipher cipher;
    EXPECT_EQ(cipher.State(), kCipherOpen);
    EXPECT_TRUE(cipher.IsUsable());
    EXPECT_EQ(cipher.OpenError(), platform::kNteBadKeyset);
    EXPECT_EQ(cipher.SecondError(), 0u);
    EXPECT_EQ(cipher.ThirdError(), 0u);
    first.assign(cipher.ExchangePublicKey().begin(), cipher.ExchangePublicKey().end());
  }
  ASSERT_EQ(first.size(), 20u + platform::kExchangeKeyBits / 8);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 20),
            FromHex("0602000000a40000525341310008000001000100"));

  TransferCipher second;
  EXPECT_EQ(second.State(), kCipherOpen);
  EXPECT_EQ(second.OpenError(), 0u);
  EXPECT_EQ(second.SecondError(), 0u);
  EXPECT_EQ(Bytes(second.ExchangePublicKey().begin(), second.ExchangePublicKey().end()), first);
  EXPECT_FALSE(second.HasTransferKey());
}

TEST_F(TransferCipherTest, DamagedContainerIsReplacedWithNewKeys) {
  Bytes original;
  std::string realFile;
  {
    TransferCipher cipher;
    original.assign(cipher.ExchangePublicKey().begin(), cipher.ExchangePublicKey().end());
    realFile = ScratchFolder::ReadAll(keyFile_);
  }
  ASSERT_GT(realFile.size(), 1000u);
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"truncated", realFile.substr(0, realFile.size() / 2)},
      {"garbage", std::string("\x7f" "ELF not a key file \x01\x02\x03", 24)},
      {"a key of the wrong type", kContainerLine + std::string(kX25519Pem)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_.WriteFile(u"keys/Tesk Key Container.key", c.content);
    TransferCipher cipher;
    EXPECT_EQ(cipher.State(), kCipherOpen);
    EXPECT_TRUE(cipher.IsUsable());
    EXPECT_EQ(cipher.OpenError(), platform::kNteBadKeyState);
    EXPECT_EQ(cipher.SecondError(), 0u);
    EXPECT_EQ(cipher.ThirdError(), 0u);
    const Bytes made(cipher.ExchangePublicKey().begin(), cipher.ExchangePublicKey().end());
    EXPECT_EQ(made.size(), original.size());
    EXPECT_NE(made, original);
    // The replacement is sound: the next run opens it at once.
    TransferCipher next;
    EXPECT_EQ(next.OpenError(), 0u);
    EXPECT_EQ(Bytes(next.ExchangePublicKey().begin(), next.ExchangePublicKey().end()), made);
  }
}

// What an unusable cipher does, whatever made it unusable.
void ExpectInert(TransferCipher& cipher, const platform::CryptKey* exchangeKey) {
  EXPECT_FALSE(cipher.IsUsable());
  EXPECT_TRUE(cipher.ExchangePublicKey().empty());
  Bytes blob{1, 2, 3};
  EXPECT_EQ(cipher.MakeTransferKey(exchangeKey, blob), 0);
  EXPECT_EQ(blob, (Bytes{1, 2, 3}));
  EXPECT_FALSE(cipher.HasTransferKey());
  Bytes data = Plaintext732();
  EXPECT_EQ(cipher.Encrypt(data.data(), static_cast<std::uint32_t>(data.size()), true), 1);
  EXPECT_EQ(data, Plaintext732());
}

TEST_F(TransferCipherTest, ContainerThatCannotBeDeletedLeavesTheCipherUnusable) {
  Bytes serverBlob;
  const auto serverKey = ServerKey(serverBlob);
  // A folder in the key file's place can be neither read as a key file nor deleted as one.
  scratch_.Folder(u"keys/Tesk Key Container.key");
  TransferCipher cipher;
  EXPECT_EQ(cipher.State(), kCipherDeleteFailed);
  EXPECT_EQ(cipher.OpenError(), platform::kNteBadKeyState);
  EXPECT_NE(cipher.SecondError(), 0u);
  ExpectInert(cipher, serverKey.get());
}

TEST_F(TransferCipherTest, ContainerThatCannotBeCreatedLeavesTheCipherUnusable) {
  Bytes serverBlob;
  const auto serverKey = ServerKey(serverBlob);
  // The key folder would sit below a regular file.
  const std::u16string file = scratch_.WriteFile(u"file", "x");
  platform::SetEnvironmentValue("ORRERY_KEY_DIR", (ToUtf8(file) + "/keys").c_str());
  TransferCipher cipher;
  EXPECT_EQ(cipher.State(), kCipherCreateFailed);
  EXPECT_EQ(cipher.OpenError(), platform::kNteBadKeyset);
  EXPECT_EQ(cipher.SecondError(), platform::kNteFail);
  ExpectInert(cipher, serverKey.get());
}

TEST_F(TransferCipherTest, NoKeyFolderLeavesTheCipherUnusable) {
  Bytes serverBlob;
  const auto serverKey = ServerKey(serverBlob);
  platform::SetEnvironmentValue("ORRERY_KEY_DIR", nullptr);
  platform::SetEnvironmentValue("XDG_DATA_HOME", nullptr);
  platform::SetEnvironmentValue("HOME", nullptr);
  TransferCipher cipher;
  EXPECT_EQ(cipher.State(), kCipherOpenFailed);
  EXPECT_EQ(cipher.OpenError(), platform::kNteFail);
  EXPECT_EQ(cipher.SecondError(), 0u);
  ExpectInert(cipher, serverKey.get());
}

TEST_F(TransferCipherTest, EachTransferKeyIsFreshAndEncryptsFromTheStartOfItsStream) {
  Bytes serverBlob;
  const auto serverKey = ServerKey(serverBlob);
  ASSERT_NE(serverKey, nullptr);
  const auto peer = ImportPublicKeyBlob(serverBlob);
  ASSERT_NE(peer, nullptr);

  TransferCipher cipher;
  Bytes data = Plaintext732();
  EXPECT_EQ(cipher.Encrypt(data.data(), 732, true), 1);
  EXPECT_EQ(data, Plaintext732());

  Bytes firstBlob;
  Bytes secondBlob;
  ASSERT_EQ(cipher.MakeTransferKey(peer.get(), firstBlob), 1);
  ASSERT_EQ(cipher.MakeTransferKey(peer.get(), secondBlob), 1);
  EXPECT_EQ(firstBlob.size(), 140u) << "12 header bytes and the 1024-bit modulus of the server's default key";
  EXPECT_NE(firstBlob, secondBlob);
  Bytes firstKey;
  Bytes secondKey;
  ASSERT_EQ(UnwrapSimpleBlob(*serverKey, firstBlob, firstKey), 1);
  ASSERT_EQ(UnwrapSimpleBlob(*serverKey, secondBlob, secondKey), 1);
  EXPECT_EQ(secondKey.size(), 5u);
  EXPECT_NE(firstKey, secondKey);

  // Only the second key is in force; the server gets the record back with RC4 from the start.
  ASSERT_EQ(cipher.Encrypt(data.data(), 732, true), 0);
  EXPECT_EQ(data, Rc4(secondKey, Plaintext732()));
  EXPECT_NE(data, Rc4(firstKey, Plaintext732()));
  EXPECT_EQ(Rc4(secondKey, data), Plaintext732());

  // Without final the stream carries on into the next call; a final call then resets it.
  const Bytes stream = Rc4(secondKey, Bytes(3 * 732, 0));
  const auto part = [&](int index) {
    return Bytes(stream.begin() + index * 732, stream.begin() + (index + 1) * 732);
  };
  const struct {
    bool final;
    int expectedPart;
  } calls[] = {{false, 0}, {false, 1}, {true, 2}, {true, 0}};
  for (const auto& call : calls) {
    Bytes zeros(732, 0);
    ASSERT_EQ(cipher.Encrypt(zeros.data(), 732, call.final), 0);
    EXPECT_EQ(zeros, part(call.expectedPart));
  }
}

TEST_F(TransferCipherTest, KeyWithoutExchangeKeyStaysInForceUnexported) {
  TransferCipher cipher;
  Bytes blob{9, 9};
  EXPECT_EQ(cipher.MakeTransferKey(nullptr, blob), 0);
  EXPECT_TRUE(blob.empty());
  EXPECT_TRUE(cipher.HasTransferKey());
  Bytes data = Plaintext732();
  EXPECT_EQ(cipher.Encrypt(data.data(), 732, true), 0);
  EXPECT_NE(data, Plaintext732());
}

TEST_F(TransferCipherTest, ServerExchangeKeyIsMadeOnceAndNeverReplaced) {
  const std::u16string folder = scratch_.Folder(u"server");
  const std::u16string path = scratch_.File(u"server/ServerExchangeKey.pem");
  EXPECT_EQ(ServerExchangeKeyPath(folder.c_str()), path);
  Bytes blob;
  ASSERT_EQ(MakeServerExchangeKey(folder.c_str(), blob), 1);
  const std::string file = ScratchFolder::ReadAll(path);
  EXPECT_EQ(file.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  const auto loaded = LoadExchangePrivateKey(path.c_str());
  ASSERT_NE(loaded, nullptr);
  Bytes exported;
  ASSERT_EQ(ExportPublicKeyBlob(*loaded, exported), 1);
  EXPECT_EQ(exported, blob);
  ASSERT_NE(ImportPublicKeyBlob(blob), nullptr);

  Bytes again{1};
  EXPECT_EQ(MakeServerExchangeKey(folder.c_str(), again), 0);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(ScratchFolder::ReadAll(path), file);
  EXPECT_EQ(MakeServerExchangeKey((folder + u"/missing").c_str(), again), 0);
  EXPECT_EQ(MakeServerExchangeKey(nullptr, again), 0);
  EXPECT_EQ(MakeServerExchangeKey(u"", again), 0);
}

TEST_F(TransferCipherTest, BadKeysAndBlobsAreRefusedQuietly) {
  EXPECT_EQ(LoadExchangePrivateKey(nullptr), nullptr);
  EXPECT_EQ(LoadExchangePrivateKey(scratch_.File(u"missing.pem").c_str()), nullptr);
  EXPECT_EQ(LoadExchangePrivateKey(scratch_.WriteFile(u"x25519.pem", kX25519Pem).c_str()), nullptr);
  EXPECT_EQ(ImportPublicKeyBlob(AsBytes("not a blob")), nullptr);

  Bytes serverBlob;
  const auto serverKey = ServerKey(serverBlob);
  Bytes key{1};
  EXPECT_EQ(UnwrapSimpleBlob(*serverKey, AsBytes("short"), key), 0);
  EXPECT_TRUE(key.empty());
  // A public key cannot unwrap.
  TransferCipher cipher;
  Bytes blob;
  ASSERT_EQ(cipher.MakeTransferKey(serverKey.get(), blob), 1);
  EXPECT_EQ(UnwrapSimpleBlob(*ImportPublicKeyBlob(serverBlob), blob, key), 0);

  Bytes data = Plaintext732();
  Rc4Apply({}, data.data(), 732);
  EXPECT_EQ(data, Plaintext732());
}

}  // namespace
