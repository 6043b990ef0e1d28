#include "platform/crypto_provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/hex_for_test.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Not the launcher's own container, so that a run on a developer's machine leaves that alone.
constexpr char16_t kTestContainer[] = u"Orrery Test Key Container";

// RC4 written out here, as the reference that neither provider supplies.
Bytes ReferenceRc4(const Bytes& key, const Bytes& data) {
  std::uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[static_cast<std::size_t>(i) % key.size()]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  Bytes out(data.size());
  for (std::size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = data[n] ^ s[(s[i] + s[j]) & 0xFF];
  }
  return out;
}

Bytes Salted(Bytes key) {
  key.resize(16, 0);
  return key;
}

Bytes Plaintext(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

Bytes Encrypted(TransferKey& key, Bytes data, bool final) {
  EXPECT_EQ(EncryptTransfer(key, final, data.data(), static_cast<std::uint32_t>(data.size())), kCryptOk);
  return data;
}

Bytes PublicBlob(const CryptKey& key) {
  std::uint32_t size = 0;
  EXPECT_EQ(ExportRsaPublicKeyBlob(key, nullptr, size), kCryptOk);
  Bytes blob(size);
  EXPECT_EQ(ExportRsaPublicKeyBlob(key, blob.data(), size), kCryptOk);
  blob.resize(size);
  return blob;
}

Bytes SimpleBlob(const TransferKey& key, const CryptKey& exchangeKey) {
  std::uint32_t size = 0;
  EXPECT_EQ(ExportTransferKeyBlob(key, &exchangeKey, nullptr, size), kCryptOk);
  Bytes blob(size);
  EXPECT_EQ(ExportTransferKeyBlob(key, &exchangeKey, blob.data(), size), kCryptOk);
  blob.resize(size);
  return blob;
}

TEST(Win32KeyContainer, IsMadeOnceAndKeepsItsPairAcrossOpens) {
  std::unique_ptr<KeyContainer> container;
  AcquireKeyContainer(kTestContainer, kCryptDeleteKeyset, container);
  EXPECT_EQ(container, nullptr);

  EXPECT_EQ(AcquireKeyContainer(kTestContainer, 0, container), kNteBadKeyset);
  ASSERT_EQ(AcquireKeyContainer(kTestContainer, kCryptNewKeyset, container), kCryptOk);
  std::unique_ptr<CryptKey> pair;
  EXPECT_EQ(GetExchangeKey(*container, pair), kNteNoKey);
  ASSERT_EQ(GenerateExchangeKey(*container, pair), kCryptOk);
  EXPECT_TRUE(pair->HasPrivatePart());
  // The Base provider's default: a 512-bit pair with the exponent 65537.
  EXPECT_EQ(pair->BitLength(), 512u);
  const Bytes first = PublicBlob(*pair);
  ASSERT_EQ(first.size(), 84u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 20),
            FromHex("0602000000a40000525341310002000001000100"));
  std::uint32_t small = 10;
  Bytes tooSmall(small);
  EXPECT_EQ(ExportRsaPublicKeyBlob(*pair, tooSmall.data(), small), kErrorMoreData);
  EXPECT_EQ(small, 84u);
  // The key outlives the container object it came from; the pair is written when both are gone.
  container.reset();
  EXPECT_EQ(PublicBlob(*pair), first);
  pair.reset();

  ASSERT_EQ(AcquireKeyContainer(kTestContainer, 0, container), kCryptOk);
  ASSERT_EQ(GetExchangeKey(*container, pair), kCryptOk);
  EXPECT_EQ(PublicBlob(*pair), first);
  std::unique_ptr<KeyContainer> again;
  EXPECT_EQ(AcquireKeyContainer(kTestContainer, kCryptNewKeyset, again), kNteExists);
  pair.reset();
  container.reset();

  EXPECT_EQ(AcquireKeyContainer(kTestContainer, kCryptDeleteKeyset, container), kCryptOk);
  EXPECT_EQ(AcquireKeyContainer(kTestContainer, 0, container), kNteBadKeyset);
  EXPECT_EQ(AcquireKeyContainer(kTestContainer, 0x40, container), kNteBadFlags);
  EXPECT_EQ(AcquireKeyContainer(u"", 0, container), kNteBadKeysetParam);
}

