#include "platform/crypto_provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "platform/text_encoding.h"
#include "support/hex_for_test.h"
#include "support/scratch_folder_for_test.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr char16_t kName[] = u"Tesk Key Container";
constexpr char kMagic[] = "ORRERY KEY CONTAINER 1\n";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned ModeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

Bytes PublicBlob(const CryptKey& key) {
  std::uint32_t size = 0;
  EXPECT_EQ(ExportRsaPublicKeyBlob(key, nullptr, size), kCryptOk);
  Bytes blob(size);
  EXPECT_EQ(ExportRsaPublicKeyBlob(key, blob.data(), size), kCryptOk);
  blob.resize(size);
  return blob;
}

Bytes SimpleBlob(const TransferKey& key, const CryptKey& exchange) {
  std::uint32_t size = 0;
  EXPECT_EQ(ExportTransferKeyBlob(key, &exchange, nullptr, size), kCryptOk);
  Bytes blob(size);
  EXPECT_EQ(ExportTransferKeyBlob(key, &exchange, blob.data(), size), kCryptOk);
  return blob;
}

// The PEM text of a key made by OpenSSL directly, for files the provider must refuse or accept.
std::string PemOf(EVP_PKEY* pkey, bool traditional, const EVP_CIPHER* cipher = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  char passphrase[] = "not-asked-for";
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(bio, pkey, cipher, cipher ? passphrase : nullptr,
                                  cipher ? static_cast<int>(std::strlen(passphrase)) : 0, nullptr,
                                  nullptr);
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string GeneratedPem(const char* type, std::size_t rsaBits, bool traditional = false,
                         const EVP_CIPHER* cipher = nullptr) {
  EVP_PKEY* pkey = nullptr;
  if (std::strcmp(type, "RSA") == 0) pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", rsaBits);
  else if (std::strcmp(type, "EC") == 0) pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  else pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  if (pkey == nullptr) return {};
  std::string text = PemOf(pkey, traditional, cipher);
  EVP_PKEY_free(pkey);
  return text;
}

// An RSA pair whose every part is well formed but whose public exponent is not the pair's own
// (3 instead of 65537): only a check of the parts against each other can refuse it.
std::string PemWithForeignExponent() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(1024));
  if (pkey == nullptr) return {};
  const char* names[] = {"n", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2",
                         "rsa-coefficient1"};
  BIGNUM* parts[7] = {};
  bool ok = true;
  for (int i = 0; i < 7; ++i) ok = ok && EVP_PKEY_get_bn_param(pkey, names[i], &parts[i]) == 1;
  EVP_PKEY_free(pkey);
  BIGNUM* exponent = BN_new();
  BN_set_word(exponent, 3);
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  ok = ok && OSSL_PARAM_BLD_push_BN(builder, "e", exponent) == 1;
  for (int i = 0; i < 7; ++i) ok = ok && OSSL_PARAM_BLD_push_BN(builder, names[i], parts[i]) == 1;
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(builder) : nullptr;
  EVP_PKEY* forged = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (params != nullptr && context != nullptr && EVP_PKEY_fromdata_init(context) == 1) {
    EVP_PKEY_fromdata(context, &forged, EVP_PKEY_KEYPAIR, params);
  }
  std::string text = forged != nullptr ? PemOf(forged, false, nullptr) : std::string();
  EVP_PKEY_free(forged);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  BN_free(exponent);
  for (BIGNUM* part : parts) BN_free(part);
  return text;
}

// Every test gets a private key folder through ORRERY_KEY_DIR.
class CryptoProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Ready());
    base_ = scratch_.RootUtf8();
    keys_ = base_ / "keys";
    setenv("ORRERY_KEY_DIR", keys_.c_str(), 1);
  }
  // Tests take permissions away; they come back so the scratch folder can be removed.
  void TearDown() override {
    unsetenv("ORRERY_KEY_DIR");
    std::error_code ignored;
    fs::permissions(base_, fs::perms::owner_all, ignored);
    if (fs::exists(keys_)) fs::permissions(keys_, fs::perms::owner_all, ignored);
  }

  fs::path KeyFile() const { return keys_ / "Tesk Key Container.key"; }

  // A container file with the given content in place.
  void PlaceKeyFile(const std::string& content) {
    fs::create_directories(keys_);
    WriteText(KeyFile(), content);
  }

  ScratchFolder scratch_;
  fs::path base_;
  fs::path keys_;
};

