// The crypto provider over advapi32 CryptoAPI with the Base provider; the container is the
// system's own per-user key container.
#include "platform/crypto_provider.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>

namespace platform {

namespace {

// A reference to a provider context: each holder takes one of its own, so a key outlives the
// container object it came from without dangling.
class ContextRef {
 public:
  ContextRef() = default;
  ContextRef(const ContextRef&) = delete;
  ContextRef& operator=(const ContextRef&) = delete;
  ~ContextRef() {
    if (handle_ != 0) ::CryptReleaseContext(handle_, 0);
  }
  HCRYPTPROV Get() const { return handle_; }
  // Takes over a reference that the caller acquired; the holder must be empty.
  void Adopt(HCRYPTPROV handle) { handle_ = handle; }
  // Another reference to the same context.
  bool ShareFrom(HCRYPTPROV handle) {
    if (!::CryptContextAddRef(handle, nullptr, 0)) return false;
    handle_ = handle;
    return true;
  }

 private:
  HCRYPTPROV handle_ = 0;
};

class KeyRef {
 public:
  KeyRef() = default;
  KeyRef(const KeyRef&) = delete;
  KeyRef& operator=(const KeyRef&) = delete;
  ~KeyRef() {
    if (handle_ != 0) ::CryptDestroyKey(handle_);
  }
  HCRYPTKEY Get() const { return handle_; }
  HCRYPTKEY* Out() { return &handle_; }