// The checkout: ORRERY_SOURCE as the test runner sets it.
std::string CheckoutFolder() {
  const char* source = std::getenv("ORRERY_SOURCE");
  return source != nullptr ? source : ".";
}

// Vectors recorded from the Base provider (the cipher's tests check them on both editions; these
// are the backend's own cases).
class Win32CryptoVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = CheckoutFolder() + "/testdata/cryptoapi/";
    ASSERT_TRUE(std::ifstream(folder_ + "vectors.json")) << "CryptoAPI vectors not found in " << folder_;
    const std::string pem = folder_ + "keypair/peer_exchange.private.pkcs8.pem";
    ASSERT_EQ(LoadPrivateKeyFile(std::u16string(pem.begin(), pem.end()), peer_), kCryptOk);
    ASSERT_EQ(ImportRsaPublicKeyBlob(Read("keypair/peer_exchange.publickeyblob"), peerPublic_),
              kCryptOk);
  }

  Bytes Read(const std::string& name) const {
    std::ifstream in(folder_ + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string folder_;
  std::unique_ptr<CryptKey> peer_;
  std::unique_ptr<CryptKey> peerPublic_;
};

TEST_F(Win32CryptoVectors, BlobsTheProviderRefusesAreRefused) {
  for (const char* name :
       {"import_checks/neg_big_endian.simpleblob", "import_checks/rc4_128bit.simpleblob"}) {
    SCOPED_TRACE(name);
    Bytes raw{1};
    EXPECT_NE(UnwrapTransferKeyBlob(*peer_, Read(name), raw), kCryptOk);
    EXPECT_TRUE(raw.empty());
  }
  Bytes raw;
  const Bytes good = Read("python_simpleblobs/py_raw.simpleblob");
  EXPECT_EQ(UnwrapTransferKeyBlob(*peerPublic_, good, raw), kNteBadKey);
  EXPECT_EQ(UnwrapTransferKeyBlob(*peer_, Bytes(good.begin(), good.end() - 1), raw), kNteBadData);
  std::unique_ptr<CryptKey> key;
  Bytes publicBlob = Read("keypair/peer_exchange.publickeyblob");
  publicBlob[8] = 'X';
  EXPECT_EQ(ImportRsaPublicKeyBlob(publicBlob, key), kNteBadData);
  EXPECT_EQ(key, nullptr);
}

TEST_F(Win32CryptoVectors, OurTransferKeyIsSaltedWithZerosAsThePeerImportsIt) {
  std::unique_ptr<TransferKey> key;
  ASSERT_EQ(GenerateTransferKey(key), kCryptOk);
  const Bytes blob = SimpleBlob(*key, *peerPublic_);
  ASSERT_EQ(blob.size(), 76u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12), FromHex("010200000168000000a40000"));
  Bytes raw;
  ASSERT_EQ(UnwrapTransferKeyBlob(*peer_, blob, raw), kCryptOk);
  ASSERT_EQ(raw.size(), 5u);
  // Fresh padding every time, the same key inside.
  const Bytes second = SimpleBlob(*key, *peerPublic_);
  EXPECT_NE(second, blob);
  Bytes rawAgain;
  ASSERT_EQ(UnwrapTransferKeyBlob(*peer_, second, rawAgain), kCryptOk);
  EXPECT_EQ(rawAgain, raw);

  const Bytes expected = ReferenceRc4(Salted(raw), Plaintext(732));
  EXPECT_EQ(Encrypted(*key, Plaintext(732), true), expected);
  EXPECT_EQ(Encrypted(*key, Plaintext(732), true), expected);  // final starts the stream again

  std::unique_ptr<CryptKey> noKey;
  std::uint32_t size = 0;
  EXPECT_EQ(ExportTransferKeyBlob(*key, noKey.get(), nullptr, size), kNteNoKey);
}

