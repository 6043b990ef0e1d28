// The cipher over the system's own key store (the key file of the Linux edition, the CryptoAPI
// container of the Windows edition) and against the vectors a real Base provider recorded. The
// same checks hold for both editions.
#include "support/transfer_cipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/hex_for_test.h"
#include "support/scratch_folder_for_test.h"
#include "support/transfer_cipher_for_test.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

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

// The checkout: ORRERY_SOURCE when the test runner sets it, else two folders up from this file.
std::string CheckoutFolder() {
  if (const auto source = platform::EnvironmentValue("ORRERY_SOURCE"); source && !source->empty()) {
    return *source;
  }
  std::string file = __FILE__;
  for (int level = 0; level < 2; ++level) file = file.substr(0, file.rfind('/'));
  return file;
}

// Vectors recorded from a real CryptoAPI provider (testdata/cryptoapi, with their index).
class CryptoApiVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = CheckoutFolder() + "/testdata/cryptoapi/";
    ASSERT_TRUE(std::ifstream(folder_ + "vectors.json")) << "CryptoAPI vectors not found in " << folder_;
    privateKey_ = LoadExchangePrivateKey(
        FromUtf8(folder_ + "keypair/peer_exchange.private.pkcs8.pem").c_str());
    ASSERT_NE(privateKey_, nullptr);
  }

  Bytes Read(const std::string& name) const {
    std::ifstream in(folder_ + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string folder_;
  std::unique_ptr<platform::CryptKey> privateKey_;
};

TEST_F(CryptoApiVectors, OurBlobsMatchTheProvidersFormats) {
  EXPECT_EQ(Read("plaintext_732.bin"), Plaintext732());
  // The public half of the recorded pair, exported by us, is the provider's PUBLICKEYBLOB.
  const Bytes publicBlob = Read("keypair/peer_exchange.publickeyblob");
  Bytes exported;
  ASSERT_EQ(ExportPublicKeyBlob(*privateKey_, exported), 1);
  EXPECT_EQ(exported, publicBlob);
  for (const char* name :
       {"keypair/peer_exchange.publickeyblob", "keypair/sender_own.publickeyblob"}) {
    SCOPED_TRACE(name);
    const auto imported = ImportPublicKeyBlob(Read(name));
    ASSERT_NE(imported, nullptr);
    EXPECT_EQ(imported->BitLength(), 512u);
    ASSERT_EQ(ExportPublicKeyBlob(*imported, exported), 1);
    EXPECT_EQ(exported, Read(name));
  }
}

TEST_F(CryptoApiVectors, OurSimpleBlobUnderThePeerKeyUnwrapsToTheKeyWeEncryptWith) {
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.Ready());
  const std::u16string keys = scratch.Folder(u"keys");
  scratch.File(u"keys/Tesk Key Container.key");
  platform::SetEnvironmentValue("ORRERY_KEY_DIR", ToUtf8(keys).c_str());

  const auto peer = ImportPublicKeyBlob(Read("keypair/peer_exchange.publickeyblob"));
  ASSERT_NE(peer, nullptr);
  TransferCipher cipher;
  Bytes blob;
  ASSERT_EQ(cipher.MakeTransferKey(peer.get(), blob), 1);
  ASSERT_EQ(blob.size(), 76u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12), FromHex("010200000168000000a40000"));
  Bytes key;
  ASSERT_EQ(UnwrapSimpleBlob(*privateKey_, blob, key), 1);
  EXPECT_EQ(key.size(), 5u);

  Bytes data = Plaintext732();
  ASSERT_EQ(cipher.Encrypt(data.data(), 732, true), 0);
  EXPECT_EQ(data, Rc4(key, Plaintext732()));
  platform::SetEnvironmentValue("ORRERY_KEY_DIR", nullptr);
}

