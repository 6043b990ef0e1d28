// The cipher over the system's own key store: the key file of the Linux edition, the CryptoAPI
// container of the Windows edition. The same checks hold for both.
#include "support/transfer_cipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/scratch_folder_for_test.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Plaintext732() {
  Bytes bytes(732);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

std::uint32_t Le32(const Bytes& bytes, std::size_t at) {
  return bytes[at] | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
         (std::uint32_t{bytes[at + 3]} << 24);
}

// A private key folder for the Linux edition's key file (the Windows edition's container is the
// test prefix's own), and the container deleted first, so each test starts as a first run does.
class TransferCipherOnTheSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Ready());
    platform::SetEnvironmentValue("ORRERY_KEY_DIR", ToUtf8(scratch_.Folder(u"keys")).c_str());
    scratch_.File(u"keys/Tesk Key Container.key");
    std::unique_ptr<platform::KeyContainer> none;
    platform::AcquireKeyContainer(kKeyContainerName, platform::kCryptDeleteKeyset, none);
  }
  void TearDown() override { platform::SetEnvironmentValue("ORRERY_KEY_DIR", nullptr); }

  ScratchFolder scratch_;
};

TEST_F(TransferCipherOnTheSystem, FirstRunCreatesTheContainerAndLaterRunsReuseItsPair) {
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
  // A PUBLICKEYBLOB of the key-exchange algorithm, "RSA1", exponent 65537, as long as it says.
  ASSERT_GE(first.size(), 20u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 12),
            Bytes({0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '1'}));
  EXPECT_EQ(Le32(first, 16), 65537u);
  EXPECT_EQ(first.size(), 20u + Le32(first, 12) / 8);

  for (int run = 0; run < 2; ++run) {
    TransferCipher again;
    EXPECT_EQ(again.State(), kCipherOpen);
    EXPECT_EQ(again.OpenError(), 0u);
    EXPECT_EQ(Bytes(again.ExchangePublicKey().begin(), again.ExchangePublicKey().end()), first);
    EXPECT_FALSE(again.HasTransferKey());
  }
}

// The checkout: ORRERY_SOURCE as the test runner sets it, else two folders up from this file.
std::string CheckoutFolder() {
  if (const char* source = std::getenv("ORRERY_SOURCE"); source != nullptr && *source != '\0') {
    return source;
  }
  std::string file = __FILE__;
  for (int level = 0; level < 2; ++level) file = file.substr(0, file.rfind('/'));
  return file;
}

Bytes ReadVector(const std::string& name) {
  std::ifstream in(CheckoutFolder() + "/testdata/cryptoapi/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(TransferCipherOnTheSystem, ThePeerUnwrapsEachKeyAndDecryptsWhatItEncrypted) {
  // The peer's pair was made by a real Base provider; its private half reads on both editions.
  const std::string pem = CheckoutFolder() + "/testdata/cryptoapi/keypair/peer_exchange.private.pkcs8.pem";
  const auto peerPair = LoadExchangePrivateKey(FromUtf8(pem).c_str());
  ASSERT_NE(peerPair, nullptr);
  const auto peer = ImportPublicKeyBlob(ReadVector("keypair/peer_exchange.publickeyblob"));
  ASSERT_NE(peer, nullptr);

  TransferCipher cipher;
  Bytes previousKey;
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    Bytes blob;
    ASSERT_EQ(cipher.MakeTransferKey(peer.get(), blob), 1);
    ASSERT_EQ(blob.size(), 76u);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12),
              Bytes({0x01, 0x02, 0x00, 0x00, 0x01, 0x68, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00}));
    Bytes key;
    ASSERT_EQ(UnwrapSimpleBlob(*peerPair, blob, key), 1);
    ASSERT_EQ(key.size(), 5u);
    EXPECT_NE(key, previousKey);
    previousKey = key;

    Bytes data = Plaintext732();
    ASSERT_EQ(cipher.Encrypt(data.data(), 732, true), 0);
    EXPECT_NE(data, Plaintext732());
    Rc4Apply(key, data.data(), 732);
    EXPECT_EQ(data, Plaintext732());
  }
}

}  // namespace