TEST_F(CryptoProviderTest, ContainerIsCreatedPrivatePersistsItsPairAndIsDeleted) {
  std::unique_ptr<KeyContainer> container;
  EXPECT_EQ(AcquireKeyContainer(kName, 0, container), kNteBadKeyset);
  EXPECT_EQ(container, nullptr);
  EXPECT_EQ(AcquireKeyContainer(kName, kCryptDeleteKeyset, container), kNteBadKeyset);

  ASSERT_EQ(AcquireKeyContainer(kName, kCryptNewKeyset, container), kCryptOk);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(ModeOf(keys_), 0700u);
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
  EXPECT_EQ(ReadText(KeyFile()), kMagic);
  EXPECT_EQ(ToUtf8(KeyContainerPath(kName)), KeyFile().string());

  std::unique_ptr<KeyContainer> second;
  EXPECT_EQ(AcquireKeyContainer(kName, kCryptNewKeyset, second), kNteExists);

  std::unique_ptr<CryptKey> key;
  EXPECT_EQ(GetExchangeKey(*container, key), kNteNoKey);
  ASSERT_EQ(GenerateExchangeKey(*container, key), kCryptOk);
  EXPECT_EQ(key->BitLength(), kExchangeKeyBits);
  EXPECT_TRUE(key->HasPrivatePart());
  const Bytes first = PublicBlob(*key);
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);

  // A second open (another process, in effect) reads the same pair back.
  ASSERT_EQ(AcquireKeyContainer(kName, 0, second), kCryptOk);
  std::unique_ptr<CryptKey> again;
  ASSERT_EQ(GetExchangeKey(*second, again), kCryptOk);
  EXPECT_EQ(PublicBlob(*again), first);

  // Only the key file is left behind, no temporary file.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(keys_)) {
    EXPECT_EQ(entry.path(), KeyFile());
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  EXPECT_EQ(AcquireKeyContainer(kName, kCryptDeleteKeyset, second), kCryptOk);
  EXPECT_EQ(second, nullptr);
  EXPECT_FALSE(fs::exists(KeyFile()));
  EXPECT_EQ(AcquireKeyContainer(kName, 0, second), kNteBadKeyset);
}

TEST_F(CryptoProviderTest, DamagedKeyFilesAreBadKeyState) {
  const std::string pair = GeneratedPem("RSA", 1024);
  const std::string corrupted = [&] {
    std::string text = pair;
    text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
    return text;
  }();
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"cut in the first line", std::string(kMagic).substr(0, 10)},
      {"garbage", "\x13\x37 not a key container at all \xff\xfe"},
      {"another format's key alone", pair},
      {"a truncated key", kMagic + pair.substr(0, pair.size() / 2)},
      {"a changed key byte", kMagic + corrupted},
      {"a public exponent that is not the pair's", kMagic + PemWithForeignExponent()},
      {"an elliptic-curve key", kMagic + GeneratedPem("EC", 0)},
      {"an X25519 key", kMagic + GeneratedPem("X25519", 0)},
      {"an encrypted key", kMagic + GeneratedPem("RSA", 1024, false, EVP_aes_128_cbc())},
      {"garbage after the first line", kMagic + std::string("-----BEGIN PRIVATE KEY-----\nzz\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlaceKeyFile(c.content);
    std::unique_ptr<KeyContainer> container;
    EXPECT_EQ(AcquireKeyContainer(kName, 0, container), kNteBadKeyState);
    EXPECT_EQ(container, nullptr);
  }

  // A well-formed file with a PKCS#1 pair is accepted: the reader takes both PEM forms.
  PlaceKeyFile(kMagic + GeneratedPem("RSA", 1024, true));
  std::unique_ptr<KeyContainer> container;
  ASSERT_EQ(AcquireKeyContainer(kName, 0, container), kCryptOk);
  std::unique_ptr<CryptKey> key;
  EXPECT_EQ(GetExchangeKey(*container, key), kCryptOk);
}

