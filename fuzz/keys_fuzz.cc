// The key files and key formats that reach the launcher and the server from outside: the key
// container file, the server's private key file, the PUBLICKEYBLOB, the publisher key (its bytes
// its hex spelling and the machine store's value), and the publisher's DER signature file with the
// check over a library.
//
// Checked: a container or key file that opens holds a pair whose halves belong together (a
// transfer key wrapped under its public key unwraps to the same bytes), and the container and the
// key file readers agree on the same PEM text; an imported PUBLICKEYBLOB exports to the very same
// bytes; a DER signature is read exactly when it is the one minimal encoding of a pair in range
// (so it reads back byte for byte); a publisher key is taken exactly when it lies on the curve, as
// an independent computation says; and a signature the test signs verifies, also with s replaced
// by n - s, while one changed byte of the library or the file refuses it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "fuzz/fuzz_support.h"
#include "launcher/startup_settings.h"
#include "platform/crypto_provider.h"
#include "platform/signature.h"
#include "support/registry_store.h"
#include "support/transfer_cipher.h"
#include "support/utf16.h"

namespace {

using fuzz_support::Input;
namespace fs = std::filesystem;

struct World {
  fs::path root;
  fs::path keys;
  EVP_PKEY* publisher = nullptr;  // a P-256 pair that signs test libraries
  std::vector<std::uint8_t> publisherKey;  // its 65-byte public point