TEST(Win32TransferKey, WithoutFinalTheKeyStreamCarriesOn) {
  const Bytes raw = FromHex("cc4262e759");
  std::unique_ptr<TransferKey> key;
  ASSERT_EQ(ImportTransferKey(raw, key), kCryptOk);
  const Bytes plain = Plaintext(300);
  const Bytes whole = ReferenceRc4(Salted(raw), plain);
  const Bytes first = Encrypted(*key, Bytes(plain.begin(), plain.begin() + 100), false);
  const Bytes rest = Encrypted(*key, Bytes(plain.begin() + 100, plain.end()), true);
  EXPECT_EQ(first, Bytes(whole.begin(), whole.begin() + 100));
  EXPECT_EQ(rest, Bytes(whole.begin() + 100, whole.end()));
  EXPECT_EQ(Encrypted(*key, plain, true), whole);
  EXPECT_EQ(EncryptTransfer(*key, true, nullptr, 1), kNteBadData);
}

// A public key whose modulus has the given number of bits (any odd number serves for the import).
Bytes PublicKeyBlobOfBits(std::uint32_t bits) {
  Bytes blob = FromHex("0602000000a400005253413100000000" "01000100");
  blob[12] = static_cast<std::uint8_t>(bits & 0xFF);
  blob[13] = static_cast<std::uint8_t>(bits >> 8);
  blob.resize(20 + bits / 8, 0xA5);
  blob[20] = 0xA7;
  return blob;
}

TEST(Win32ExchangeKey, TheBaseProviderTakesPublicKeysUpTo1024Bits) {
  const struct {
    std::uint32_t bits;
    std::uint32_t result;
  } cases[] = {{512, kCryptOk}, {1024, kCryptOk}, {2048, kNteBadData}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    std::unique_ptr<CryptKey> key;
    EXPECT_EQ(ImportRsaPublicKeyBlob(PublicKeyBlobOfBits(c.bits), key), c.result);
    if (c.result == kCryptOk) {
      EXPECT_EQ(key->BitLength(), c.bits);
    }
  }
}

TEST(Win32KeyFiles, AServerKeyFileIsWrittenOnceAndReadsBackAsTheSamePair) {
  const std::u16string path = TemporaryFolder() + u"\\orrery-test-server-key.pem";
  RemoveFile(path);
  std::unique_ptr<CryptKey> made;
  // Longer than the Base provider makes, or no length at all: nothing is written.
  EXPECT_NE(CreatePrivateKeyFile(path, made, 2048), kCryptOk);
  EXPECT_EQ(CreatePrivateKeyFile(path, made, 100), kNteBadFlags);
  EXPECT_EQ(made, nullptr);
  ASSERT_EQ(CreatePrivateKeyFile(path, made, 1024), kCryptOk);
  EXPECT_EQ(made->BitLength(), 1024u);
  EXPECT_TRUE(made->HasPrivatePart());
  std::unique_ptr<CryptKey> again;
  EXPECT_EQ(CreatePrivateKeyFile(path, again, 1024), kNteExists);
  std::unique_ptr<CryptKey> loaded;
  ASSERT_EQ(LoadPrivateKeyFile(path, loaded), kCryptOk);
  RemoveFile(path);
  EXPECT_EQ(PublicBlob(*loaded), PublicBlob(*made));
  // The loaded pair opens what was wrapped under the made one's public part.
  std::unique_ptr<CryptKey> publicPart;
  ASSERT_EQ(ImportRsaPublicKeyBlob(PublicBlob(*made), publicPart), kCryptOk);
  std::unique_ptr<TransferKey> key;
  ASSERT_EQ(GenerateTransferKey(key), kCryptOk);
  const Bytes blob = SimpleBlob(*key, *publicPart);
  EXPECT_EQ(blob.size(), 12u + 128u);
  Bytes raw;
  ASSERT_EQ(UnwrapTransferKeyBlob(*loaded, blob, raw), kCryptOk);
  EXPECT_EQ(Encrypted(*key, Plaintext(64), true), ReferenceRc4(Salted(raw), Plaintext(64)));
}

TEST(Win32KeyFiles, MissingAndForeignFilesAreRefused) {
  std::unique_ptr<CryptKey> key;
  EXPECT_EQ(LoadPrivateKeyFile(u"Z:\\nonexistent\\key.pem", key), kNteBadKeyset);
  const std::string source = CheckoutFolder() + "/testdata/cryptoapi/vectors.json";
  EXPECT_EQ(LoadPrivateKeyFile(std::u16string(source.begin(), source.end()), key), kNteBadKeyState);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(JoinKeyPath(u"C:\\keys", u"a.pem"), u"C:\\keys\\a.pem");
}

}  // namespace
}  // namespace platform
