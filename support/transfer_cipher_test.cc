#include "support/transfer_cipher.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex_for_test.h"
#include "support/scratch_folder_for_test.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes AsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Rc4(const Bytes& key, Bytes data) {
  Rc4Apply(key, data.data(), static_cast<std::uint32_t>(data.size()));
  return data;
}

// The plaintext of the recorded vectors: byte i is i mod 251.
Bytes Plaintext732() {
  Bytes bytes(732);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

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
    setenv("ORRERY_KEY_DIR", ToUtf8(keyFolder_).c_str(), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    unsetenv("ORRERY_KEY_DIR");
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
  setenv("ORRERY_KEY_DIR", (ToUtf8(file) + "/keys").c_str(), 1);
  TransferCipher cipher;
  EXPECT_EQ(cipher.State(), kCipherCreateFailed);
  EXPECT_EQ(cipher.OpenError(), platform::kNteBadKeyset);
  EXPECT_EQ(cipher.SecondError(), platform::kNteFail);
  ExpectInert(cipher, serverKey.get());
}

TEST_F(TransferCipherTest, NoKeyFolderLeavesTheCipherUnusable) {
  Bytes serverBlob;
  const auto serverKey = ServerKey(serverBlob);
  unsetenv("ORRERY_KEY_DIR");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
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

// The checkout: ORRERY_SOURCE when the test runner sets it, else two folders up from this file.
std::string CheckoutFolder() {
  if (const char* source = std::getenv("ORRERY_SOURCE"); source != nullptr && *source != '\0') {
    return source;
  }
  std::string file = __FILE__;
  for (int level = 0; level < 2; ++level) file = file.substr(0, file.rfind('/'));
  return file;
}

// Vectors recorded from a real CryptoAPI provider, next to the checkout.
class CryptoApiVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = CheckoutFolder() + "/../shared/cryptoapi/vectors/";
    if (!std::ifstream(folder_ + "vectors.json")) {
      GTEST_SKIP() << "CryptoAPI vectors not found (expected at $ORRERY_SOURCE/../shared/cryptoapi/"
                      "vectors); these checks did not run";
    }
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
  setenv("ORRERY_KEY_DIR", ToUtf8(keys).c_str(), 1);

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
  unsetenv("ORRERY_KEY_DIR");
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