TEST_F(CryptoProviderTest, KeyFileThatIsNoRegularFileIsBadKeyStateAndMayResistDeletion) {
  fs::create_directories(KeyFile());
  std::unique_ptr<KeyContainer> container;
  EXPECT_EQ(AcquireKeyContainer(kName, 0, container), kNteBadKeyState);
  EXPECT_NE(AcquireKeyContainer(kName, kCryptDeleteKeyset, container), kCryptOk);
  fs::remove(KeyFile());

  // A pipe must not hang the open.
  ASSERT_EQ(mkfifo(KeyFile().c_str(), 0600), 0);
  EXPECT_EQ(AcquireKeyContainer(kName, 0, container), kNteBadKeyState);
  EXPECT_EQ(AcquireKeyContainer(kName, kCryptDeleteKeyset, container), kCryptOk);
}

TEST_F(CryptoProviderTest, ContainerThatCannotBeWritten) {
  // The key folder's parent is a regular file: nothing can be made below it.
  WriteText(base_ / "file", "x");
  setenv("ORRERY_KEY_DIR", (base_ / "file" / "keys").c_str(), 1);
  std::unique_ptr<KeyContainer> container;
  EXPECT_EQ(AcquireKeyContainer(kName, 0, container), kNteBadKeyset);
  EXPECT_EQ(AcquireKeyContainer(kName, kCryptNewKeyset, container), kNteFail);
  EXPECT_EQ(container, nullptr);

  if (geteuid() != 0) {
    // Permissions only stop someone other than the superuser.
    setenv("ORRERY_KEY_DIR", keys_.c_str(), 1);
    fs::create_directories(keys_);
    fs::permissions(keys_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(AcquireKeyContainer(kName, kCryptNewKeyset, container), kErrorAccessDenied);
  }
}

TEST_F(CryptoProviderTest, FailedStoreLeavesTheContainerWithoutPair) {
  std::unique_ptr<KeyContainer> container;
  ASSERT_EQ(AcquireKeyContainer(kName, kCryptNewKeyset, container), kCryptOk);
  // The folder vanishes under the open container and a file takes its place.
  fs::remove_all(keys_);
  WriteText(keys_, "x");
  std::unique_ptr<CryptKey> key;
  EXPECT_NE(GenerateExchangeKey(*container, key), kCryptOk);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(GetExchangeKey(*container, key), kNteNoKey);
}

TEST_F(CryptoProviderTest, NamesFlagsAndKeyFolderChoice) {
  std::unique_ptr<KeyContainer> container;
  for (const std::u16string& name :
       {std::u16string(), std::u16string(u".hidden"), std::u16string(u"a/b"),
        std::u16string(u"a\\b"),
        std::u16string(u"tab\there"), std::u16string(u"zero\0unit", 9), std::u16string(256, u'k'),
        std::u16string(1, static_cast<char16_t>(0xD800))}) {
    EXPECT_EQ(AcquireKeyContainer(name, kCryptNewKeyset, container), kNteBadKeysetParam);
    EXPECT_TRUE(KeyContainerPath(name).empty());
  }
  EXPECT_EQ(AcquireKeyContainer(kName, kCryptNewKeyset | kCryptDeleteKeyset, container),
            kNteBadFlags);
  EXPECT_FALSE(fs::exists(keys_));

  unsetenv("ORRERY_KEY_DIR");
  setenv("XDG_DATA_HOME", "/data/home", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(ToUtf8(KeyContainerPath(kName)), "/data/home/orrery/keys/Tesk Key Container.key");
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(ToUtf8(KeyContainerPath(kName)),
            "/home/someone/.local/share/orrery/keys/Tesk Key Container.key");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_TRUE(KeyContainerPath(kName).empty());
  EXPECT_EQ(AcquireKeyContainer(kName, 0, container), kNteFail);
}

TEST_F(CryptoProviderTest, PublicKeyBlobLayoutAndRoundTrip) {
  const fs::path file = base_ / "pair.pem";
  std::unique_ptr<CryptKey> pair;
  ASSERT_EQ(CreatePrivateKeyFile(FromUtf8(file.string()), pair), kCryptOk);
  const Bytes blob = PublicBlob(*pair);
  ASSERT_EQ(blob.size(), 20u + kExchangeKeyBits / 8);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 20),
            FromHex("0602000000a40000525341310008000001000100"));
  // Least-significant byte first: an RSA modulus is odd and fills its top byte.
  EXPECT_EQ(blob[20] & 1, 1);
  EXPECT_NE(blob.back(), 0);

  std::unique_ptr<CryptKey> imported;
  ASSERT_EQ(ImportRsaPublicKeyBlob(blob, imported), kCryptOk);
  EXPECT_FALSE(imported->HasPrivatePart());
  EXPECT_EQ(imported->BitLength(), kExchangeKeyBits);
  EXPECT_EQ(PublicBlob(*imported), blob);

  std::uint32_t small = 100;
  Bytes buffer(small);
  EXPECT_EQ(ExportRsaPublicKeyBlob(*pair, buffer.data(), small), kErrorMoreData);
  EXPECT_EQ(small, blob.size());
}