 private:
  HCRYPTKEY handle_ = 0;
};

}  // namespace

struct CryptKey::State {
  ContextRef context;  // declared first, so the key goes before its context
  KeyRef key;
  std::uint32_t bits = 0;
  bool hasPrivate = false;
};

struct TransferKey::State {
  ContextRef context;
  KeyRef key;
};

struct KeyContainer::State {
  ContextRef context;
};

CryptKey::CryptKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
CryptKey::~CryptKey() = default;
std::uint32_t CryptKey::BitLength() const { return state_->bits; }
bool CryptKey::HasPrivatePart() const { return state_->hasPrivate; }

TransferKey::TransferKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
TransferKey::~TransferKey() = default;

KeyContainer::KeyContainer(std::unique_ptr<State> state) : state_(std::move(state)) {}
KeyContainer::~KeyContainer() = default;

namespace {

constexpr std::size_t kRc4SaltedKeyBytes = 5;  // a 40-bit key, which gets 11 zero salt bytes
constexpr DWORD kRc4SaltBytes = 11;
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
constexpr std::size_t kMaxContainerNameUnits = 255;

std::uint32_t LastResult() {
  const DWORD error = ::GetLastError();
  return error != 0 ? static_cast<std::uint32_t>(error) : kNteFail;
}

std::uint32_t ReadLe32(const std::uint8_t* bytes) {
  return bytes[0] | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

bool IsBlobHeader(const std::uint8_t* bytes, std::uint8_t type, ALG_ID algorithm) {
  return bytes[0] == type && bytes[1] == CUR_BLOB_VERSION && bytes[2] == 0 && bytes[3] == 0 &&
         ReadLe32(bytes + 4) == algorithm;
}

std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// A context of the Base provider without a container, for keys that live only in memory.
bool OpenEphemeralContext(ContextRef& context) {
  HCRYPTPROV handle = 0;
  if (!::CryptAcquireContextW(&handle, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    return false;
  }
  context.Adopt(handle);
  return true;
}

std::uint32_t KeyBits(HCRYPTKEY key, std::uint32_t& bits) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (!::CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&value), &size, 0)) return LastResult();
  bits = value;
  return kCryptOk;
}

// Wraps an RSA key handle (of a container or an ephemeral context) into a CryptKey.
std::uint32_t MakeRsaKey(std::unique_ptr<CryptKey::State> state, bool hasPrivate,
                         std::unique_ptr<CryptKey>& key) {
  const std::uint32_t result = KeyBits(state->key.Get(), state->bits);
  if (result != kCryptOk) return result;
  state->hasPrivate = hasPrivate;
  key = std::make_unique<CryptKey>(std::move(state));
  return kCryptOk;
}

// CryptExportKey with CryptoAPI's size rules, which the interface keeps.
std::uint32_t Export(HCRYPTKEY key, HCRYPTKEY wrapping, DWORD type, std::uint8_t* buffer,
                     std::uint32_t& length) {
  DWORD size = buffer == nullptr ? 0 : length;
  if (!::CryptExportKey(key, wrapping, type, 0, buffer, &size)) {
    const std::uint32_t result = LastResult();
    if (result == kErrorMoreData) length = size;
    return result;
  }
  length = size;
  return kCryptOk;
}

std::uint32_t ImportIntoContext(HCRYPTPROV context, std::span<const std::uint8_t> blob,
                                HCRYPTKEY unwrapping, DWORD flags, KeyRef& key) {
  if (!::CryptImportKey(context, blob.data(), static_cast<DWORD>(blob.size()), unwrapping, flags,
                        key.Out())) {
    return LastResult();
  }
  return kCryptOk;
}

// A key's PUBLICKEYBLOB, whole.
std::uint32_t PublicBlobOf(HCRYPTKEY key, std::vector<std::uint8_t>& blob) {
  std::uint32_t size = 0;
  std::uint32_t result = Export(key, 0, PUBLICKEYBLOB, nullptr, size);
  if (result != kCryptOk) return result;
  blob.assign(size, 0);
  result = Export(key, 0, PUBLICKEYBLOB, blob.data(), size);
  blob.resize(result == kCryptOk ? size : 0);
  return result;
}

// Reads a DER tag and length at der[at] (short or long form, up to four length bytes); at moves to
// the content. False when they do not fit in der.
bool ReadDerHeader(std::span<const std::uint8_t> der, std::size_t& at, std::uint8_t tag,
                   std::size_t& length) {
  if (der.size() - at < 2 || der[at] != tag) return false;
  std::size_t first = der[at + 1];
  at += 2;
  if (first < 0x80) {
    length = first;
  } else {
    const std::size_t count = first & 0x7F;
    if (count == 0 || count > 4 || der.size() - at < count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[at + i];
    at += count;
  }
  return der.size() - at >= length;
}

// The RSAPrivateKey inside a PKCS#8 PrivateKeyInfo of an rsaEncryption key; empty when der is
// not one.
std::span<const std::uint8_t> RsaKeyOfPkcs8(std::span<const std::uint8_t> der) {
  static const std::uint8_t kVersionAndRsaAlgorithm[] = {0x02, 0x01, 0x00, 0x30, 0x0D, 0x06,
                                                         0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                         0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  std::size_t at = 0;
  std::size_t length = 0;
  if (!ReadDerHeader(der, at, 0x30, length) || at + length != der.size()) return {};
  if (der.size() - at < sizeof kVersionAndRsaAlgorithm ||
      std::memcmp(der.data() + at, kVersionAndRsaAlgorithm, sizeof kVersionAndRsaAlgorithm) != 0) {
    return {};
  }
  at += sizeof kVersionAndRsaAlgorithm;
  if (!ReadDerHeader(der, at, 0x04, length) || at + length != der.size()) return {};
  return der.subspan(at, length);
}

std::uint32_t ReadKeyFile(std::u16string_view path, std::vector<char>& content) {
  const HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return kNteBadKeyset;
    if (error == ERROR_ACCESS_DENIED) return kErrorAccessDenied;
    return kNteBadKeyState;
  }
  content.assign(kMaxKeyFileBytes + 1, 0);
  DWORD got = 0;
  const BOOL read = ::ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
  ::CloseHandle(file);
  if (!read || got > kMaxKeyFileBytes) return kNteBadKeyState;
  content.resize(got);
  return kCryptOk;
}

// PEM text (PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY") to a PRIVATEKEYBLOB.
bool PrivateKeyBlobOfPem(const std::vector<char>& pem, std::vector<std::uint8_t>& blob) {
  const std::string_view text(pem.data(), pem.size());
  const bool pkcs1 = text.find("-----BEGIN RSA PRIVATE KEY-----") != std::string_view::npos;
  if (!pkcs1 && text.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos) return false;
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
    return false;
  }
  std::vector<std::uint8_t> der(size);
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr)) {
    return false;
  }
  der.resize(size);
  const std::span<const std::uint8_t> rsa = pkcs1 ? std::span<const std::uint8_t>(der) : RsaKeyOfPkcs8(der);
  if (rsa.empty()) return false;
  DWORD blobSize = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY,
                             rsa.data(), static_cast<DWORD>(rsa.size()), 0, nullptr, nullptr, &blobSize)) {
    return false;
  }
  blob.assign(blobSize, 0);
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY,
                             rsa.data(), static_cast<DWORD>(rsa.size()), 0, nullptr, blob.data(),
                             &blobSize)) {
    return false;
  }
  blob.resize(blobSize);
  return true;
}