TEST_F(CryptoApiVectors, ProviderBlobsUnwrapToTheirKeysAndDecryptTheImportersCiphertext) {
  const struct {
    const char* blob;
    const char* key;
    const char* ciphertext;
  } cases[] = {
      {"wine_simpleblobs/rc4_1.simpleblob", "afdfcbad2f", "wine_simpleblobs/rc4_1.import_ct.bin"},
      {"wine_simpleblobs/rc4_2.simpleblob", "72b3cb7b77", "wine_simpleblobs/rc4_2.import_ct.bin"},
      {"wine_simpleblobs/rc4_3.simpleblob", "55a62b8904", "wine_simpleblobs/rc4_3.import_ct.bin"},
      {"wine_simpleblobs/rc4_4.simpleblob", "975140867c", "wine_simpleblobs/rc4_4.import_ct.bin"},
      {"python_simpleblobs/py_raw.simpleblob", "0123456789", "python_simpleblobs/py_raw.ct.bin"},
      {"python_simpleblobs/py_pkcs1.simpleblob", "a1b2c3d4e5",
       "python_simpleblobs/py_pkcs1.ct.bin"},
      {"python_simpleblobs/openssl_cli.simpleblob", "0f1e2d3c4b",
       "python_simpleblobs/openssl_cli.ct.bin"},
      // A 56-bit key has no salt.
      {"import_checks/rc4_56bit.simpleblob", "11223344556677", "import_checks/rc4_56bit.ct.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blob);
    Bytes key;
    ASSERT_EQ(UnwrapSimpleBlob(*privateKey_, Read(c.blob), key), 1);
    EXPECT_EQ(key, FromHex(c.key));
    const Bytes ciphertext = Read(c.ciphertext);
    EXPECT_EQ(Rc4(key, Plaintext732()), ciphertext);
    EXPECT_EQ(Rc4(key, ciphertext), Plaintext732());
  }
  // The generating side of that provider salted with random bytes, which a peer cannot know.
  Bytes key;
  ASSERT_EQ(UnwrapSimpleBlob(*privateKey_, Read("wine_simpleblobs/rc4_1.simpleblob"), key), 1);
  EXPECT_NE(Rc4(key, Plaintext732()), Read("wine_simpleblobs/rc4_1.sender_ct.bin"));
}

TEST_F(CryptoApiVectors, BlobsTheProviderRefusesAreRefused) {
  for (const char* name :
       {"import_checks/neg_big_endian.simpleblob", "import_checks/rc4_128bit.simpleblob"}) {
    SCOPED_TRACE(name);
    Bytes key{1};
    EXPECT_EQ(UnwrapSimpleBlob(*privateKey_, Read(name), key), 0);
    EXPECT_TRUE(key.empty());
  }
}

TEST_F(CryptoApiVectors, FinalFlagResetsTheKeyStreamAsTheProviderDoes) {
  Bytes key;
  ASSERT_EQ(UnwrapSimpleBlob(*privateKey_, Read("key_state/state.simpleblob"), key), 1);
  EXPECT_EQ(key, FromHex("cc4262e759"));
  // The recorded sequence ran on the generating side, keyed with its random salt.
  std::unique_ptr<platform::TransferKey> handle;
  ASSERT_EQ(platform::ImportTransferKey(FromHex("cc4262e7592f785eaaeafdbb7aa9d421"), handle),
            platform::kCryptOk);
  const struct {
    const char* input;
    bool final;
    const char* output;
  } calls[] = {
      {"plaintext_732.bin", true, "key_state/state.e1.bin"},
      {"plaintext_732.bin", true, "key_state/state.e2.bin"},
      {"plaintext_732.bin", false, "key_state/state.e3.bin"},
      {"plaintext_732.bin", false, "key_state/state.e4.bin"},
      {"plaintext_732.bin", true, "key_state/state.e5.bin"},
      {"plaintext_732.bin", true, "key_state/state.e6.bin"},
      {"key_state/state.e1.bin", true, "key_state/state.d1.bin"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.output);
    Bytes data = Read(call.input);
    ASSERT_EQ(platform::EncryptTransfer(*handle, call.final, data.data(),
                                        static_cast<std::uint32_t>(data.size())),
              platform::kCryptOk);
    EXPECT_EQ(data, Read(call.output));
  }
}

}  // namespace