TEST_F(CryptoProviderTest, MalformedPublicKeyBlobsAreRefused) {
  std::unique_ptr<CryptKey> pair;
  ASSERT_EQ(CreatePrivateKeyFile(FromUtf8((base_ / "pair.pem").string()), pair), kCryptOk);
  const Bytes good = PublicBlob(*pair);
  const auto changed = [&](std::size_t offset, std::uint8_t value) {
    Bytes blob = good;
    blob[offset] = value;
    return blob;
  };
  const struct {
    const char* what;
    Bytes blob;
  } cases[] = {
      {"empty", {}},
      {"header only", Bytes(good.begin(), good.begin() + 20)},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte long", [&] { Bytes b = good; b.push_back(0); return b; }()},
      {"private blob type", changed(0, 0x07)},
      {"version 1", changed(1, 0x01)},
      {"reserved bits", changed(2, 0x01)},
      {"signature algorithm", changed(5, 0x24)},
      {"magic RSA2", changed(11, '2')},
      {"bit length not whole bytes", changed(12, 0x04)},
      {"bit length of another size", changed(13, 0x04)},
      {"even exponent", changed(16, 0x00)},
      {"exponent 1", [&] {
         Bytes b = good;
         b[16] = 1;
         b[17] = b[18] = b[19] = 0;
         return b;
       }()},
      {"modulus with an empty top byte", changed(good.size() - 1, 0x00)},
      {"even modulus", changed(20, static_cast<std::uint8_t>(good[20] & 0xFE))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CryptKey> key;
    EXPECT_EQ(ImportRsaPublicKeyBlob(c.blob, key), kNteBadData);
    EXPECT_EQ(key, nullptr);
  }
}

TEST_F(CryptoProviderTest, SimpleBlobWrapsTheKeyWithFreshPaddingAndUnwraps) {
  std::unique_ptr<CryptKey> pair;
  ASSERT_EQ(CreatePrivateKeyFile(FromUtf8((base_ / "pair.pem").string()), pair), kCryptOk);
  std::unique_ptr<CryptKey> peer;
  ASSERT_EQ(ImportRsaPublicKeyBlob(PublicBlob(*pair), peer), kCryptOk);

  std::unique_ptr<TransferKey> key;
  ASSERT_EQ(GenerateTransferKey(key), kCryptOk);
  const Bytes first = SimpleBlob(*key, *peer);
  const Bytes second = SimpleBlob(*key, *peer);
  ASSERT_EQ(first.size(), 12u + kExchangeKeyBits / 8);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 12), FromHex("010200000168000000a40000"));
  EXPECT_NE(first, second);

  Bytes raw;
  ASSERT_EQ(UnwrapTransferKeyBlob(*pair, first, raw), kCryptOk);
  ASSERT_EQ(raw.size(), 5u);
  Bytes rawAgain;
  ASSERT_EQ(UnwrapTransferKeyBlob(*pair, second, rawAgain), kCryptOk);
  EXPECT_EQ(raw, rawAgain);

  // The unwrapped key encrypts exactly as the generated one.
  std::unique_ptr<TransferKey> imported;
  ASSERT_EQ(ImportTransferKey(raw, imported), kCryptOk);
  Bytes sent(732, 0x5A);
  Bytes received = sent;
  ASSERT_EQ(EncryptTransfer(*key, true, sent.data(), 732), kCryptOk);
  ASSERT_EQ(EncryptTransfer(*imported, true, received.data(), 732), kCryptOk);
  EXPECT_EQ(sent, received);
  EXPECT_NE(sent, Bytes(732, 0x5A));

  // No wrapping key, a buffer too small, and a public key cannot unwrap.
  std::uint32_t size = 0;
  EXPECT_EQ(ExportTransferKeyBlob(*key, nullptr, nullptr, size), kNteNoKey);
  size = 12;
  Bytes small(size);
  EXPECT_EQ(ExportTransferKeyBlob(*key, peer.get(), small.data(), size), kErrorMoreData);
  EXPECT_EQ(size, first.size());
  EXPECT_EQ(UnwrapTransferKeyBlob(*peer, first, raw), kNteBadKey);
  EXPECT_TRUE(raw.empty());
}