// Sets the 11 salt bytes of a 40-bit RC4 key.
bool SetSalt(HCRYPTKEY key, std::uint8_t (&bytes)[kRc4SaltBytes]) {
  CRYPT_DATA_BLOB salt{kRc4SaltBytes, bytes};
  return ::CryptSetKeyParam(key, KP_SALT_EX, reinterpret_cast<BYTE*>(&salt), 0) != FALSE;
}

void Wipe(std::vector<std::uint8_t>& bytes) {
  ::SecureZeroMemory(bytes.data(), bytes.size());
  bytes.clear();
}

void AppendDerLength(std::vector<std::uint8_t>& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  std::uint8_t bytes[4];
  int count = 0;
  for (std::size_t rest = length; rest != 0; rest >>= 8) bytes[count++] = static_cast<std::uint8_t>(rest & 0xFF);
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  while (count > 0) out.push_back(bytes[--count]);
}

void AppendDer(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
  out.push_back(tag);
  AppendDerLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// A DER INTEGER of the unsigned little-endian number a CryptoAPI blob holds.
void AppendDerInteger(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> littleEndian) {
  std::vector<std::uint8_t> value(littleEndian.rbegin(), littleEndian.rend());
  std::size_t first = 0;
  while (first + 1 < value.size() && value[first] == 0) ++first;
  std::vector<std::uint8_t> content;
  if (value[first] >= 0x80) content.push_back(0);
  content.insert(content.end(), value.begin() + static_cast<std::ptrdiff_t>(first), value.end());
  AppendDer(out, 0x02, content);
  Wipe(value);
  Wipe(content);
}

// The PKCS#8 PEM text of a PRIVATEKEYBLOB; empty when the blob is not a whole RSA pair.
std::string Pkcs8PemOfPrivateKeyBlob(const std::vector<std::uint8_t>& blob) {
  if (blob.size() < 20 || std::memcmp(blob.data() + 8, "RSA2", 4) != 0) return {};
  const std::size_t full = ReadLe32(blob.data() + 12) / 8;
  const std::size_t half = full / 2;
  if (full == 0 || full % 2 != 0 || blob.size() != 20 + 2 * full + 5 * half) return {};
  const std::span<const std::uint8_t> bytes(blob);
  const std::span<const std::uint8_t> exponent = bytes.subspan(16, 4);
  const std::span<const std::uint8_t> modulus = bytes.subspan(20, full);
  std::size_t at = 20 + full;
  std::span<const std::uint8_t> parts[5];
  for (auto& part : parts) {
    part = bytes.subspan(at, half);
    at += half;
  }
  const std::span<const std::uint8_t> privateExponent = bytes.subspan(at, full);
  // RSAPrivateKey: version, n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p.
  std::vector<std::uint8_t> fields = {0x02, 0x01, 0x00};
  AppendDerInteger(fields, modulus);
  AppendDerInteger(fields, exponent);
  AppendDerInteger(fields, privateExponent);
  for (const auto& part : parts) AppendDerInteger(fields, part);
  std::vector<std::uint8_t> rsaKey;
  AppendDer(rsaKey, 0x30, fields);
  static const std::uint8_t kVersionAndRsaAlgorithm[] = {0x02, 0x01, 0x00, 0x30, 0x0D, 0x06,
                                                         0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                         0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  std::vector<std::uint8_t> info(std::begin(kVersionAndRsaAlgorithm), std::end(kVersionAndRsaAlgorithm));
  AppendDer(info, 0x04, rsaKey);
  std::vector<std::uint8_t> der;
  AppendDer(der, 0x30, info);
  Wipe(fields);
  Wipe(rsaKey);
  Wipe(info);
  DWORD size = 0;
  std::string text;
  if (::CryptBinaryToStringA(der.data(), static_cast<DWORD>(der.size()), CRYPT_STRING_BASE64, nullptr, &size)) {
    std::string base64(size, '\0');
    if (::CryptBinaryToStringA(der.data(), static_cast<DWORD>(der.size()), CRYPT_STRING_BASE64,
                               base64.data(), &size)) {
      base64.resize(size);
      text = "-----BEGIN PRIVATE KEY-----\r\n" + base64 + "-----END PRIVATE KEY-----\r\n";
    }
    ::SecureZeroMemory(base64.data(), base64.size());
  }
  Wipe(der);
  return text;
}

}  // namespace

std::u16string KeyContainerPath(std::u16string_view) { return {}; }

std::uint32_t AcquireKeyContainer(std::u16string_view name, std::uint32_t flags,
                                  std::unique_ptr<KeyContainer>& container) {
  container.reset();
  if (flags != 0 && flags != kCryptNewKeyset && flags != kCryptDeleteKeyset) return kNteBadFlags;
  if (name.empty() || name.size() > kMaxContainerNameUnits) return kNteBadKeysetParam;
  HCRYPTPROV handle = 0;
  if (!::CryptAcquireContextW(&handle, Wide(name).c_str(), MS_DEF_PROV_W, PROV_RSA_FULL, flags)) {
    return LastResult();
  }
  // A deleted container leaves no context to hold.
  if (flags == kCryptDeleteKeyset) return kCryptOk;
  auto state = std::make_unique<KeyContainer::State>();
  state->context.Adopt(handle);
  container = std::make_unique<KeyContainer>(std::move(state));
  return kCryptOk;
}

std::uint32_t GetExchangeKey(const KeyContainer& container, std::unique_ptr<CryptKey>& key) {
  key.reset();
  auto state = std::make_unique<CryptKey::State>();
  if (!state->context.ShareFrom(container.Backend().context.Get())) return LastResult();
  if (!::CryptGetUserKey(state->context.Get(), AT_KEYEXCHANGE, state->key.Out())) return LastResult();
  return MakeRsaKey(std::move(state), true, key);
}

std::uint32_t GenerateExchangeKey(KeyContainer& container, std::unique_ptr<CryptKey>& key) {
  key.reset();
  auto state = std::make_unique<CryptKey::State>();
  if (!state->context.ShareFrom(container.Backend().context.Get())) return LastResult();
  // The provider's default length; the private part stays in the container.
  if (!::CryptGenKey(state->context.Get(), AT_KEYEXCHANGE, 0, state->key.Out())) return LastResult();
  return MakeRsaKey(std::move(state), true, key);
}

std::uint32_t ExportRsaPublicKeyBlob(const CryptKey& key, std::uint8_t* buffer,
                                     std::uint32_t& length) {
  return Export(key.Backend().key.Get(), 0, PUBLICKEYBLOB, buffer, length);
}

std::uint32_t ImportRsaPublicKeyBlob(std::span<const std::uint8_t> blob,
                                     std::unique_ptr<CryptKey>& key) {
  key.reset();
  if (blob.size() < 20 || !IsBlobHeader(blob.data(), PUBLICKEYBLOB, CALG_RSA_KEYX) ||
      std::memcmp(blob.data() + 8, "RSA1", 4) != 0) {
    return kNteBadData;
  }
  const std::uint32_t bits = ReadLe32(blob.data() + 12);
  const std::uint32_t publicExponent = ReadLe32(blob.data() + 16);
  if (bits % 8 != 0 || bits < kMinRsaKeyBits || bits > kMaxRsaKeyBits || blob.size() != 20 + bits / 8 ||
      publicExponent < 3 || publicExponent % 2 == 0) {
    return kNteBadData;
  }
  auto state = std::make_unique<CryptKey::State>();
  if (!OpenEphemeralContext(state->context)) return LastResult();
  const std::uint32_t result = ImportIntoContext(state->context.Get(), blob, 0, 0, state->key);
  if (result != kCryptOk) return result;
  return MakeRsaKey(std::move(state), false, key);
}

std::uint32_t GenerateTransferKey(std::unique_ptr<TransferKey>& key) {
  key.reset();
  auto state = std::make_unique<TransferKey::State>();
  if (!OpenEphemeralContext(state->context)) return LastResult();
  if (!::CryptGenKey(state->context.Get(), CALG_RC4, CRYPT_EXPORTABLE, state->key.Out())) {
    return LastResult();
  }
  // The peer that imports the SIMPLEBLOB keys RC4 with an all-zero salt, which Windows documents
  // for a generated key as well; some providers salt at random, which the peer could never know.
  std::uint8_t zeroSalt[kRc4SaltBytes] = {};
  if (!SetSalt(state->key.Get(), zeroSalt)) return LastResult();
  key = std::make_unique<TransferKey>(std::move(state));
  return kCryptOk;
}

std::uint32_t ImportTransferKey(std::span<const std::uint8_t> rawKey,
                                std::unique_ptr<TransferKey>& key) {
  key.reset();
  if (rawKey.empty() || rawKey.size() > 256) return kNteBadKey;
  // The provider keys RC4 with a 40-bit key followed by its 11 salt bytes, so 16 bytes go in as
  // the one and the other; every other length goes in as it is.
  const bool keyAndSalt = rawKey.size() == kRc4SaltedKeyBytes + kRc4SaltBytes;
  const std::span<const std::uint8_t> keyBytes = keyAndSalt ? rawKey.first(kRc4SaltedKeyBytes) : rawKey;
  std::vector<std::uint8_t> blob(12 + keyBytes.size());
  blob[0] = PLAINTEXTKEYBLOB;
  blob[1] = CUR_BLOB_VERSION;
  const std::uint32_t words[2] = {CALG_RC4, static_cast<std::uint32_t>(keyBytes.size())};
  std::memcpy(blob.data() + 4, words, sizeof words);
  std::memcpy(blob.data() + 12, keyBytes.data(), keyBytes.size());
  auto state = std::make_unique<TransferKey::State>();
  std::uint32_t result = kNteFail;
  if (OpenEphemeralContext(state->context)) {
    result = ImportIntoContext(state->context.Get(), blob, 0, 0, state->key);
  } else {
    result = LastResult();
  }
  Wipe(blob);
  if (result != kCryptOk) return result;
  if (keyBytes.size() == kRc4SaltedKeyBytes) {
    std::uint8_t saltBytes[kRc4SaltBytes] = {};
    if (keyAndSalt) std::memcpy(saltBytes, rawKey.data() + kRc4SaltedKeyBytes, kRc4SaltBytes);
    const bool salted = SetSalt(state->key.Get(), saltBytes);
    ::SecureZeroMemory(saltBytes, sizeof saltBytes);
    if (!salted) return LastResult();
  }
  key = std::make_unique<TransferKey>(std::move(state));
  return kCryptOk;
}

std::uint32_t ExportTransferKeyBlob(const TransferKey& key, const CryptKey* exchangeKey,
                                    std::uint8_t* buffer, std::uint32_t& length) {
  if (exchangeKey == nullptr) return kNteNoKey;
  // The wrapping key is taken into the transfer key's own context, where the provider looks it up.
  std::vector<std::uint8_t> publicBlob;
  std::uint32_t result = PublicBlobOf(exchangeKey->Backend().key.Get(), publicBlob);
  if (result != kCryptOk) return result;
  const TransferKey::State& transfer = key.Backend();
  KeyRef wrapping;
  result = ImportIntoContext(transfer.context.Get(), publicBlob, 0, 0, wrapping);
  if (result != kCryptOk) return result;
  return Export(transfer.key.Get(), wrapping.Get(), SIMPLEBLOB, buffer, length);
}

std::uint32_t EncryptTransfer(TransferKey& key, bool final, std::uint8_t* data,
                              std::uint32_t length) {
  if (data == nullptr && length != 0) return kNteBadData;
  static std::uint8_t nothing = 0;
  DWORD size = length;
  if (!::CryptEncrypt(key.Backend().key.Get(), 0, final ? TRUE : FALSE, 0,
                      data != nullptr ? data : &nothing, &size, length)) {
    return LastResult();
  }
  return kCryptOk;
}

std::uint32_t UnwrapTransferKeyBlob(const CryptKey& privateKey, std::span<const std::uint8_t> blob,
                                    std::vector<std::uint8_t>& rawKey) {
  rawKey.clear();
  if (!privateKey.HasPrivatePart()) return kNteBadKey;
  const CryptKey::State& pair = privateKey.Backend();
  if (blob.size() != 12 + pair.bits / 8 || !IsBlobHeader(blob.data(), SIMPLEBLOB, CALG_RC4) ||
      ReadLe32(blob.data() + 8) != CALG_RSA_KEYX) {
    return kNteBadData;
  }
  KeyRef unwrapped;
  std::uint32_t result =
      ImportIntoContext(pair.context.Get(), blob, pair.key.Get(), CRYPT_EXPORTABLE, unwrapped);
  if (result != kCryptOk) return result;
  // The raw key comes back out of the provider as a plain key blob: header, length, key.
  std::vector<std::uint8_t> plain(12 + 256);
  std::uint32_t size = static_cast<std::uint32_t>(plain.size());
  result = Export(unwrapped.Get(), 0, PLAINTEXTKEYBLOB, plain.data(), size);
  if (result == kCryptOk) {
    const std::uint32_t keyBytes = size >= 12 ? ReadLe32(plain.data() + 8) : 0;
    if (keyBytes < 5 || keyBytes > 7 || size != 12 + keyBytes) {
      result = kNteBadData;
    } else {
      rawKey.assign(plain.begin() + 12, plain.begin() + 12 + keyBytes);
    }
  }
  Wipe(plain);
  return result;
}

std::uint32_t LoadPrivateKeyFile(std::u16string_view path, std::unique_ptr<CryptKey>& key) {
  key.reset();
  std::vector<char> pem;
  std::uint32_t result = ReadKeyFile(path, pem);
  if (result != kCryptOk) return result;
  std::vector<std::uint8_t> blob;
  const bool parsed = PrivateKeyBlobOfPem(pem, blob);
  ::SecureZeroMemory(pem.data(), pem.size());
  if (!parsed || blob.size() < 20 || !IsBlobHeader(blob.data(), PRIVATEKEYBLOB, CALG_RSA_KEYX)) {
    Wipe(blob);
    return kNteBadKeyState;
  }
  auto state = std::make_unique<CryptKey::State>();
  if (!OpenEphemeralContext(state->context)) {
    Wipe(blob);
    return LastResult();
  }
  result = ImportIntoContext(state->context.Get(), blob, 0, 0, state->key);
  Wipe(blob);
  if (result != kCryptOk) return kNteBadKeyState;
  return MakeRsaKey(std::move(state), true, key);
}

std::uint32_t CreatePrivateKeyFile(std::u16string_view path, std::unique_ptr<CryptKey>& key,
                                   std::uint32_t bits) {
  key.reset();
  if (bits < kMinRsaKeyBits || bits > kMaxRsaKeyBits || bits % 8 != 0) return kNteBadFlags;
  const std::wstring name = Wide(path);
  if (::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) return kNteExists;
  auto state = std::make_unique<CryptKey::State>();
  if (!OpenEphemeralContext(state->context)) return LastResult();
  if (!::CryptGenKey(state->context.Get(), CALG_RSA_KEYX, (bits << 16) | CRYPT_EXPORTABLE,
                     state->key.Out())) {
    return LastResult();
  }
  std::vector<std::uint8_t> blob;
  std::uint32_t size = 0;
  std::uint32_t result = Export(state->key.Get(), 0, PRIVATEKEYBLOB, nullptr, size);
  if (result != kCryptOk) return result;
  blob.assign(size, 0);
  result = Export(state->key.Get(), 0, PRIVATEKEYBLOB, blob.data(), size);
  std::string pem = result == kCryptOk ? Pkcs8PemOfPrivateKeyBlob(blob) : std::string();
  Wipe(blob);
  if (pem.empty()) return result != kCryptOk ? result : kNteFail;
  const HANDLE file = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    ::SecureZeroMemory(pem.data(), pem.size());
    if (error == ERROR_FILE_EXISTS) return kNteExists;
    return error == ERROR_ACCESS_DENIED ? kErrorAccessDenied : kNteFail;
  }
  DWORD written = 0;
  const bool stored = ::WriteFile(file, pem.data(), static_cast<DWORD>(pem.size()), &written, nullptr) &&
                      written == pem.size() && ::FlushFileBuffers(file);
  ::CloseHandle(file);
  ::SecureZeroMemory(pem.data(), pem.size());
  if (!stored) {
    ::DeleteFileW(name.c_str());
    return kNteFail;
  }
  return MakeRsaKey(std::move(state), true, key);
}

std::u16string JoinKeyPath(std::u16string_view folder, std::u16string_view fileName) {
  std::u16string path(folder);
  if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'\\';
  path += fileName;
  return path;
}

}  // namespace platform