  World() {
    root = fuzz_support::MakeScratchFolder("keys");
    keys = root / "keys";
    fs::create_directories(keys);
    fs::create_directories(root / "registry");
    setenv("ORRERY_KEY_DIR", keys.c_str(), 1);
    setenv("ORRERY_REGISTRY_DIR", (root / "registry").c_str(), 1);
    SetRegBasePath(RegRootMachine, kRegistryBasePath);
    publisher = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (publisher == nullptr) std::abort();
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(publisher, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length);
    publisherKey.resize(length);
    if (EVP_PKEY_get_octet_string_param(publisher, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, publisherKey.data(), length,
                                        &length) != 1 ||
        length != platform::kP256PublicKeyBytes) {
      std::abort();
    }
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

void WriteFile(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A pair's halves belong together: a transfer key wrapped under the public half unwraps with the
// pair to the same bytes.
void CheckPair(const platform::CryptKey& pair) {
  FUZZ_CHECK(pair.HasPrivatePart());
  std::vector<std::uint8_t> blob;
  FUZZ_CHECK(ExportPublicKeyBlob(pair, blob) == 1);
  const std::unique_ptr<platform::CryptKey> publicHalf = ImportPublicKeyBlob(blob);
  FUZZ_CHECK(publicHalf != nullptr && !publicHalf->HasPrivatePart());
  const std::uint8_t raw[5] = {1, 2, 3, 4, 5};
  std::unique_ptr<platform::TransferKey> transfer;
  FUZZ_CHECK(platform::ImportTransferKey(raw, transfer) == platform::kCryptOk);
  std::uint32_t length = 0;
  FUZZ_CHECK(platform::ExportTransferKeyBlob(*transfer, publicHalf.get(), nullptr, length) == platform::kCryptOk);
  std::vector<std::uint8_t> wrapped(length);
  FUZZ_CHECK(platform::ExportTransferKeyBlob(*transfer, publicHalf.get(), wrapped.data(), length) ==
             platform::kCryptOk);
  std::vector<std::uint8_t> unwrapped;
  FUZZ_CHECK(UnwrapSimpleBlob(pair, wrapped, unwrapped) == 1);
  FUZZ_CHECK(unwrapped == std::vector<std::uint8_t>(raw, raw + 5));
}

void CheckKeyFiles(std::string_view bytes) {
  const World& world = TheWorld();
  const std::string_view magic = "ORRERY KEY CONTAINER 1\n";
  WriteFile(world.keys / "Tesk Key Container.key", bytes);
  std::unique_ptr<platform::KeyContainer> container;
  const std::uint32_t opened = platform::AcquireKeyContainer(kKeyContainerName, 0, container);
  FUZZ_CHECK(opened == platform::kCryptOk || opened == platform::kNteBadKeyState);
  FUZZ_CHECK((opened == platform::kCryptOk) == (container != nullptr));
  const bool hasMagic = bytes.substr(0, magic.size()) == magic;
  if (!hasMagic) FUZZ_CHECK(opened == platform::kNteBadKeyState);
  std::unique_ptr<platform::CryptKey> pair;
  if (container != nullptr && platform::GetExchangeKey(*container, pair) == platform::kCryptOk) CheckPair(*pair);

  // The same text less the container line, as the server's key file.
  if (!hasMagic || bytes.size() == magic.size()) return;
  WriteFile(world.root / "server.pem", bytes.substr(magic.size()));
  std::unique_ptr<platform::CryptKey> serverKey;
  const std::u16string serverKeyPath = FromUtf8((world.root / "server.pem").string());
  const std::uint32_t loaded = platform::LoadPrivateKeyFile(serverKeyPath, serverKey);
  FUZZ_CHECK((loaded == platform::kCryptOk) == (pair != nullptr));
  if (serverKey != nullptr) CheckPair(*serverKey);
}

void CheckPublicKeyBlob(std::string_view bytes) {
  std::unique_ptr<platform::CryptKey> key;
  const std::uint32_t imported = platform::ImportRsaPublicKeyBlob(Bytes(bytes), key);
  FUZZ_CHECK((imported == platform::kCryptOk) == (ImportPublicKeyBlob(Bytes(bytes)) != nullptr));
  if (imported != platform::kCryptOk) return;
  std::vector<std::uint8_t> exported;
  FUZZ_CHECK(ExportPublicKeyBlob(*key, exported) == 1);
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(exported.data()), exported.size()) == bytes);
}

// The one minimal DER encoding of the pair.
std::string EncodeDer(const platform::P256RawSignature& raw) {
  std::string body;
  for (int half = 0; half < 2; ++half) {
    std::size_t start = 0;
    while (start < 31 && raw[half * 32 + start] == 0) ++start;
    std::string content(reinterpret_cast<const char*>(raw.data()) + half * 32 + start, 32 - start);
    if (static_cast<unsigned char>(content[0]) >= 0x80) content.insert(content.begin(), '\0');
    body += '\x02';
    body += static_cast<char>(content.size());
    body += content;
  }
  return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

void CheckDerSignature(std::string_view bytes) {
  platform::P256RawSignature raw{};
  raw.fill(0xA5);
  const bool read = platform::DecodeDerSignature(Bytes(bytes), raw);
  if (read) {
    FUZZ_CHECK(platform::IsP256ScalarPairInRange(raw));
    FUZZ_CHECK(EncodeDer(raw) == bytes);
  } else {
    for (const std::uint8_t b : raw) FUZZ_CHECK(b == 0);
  }
}

// Y^2 = X^3 - 3X + b modulo p, X and Y below p, computed here on its own.
bool OnCurve(std::span<const std::uint8_t> key) {
  if (key.size() != 65 || key[0] != 0x04) return false;
  BN_CTX* context = BN_CTX_new();
  BIGNUM* p = nullptr;
  BIGNUM* b = nullptr;
  BN_hex2bn(&p, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  BN_hex2bn(&b, "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B");
  BIGNUM* x = BN_bin2bn(key.data() + 1, 32, nullptr);
  BIGNUM* y = BN_bin2bn(key.data() + 33, 32, nullptr);
  BIGNUM* left = BN_new();
  BIGNUM* right = BN_new();
  BIGNUM* term = BN_new();
  BIGNUM* three = BN_new();
  BN_set_word(three, 3);
  bool on = BN_cmp(x, p) < 0 && BN_cmp(y, p) < 0;
  if (on) {
    BN_mod_sqr(left, y, p, context);
    BN_mod_sqr(right, x, p, context);
    BN_mod_mul(right, right, x, p, context);
    BN_mod_mul(term, three, x, p, context);
    BN_mod_sub(right, right, term, p, context);
    BN_mod_add(right, right, b, p, context);
    on = BN_cmp(left, right) == 0;
  }
  for (BIGNUM* n : {p, b, x, y, left, right, term, three}) BN_free(n);
  BN_CTX_free(context);
  return on;
}

std::string Hex(std::span<const std::uint8_t> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

void CheckPublisherKey(Input& in) {
  const bool fromValid = in.Bit();
  std::string bytes;
  if (fromValid) {
    // The test's own key with a few bytes changed, so that points near the curve are tried too.
    const auto& key = TheWorld().publisherKey;
    bytes.assign(key.begin(), key.end());
    for (int changes = in.Byte() % 3; changes > 0; --changes) {
      const std::uint8_t at = in.Byte();
      bytes[at % bytes.size()] = static_cast<char>(in.Byte());
    }
  } else {
    bytes = std::string(in.Rest());
  }
  const bool accepted = platform::IsP256PublicKey(Bytes(bytes));
  FUZZ_CHECK(accepted == OnCurve(Bytes(bytes)));
  const std::optional<PublisherKey> parsed = ParsePublisherKeyHex(Hex(Bytes(bytes), bytes.size() % 2 == 0));
  FUZZ_CHECK(parsed.has_value() == accepted);
  if (parsed) FUZZ_CHECK(std::string(parsed->begin(), parsed->end()) == bytes);
  // As the machine store's value: taken exactly when it is one accepted key of 65 bytes.
  WriteRegBinary(RegRootMachine, u"", u"PublisherKey", bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  const std::optional<PublisherKey> stored = LoadPublisherKey();
  FUZZ_CHECK(stored.has_value() == accepted);
  if (stored) FUZZ_CHECK(std::string(stored->begin(), stored->end()) == bytes);
  // As text: taken exactly when it spells an accepted key.
  const std::string_view text = std::string_view(bytes);
  std::vector<std::uint8_t> decoded;
  const bool spelled = text.size() == 130 && platform::ParseHexPairs(text, decoded);
  FUZZ_CHECK(ParsePublisherKeyHex(text).has_value() == (spelled && platform::IsP256PublicKey(decoded)));
}

std::string Sign(std::string_view message) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = platform::kP256MaxDerSignatureBytes;
  std::string signature(length, '\0');
  const bool made = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, TheWorld().publisher) == 1 &&
                       EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                      reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!made) std::abort();
  signature.resize(length);
  return signature;
}

// The same signature with s replaced by n - s.
std::string Mirrored(const std::string& der) {
  platform::P256RawSignature raw{};
  FUZZ_CHECK(platform::DecodeDerSignature(Bytes(der), raw));
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  BN_sub(s, n, s);
  BN_bn2binpad(s, raw.data() + 32, 32);
  BN_free(n);
  BN_free(s);
  return EncodeDer(raw);
}

SignatureCheck CheckFiles(std::string_view library, std::string_view signature) {
  const World& world = TheWorld();
  WriteFile(world.root / "Brindle.dll", library);
  WriteFile(world.root / "Brindle.sig", signature);
  const std::u16string libraryPath = FromUtf8((world.root / "Brindle.dll").string());
  const std::u16string signaturePath = FromUtf8((world.root / "Brindle.sig").string());
  PublisherKey key{};
  std::copy(world.publisherKey.begin(), world.publisherKey.end(), key.begin());
  return CheckLibrarySignature(libraryPath.c_str(), signaturePath.c_str(), key);
}

void CheckSignatureFile(Input& in) {
  const bool signedHere = in.Bit();
  if (!signedHere) {
    // Any signature file over any library: it may only verify when it decodes.
    const std::string signature(in.Piece());
    const std::string library(in.Rest());
    platform::P256RawSignature raw{};
    const bool decodes = platform::DecodeDerSignature(Bytes(signature), raw);
    const SignatureCheck check = CheckFiles(library, signature);
    FUZZ_CHECK(check == SignatureCheck::Verified || check == SignatureCheck::BadSignature);
    if (!decodes) FUZZ_CHECK(check == SignatureCheck::BadSignature);
    return;
  }
  const std::uint8_t change = in.Byte();
  std::string library(in.Rest());
  const std::string signature = Sign(library);
  FUZZ_CHECK(CheckFiles(library, signature) == SignatureCheck::Verified);
  FUZZ_CHECK(CheckFiles(library, Mirrored(signature)) == SignatureCheck::Verified);
  if (!library.empty()) {
    std::string changed = library;
    changed[change % changed.size()] = static_cast<char>(changed[change % changed.size()] ^ 0x01);
    FUZZ_CHECK(CheckFiles(changed, signature) == SignatureCheck::BadSignature);
  }
  std::string damaged = signature;
  damaged[change % damaged.size()] = static_cast<char>(damaged[change % damaged.size()] ^ 0x40);
  FUZZ_CHECK(CheckFiles(library, damaged) == SignatureCheck::BadSignature);
  FUZZ_CHECK(CheckFiles(library, signature + '\0') == SignatureCheck::BadSignature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TheWorld();
  Input in(data, size);
  switch (in.Byte() % 5) {
    case 0: CheckKeyFiles(in.Rest()); break;
    case 1: CheckPublicKeyBlob(in.Rest()); break;
    case 2: CheckDerSignature(in.Rest()); break;
    case 3: CheckPublisherKey(in); break;
    default: CheckSignatureFile(in); break;
  }
  return 0;
}