TEST_F(CryptoProviderTest, MalformedSimpleBlobsAreRefused) {
  std::unique_ptr<CryptKey> pair;
  ASSERT_EQ(CreatePrivateKeyFile(FromUtf8((base_ / "pair.pem").string()), pair), kCryptOk);
  std::unique_ptr<TransferKey> key;
  ASSERT_EQ(GenerateTransferKey(key), kCryptOk);
  const Bytes good = SimpleBlob(*key, *pair);
  const auto changed = [&](std::size_t offset, std::uint8_t value) {
    Bytes blob = good;
    blob[offset] = value;
    return blob;
  };
  const struct {
    const char* what;
    Bytes blob;
  } cases[] = {
      {"empty", {}},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte long", [&] { Bytes b = good; b.push_back(0); return b; }()},
      {"public key blob type", changed(0, 0x06)},
      {"version 1", changed(1, 0x01)},
      {"another algorithm", changed(4, 0x02)},
      {"another wrapping algorithm", changed(9, 0x24)},
      {"the RSA block left big-endian", [&] {
         Bytes b = good;
         std::reverse(b.begin() + 12, b.end());
         return b;
       }()},
      {"a changed RSA block", changed(40, static_cast<std::uint8_t>(good[40] ^ 0x01))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes raw{1, 2, 3};
    EXPECT_EQ(UnwrapTransferKeyBlob(*pair, c.blob, raw), kNteBadData);
    EXPECT_TRUE(raw.empty());
  }
}

// RFC 6229: the key stream at a few offsets for keys of several lengths.
TEST(Rc4Test, KeyStreamMatchesPublishedVectors) {
  const struct {
    const char* key;
    const char* at0;
    const char* at240;
    const char* at4096;
  } cases[] = {
      {"01020304050607", "293f02d47f37c9b633f2af5285feb46b", "914f02531c9218810df60f67e338154c",
       "e74b0b9731227fd37c0ec08a47ddd8b8"},
      {"0102030405060708", "97ab8a1bf0afb96132f2f67258da15a8", "9636ebc9841926f4f7d1f362bddf6e18",
       "3fb46e2c8f0f068edce8cdcd7dfc5862"},
      {"0102030405060708090a", "ede3b04643e586cc907dc21851709902",
       "3cfd6cb58ee0fdde640176ad0000044d",
       "08b6be45124a43e2eb77953f84dc8553"},
      {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b97",
       "065902e4b620f6cc36c8589f66432f2b", "a36a4c301ae8ac13610ccbc12256cacc"},
      {"0102030405060708090a0b0c0d0e0f101112131415161718", "0595e57fe5f0bb3c706edac8a4b2db11",
       "b06b9b1e195d13d8f4a7995c4553ac05", "3cb0f3b5020a98b82af9fe154484a168"},
      {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
       "eaa6bd25880bf93d3f5d1e4ca2611d91", "114ae344ded71b35f2e60febad727fd8",
       "f3e4c0a2e02d1d01f7f0a74618af2b48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::unique_ptr<TransferKey> key;
    ASSERT_EQ(ImportTransferKey(FromHex(c.key), key), kCryptOk);
    // One call for the first part, then odd-sized pieces: the stream must run on across calls.
    Bytes stream(4112, 0);
    ASSERT_EQ(EncryptTransfer(*key, false, stream.data(), 100), kCryptOk);
    ASSERT_EQ(EncryptTransfer(*key, false, stream.data() + 100, 3001), kCryptOk);
    ASSERT_EQ(EncryptTransfer(*key, true, stream.data() + 3101, 1011), kCryptOk);
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 16), FromHex(c.at0));
    EXPECT_EQ(Bytes(stream.begin() + 240, stream.begin() + 256), FromHex(c.at240));
    EXPECT_EQ(Bytes(stream.begin() + 4096, stream.end()), FromHex(c.at4096));
  }
}

TEST(Rc4Test, FortyBitKeysGetElevenZeroSaltBytes) {
  std::unique_ptr<TransferKey> bare;
  std::unique_ptr<TransferKey> salted;
  ASSERT_EQ(ImportTransferKey(FromHex("0102030405"), bare), kCryptOk);
  ASSERT_EQ(ImportTransferKey(FromHex("0102030405 0000000000000000000000"), salted), kCryptOk);
  Bytes a(64, 0);
  Bytes b(64, 0);
  ASSERT_EQ(EncryptTransfer(*bare, true, a.data(), 64), kCryptOk);
  ASSERT_EQ(EncryptTransfer(*salted, true, b.data(), 64), kCryptOk);
  EXPECT_EQ(a, b);
  // Not RC4 over the five bytes alone (RFC 6229's 40-bit stream).
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), FromHex("b2396305f03dc027ccc3524a0a1118a8"));
}

TEST(Rc4Test, FinalCallRestartsTheKeyStream) {
  std::unique_ptr<TransferKey> key;
  ASSERT_EQ(GenerateTransferKey(key), kCryptOk);
  // The key stream itself: RC4 over zeros.
  Bytes stream(3 * 732, 0);
  ASSERT_EQ(EncryptTransfer(*key, true, stream.data(), static_cast<std::uint32_t>(stream.size())),
            kCryptOk);
  const auto part = [&](int index) {
    return Bytes(stream.begin() + index * 732, stream.begin() + (index + 1) * 732);
  };
  const struct {
    bool final;
    int expectedPart;
  } calls[] = {{true, 0}, {true, 0}, {false, 0}, {false, 1}, {true, 2}, {true, 0}};
  for (const auto& call : calls) {
    Bytes data(732, 0);
    ASSERT_EQ(EncryptTransfer(*key, call.final, data.data(), 732), kCryptOk);
    EXPECT_EQ(data, part(call.expectedPart));
  }
}

TEST(Rc4Test, BadKeysAndBuffers) {
  std::unique_ptr<TransferKey> key;
  EXPECT_EQ(ImportTransferKey({}, key), kNteBadKey);
  EXPECT_EQ(ImportTransferKey(Bytes(257, 1), key), kNteBadKey);
  EXPECT_EQ(key, nullptr);
  ASSERT_EQ(ImportTransferKey(Bytes(256, 1), key), kCryptOk);
  EXPECT_EQ(EncryptTransfer(*key, true, nullptr, 5), kNteBadData);
  EXPECT_EQ(EncryptTransfer(*key, true, nullptr, 0), kCryptOk);
}

// Each connection's worker uses its own transfer key, possibly at the same time as another's,
// under one shared exchange key; the first use of RC4 may happen on any of them.
TEST_F(CryptoProviderTest, DistinctTransferKeysOnDistinctThreads) {
  std::unique_ptr<CryptKey> pair;
  ASSERT_EQ(CreatePrivateKeyFile(FromUtf8((base_ / "pair.pem").string()), pair), kCryptOk);
  constexpr int kThreads = 4;
  bool agreed[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      bool all = true;
      for (int round = 0; round < 20 && all; ++round) {
        std::unique_ptr<TransferKey> key;
        std::uint32_t size = 0;
        all = GenerateTransferKey(key) == kCryptOk &&
              ExportTransferKeyBlob(*key, pair.get(), nullptr, size) == kCryptOk;
        if (!all) break;
        Bytes blob(size);
        Bytes raw;
        std::unique_ptr<TransferKey> peer;
        Bytes sent(732, static_cast<std::uint8_t>(t));
        Bytes received = sent;
        all = ExportTransferKeyBlob(*key, pair.get(), blob.data(), size) == kCryptOk &&
              UnwrapTransferKeyBlob(*pair, blob, raw) == kCryptOk &&
              ImportTransferKey(raw, peer) == kCryptOk &&
              EncryptTransfer(*key, true, sent.data(), 732) == kCryptOk &&
              EncryptTransfer(*peer, true, received.data(), 732) == kCryptOk && sent == received;
      }
      agreed[t] = all;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const bool each : agreed) EXPECT_TRUE(each);
}

TEST_F(CryptoProviderTest, PrivateKeyFiles) {
  const fs::path file = base_ / "server.pem";
  const std::u16string path = FromUtf8(file.string());
  std::unique_ptr<CryptKey> made;
  ASSERT_EQ(CreatePrivateKeyFile(path, made), kCryptOk);
  EXPECT_EQ(ModeOf(file), 0600u);
  const std::string text = ReadText(file);
  EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  std::unique_ptr<CryptKey> again;
  EXPECT_EQ(CreatePrivateKeyFile(path, again), kNteExists);
  EXPECT_EQ(ReadText(file), text);

  std::unique_ptr<CryptKey> loaded;
  ASSERT_EQ(LoadPrivateKeyFile(path, loaded), kCryptOk);
  EXPECT_TRUE(loaded->HasPrivatePart());
  EXPECT_EQ(PublicBlob(*loaded), PublicBlob(*made));

  EXPECT_EQ(LoadPrivateKeyFile(FromUtf8((base_ / "missing.pem").string()), loaded), kNteBadKeyset);
  EXPECT_EQ(loaded, nullptr);
  EXPECT_EQ(CreatePrivateKeyFile(FromUtf8((base_ / "no" / "folder.pem").string()), loaded),
            kNteBadKeyset);
  for (const std::uint32_t bits : {0u, 384u, 504u, 1020u, 16392u}) {
    EXPECT_EQ(CreatePrivateKeyFile(FromUtf8((base_ / "odd.pem").string()), loaded, bits), kNteBadFlags) << bits;
    EXPECT_FALSE(fs::exists(base_ / "odd.pem")) << bits;
  }
  ASSERT_EQ(CreatePrivateKeyFile(FromUtf8((base_ / "short.pem").string()), loaded, 520), kCryptOk);
  EXPECT_EQ(loaded->BitLength(), 520u);
  WriteText(base_ / "ec.pem", GeneratedPem("EC", 0));
  EXPECT_EQ(LoadPrivateKeyFile(FromUtf8((base_ / "ec.pem").string()), loaded), kNteBadKeyState);
  WriteText(base_ / "cut.pem", text.substr(0, text.size() / 2));
  EXPECT_EQ(LoadPrivateKeyFile(FromUtf8((base_ / "cut.pem").string()), loaded), kNteBadKeyState);
  WriteText(base_ / "pkcs1.pem", GeneratedPem("RSA", 1024, true));
  EXPECT_EQ(LoadPrivateKeyFile(FromUtf8((base_ / "pkcs1.pem").string()), loaded), kCryptOk);

  EXPECT_EQ(JoinKeyPath(u"/srv/keys", u"a.pem"), u"/srv/keys/a.pem");
  EXPECT_EQ(JoinKeyPath(u"/srv/keys/", u"a.pem"), u"/srv/keys/a.pem");
}

}  // namespace
}  // namespace platform
