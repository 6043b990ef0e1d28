// The crypto provider over OpenSSL libcrypto, with key files on a POSIX file system.
#include "platform/crypto_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "platform/text_encoding.h"

namespace platform {

// Owns one reference to the OpenSSL key. hasPrivate is set by whoever builds the handle, not
// derived from the key itself.
struct CryptKey::State {
  EVP_PKEY* pkey = nullptr;
  bool hasPrivate = false;
  ~State() { EVP_PKEY_free(pkey); }
};

// Both forms of the key are kept for its whole life: raw is what an export wraps, and effective
// re-keys the context after a final call. The context also holds the current position in the key
// stream.
struct TransferKey::State {
  std::uint8_t raw[256] = {};        // the key bytes that travel in a SIMPLEBLOB
  std::size_t rawSize = 0;
  std::uint8_t effective[256] = {};  // what RC4 is keyed with (the raw key and its salt)
  std::size_t effectiveSize = 0;
  EVP_CIPHER_CTX* context = nullptr;
  ~State() {
    EVP_CIPHER_CTX_free(context);
    OPENSSL_cleanse(raw, sizeof raw);
    OPENSSL_cleanse(effective, sizeof effective);
  }
};

// The path is kept because generating a new pair rewrites the container's file.
struct KeyContainer::State {
  std::string path;
  EVP_PKEY* pair = nullptr;  // none until a pair is generated or read
  ~State() { EVP_PKEY_free(pair); }
};

CryptKey::CryptKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr must see the full type to delete it.
CryptKey::~CryptKey() = default;
std::uint32_t CryptKey::BitLength() const {
  return static_cast<std::uint32_t>(EVP_PKEY_get_bits(state_->pkey));
}
bool CryptKey::HasPrivatePart() const { return state_->hasPrivate; }

TransferKey::TransferKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
TransferKey::~TransferKey() = default;

KeyContainer::KeyContainer(std::unique_ptr<State> state) : state_(std::move(state)) {}
KeyContainer::~KeyContainer() = default;

namespace {

// The first line of every container file; a pair, when present, follows as a PKCS#8 PEM block.
constexpr char kContainerMagic[] = "ORRERY KEY CONTAINER 1\n";
// Leaves out the terminating zero, which is not written to the file.
constexpr std::size_t kContainerMagicSize = sizeof kContainerMagic - 1;
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
constexpr std::uint32_t kCalgRsaKeyx = 0x0000A400;
constexpr std::uint32_t kCalgRc4 = 0x00006801;
constexpr std::size_t kRc4SaltedKeyBytes = 5;  // a 40-bit key, which gets 11 zero salt bytes
constexpr std::size_t kRc4SaltBytes = 11;
constexpr std::size_t kMinWrappedKeyBytes = 5;  // the Base provider's 40 to 56 bits
constexpr std::size_t kMaxWrappedKeyBytes = 7;
// PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte modulus can wrap at most 117 bytes.
constexpr std::size_t kPkcs1Overhead = 11;

// The one place where errno becomes a result word.
std::uint32_t ResultFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      // A path that runs through something other than a folder counts as a missing container.
      return kNteBadKeyset;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case EEXIST:
      return kNteExists;
    case ENOMEM:
      return kNteNoMemory;
    default:
      return kNteFail;
  }
}

// Bytes that may hold key material: wiped before they are freed. Sized once, never grown.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  // Growing the vector would move the bytes and free the old block without wiping it, so there is
  // no way to resize.
  std::vector<std::uint8_t> bytes_;
};

struct BioCloser {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioCloser>;

struct PkeyContextCloser {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyContextCloser>;

struct BignumCloser {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumCloser>;

std::uint32_t ReadLe32(const std::uint8_t* bytes) {
  // The bytes 00 A4 00 00 give 0x0000A400. Each byte is widened before its shift, since a byte of
  // 0x80 or more shifted by 24 would not fit a signed int.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void WriteLe32(std::uint8_t* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// CryptoAPI's BLOBHEADER: type, version 2, reserved 0, algorithm.
void WriteBlobHeader(std::uint8_t* bytes, std::uint8_t type, std::uint32_t algorithm) {
  // Fills 8 bytes: type 0x06 with kCalgRsaKeyx gives 06 02 00 00 00 A4 00 00.
  bytes[0] = type;
  bytes[1] = 2;
  bytes[2] = 0;
  bytes[3] = 0;
  WriteLe32(bytes + 4, algorithm);
}

bool IsBlobHeader(const std::uint8_t* bytes, std::uint8_t type, std::uint32_t algorithm) {
  // Reads 8 bytes without a length of its own, so callers check the blob's size first.
  return bytes[0] == type && bytes[1] == 2 && bytes[2] == 0 && bytes[3] == 0 &&
         ReadLe32(bytes + 4) == algorithm;
}

// A path the OS can take; false for a text that holds a zero unit, which names no file.
bool ToOsPath(std::u16string_view path, std::string& out) {
  // The C string would end at the zero and name a different, shorter path.
  if (path.empty() || path.find(u'\0') != std::u16string_view::npos) return false;
  out = ToUtf8(path);
  return true;
}

// "/keys/a.key" gives "/keys", "/a.key" gives "/" and a bare "a.key" gives ".", so the result can
// always be opened as a folder.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The first usable variable wins. ORRERY_KEY_DIR is taken as it is, even when relative, while the
// other two count only when absolute. An empty result means there is no place for keys, and
// callers must stop there.
std::string KeyFolder() {
  const char* folder = std::getenv("ORRERY_KEY_DIR");
  if (folder != nullptr && *folder != '\0') return folder;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/orrery/keys";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/orrery/keys";
  return {};
}

// The container's file name, or false for a name that cannot be one.
bool ContainerFileName(std::u16string_view name, std::string& out) {
  // Refusing a leading dot rules out "." and "..", and refusing slashes below keeps the file
  // directly in the key folder. The limit of 255 counts UTF-16 units, not the bytes of the file
  // name.
  if (name.empty() || name.size() > 255 || name.front() == u'.' || !IsValidUtf16(name)) {
    return false;
  }
  for (const char16_t unit : name) {
    if (unit < 0x20 || unit == 0x7F || unit == u'/' || unit == u'\\') return false;
  }
  out = ToUtf8(name) + ".key";
  return true;
}

// Makes the folder and any missing parents, each private to the user.
std::uint32_t EnsureFolder(const std::string& folder) {
  // Stops at each slash and at the end: "/a/b" makes "/a" at end 2 and "/a/b" at end 4. Starting
  // at 1 skips the empty prefix before a leading slash.
  for (std::size_t end = 1; end <= folder.size(); ++end) {
    if (end != folder.size() && folder[end] != '/') continue;
    const std::string prefix = folder.substr(0, end);
    if (mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have narrowed the mode below what the owner needs.
      chmod(prefix.c_str(), 0700);
      continue;
    }
    // Saved because the stat below may change errno.
    const int error = errno;
    struct stat info {};
    // A folder that is already there, also one reached through a link, is accepted and keeps its
    // mode.
    if (error == EEXIST && stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // These would otherwise become kNteExists or kNteBadKeyset, which speak of the container and
    // not of its folder.
    if (error == EEXIST || error == ENOENT || error == ENOTDIR) return kNteFail;
    return ResultFromErrno(error);
  }
  return kCryptOk;
}

// A new or removed name survives a power loss only once the folder itself is flushed. This is best
// effort: by then the change is made, so a failure is not reported.
void SyncFolder(const std::string& folder) {
  const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  fsync(descriptor);
  close(descriptor);
}

// Writes the bytes to a private temporary file beside path, flushes them to the disk and moves
// the file into place: replacing an existing file, or (replace false) failing with kNteExists.
std::uint32_t WriteFileAtomically(const std::string& path, const void* data, std::size_t size,
                                  bool replace) {
  const std::string folder = FolderOf(path);
  // The temporary file sits in the target's folder because rename and link work only within one
  // file system. mkostemp overwrites the X characters in place.
  std::string temporary = folder + "/.orrery-key-XXXXXX";
  const int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return ResultFromErrno(errno);
  int error = 0;
  if (fchmod(descriptor, 0600) != 0) error = errno;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t written = 0;
  // A write may take only part of the bytes, so the loop goes on from where it stopped. An
  // interrupted write leaves error at 0 and is tried again; another error ends the loop.
  while (error == 0 && written < size) {
    const ::ssize_t count = write(descriptor, bytes + written, size - written);
    if (count < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    written += static_cast<std::size_t>(count);
  }
  // The content must reach the disk before the name does; otherwise a crash could leave the final
  // name on an incomplete file.
  if (error == 0 && fsync(descriptor) != 0) error = errno;
  if (close(descriptor) != 0 && error == 0) error = errno;
  if (error == 0) {
    // rename swaps the file in one step, so a reader sees the old content or the new. link fails
    // with EEXIST when the name is taken, so of two callers creating the same file only one
    // succeeds.
    if (replace) {
      if (rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    } else if (link(temporary.c_str(), path.c_str()) != 0) {
      error = errno;
    }
  }
  // After link the file has two names and the temporary one must go. After a successful rename it
  // is already gone.
  if (error != 0 || !replace) unlink(temporary.c_str());
  if (error != 0) return ResultFromErrno(error);
  SyncFolder(folder);
  return kCryptOk;
}

// Reads a whole key file of at most kMaxKeyFileBytes into content (sized to fit) and its length.
// kNteBadKeyset when it is missing, kNteBadKeyState when it is there but cannot be read.
std::uint32_t ReadKeyFile(const std::string& path, SecretBytes& content, std::size_t& length) {
  struct stat info {};
  // Only this first look can answer that the file is missing; once it has passed, failures become
  // kNteBadKeyState.
  if (stat(path.c_str(), &info) != 0) return ResultFromErrno(errno);
  // Non-blocking, so that a pipe put in the file's place cannot hang the open.
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) return kNteBadKeyState;
  std::uint32_t result = kCryptOk;
  // Checks what was really opened, which may no longer be what stat saw, before a byte is read.
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) result = kNteBadKeyState;
  length = 0;
  while (result == kCryptOk) {
    if (length == content.size()) {
      result = kNteBadKeyState;  // larger than any key file this system writes
      break;
    }
    const ::ssize_t count = read(descriptor, content.data() + length, content.size() - length);
    if (count < 0) {
      // An interrupted read leaves result at kCryptOk, so the loop reads again.
      if (errno != EINTR) result = kNteBadKeyState;
      continue;
    }
    if (count == 0) break;
    length += static_cast<std::size_t>(count);
  }
  close(descriptor);
  return result;
}

// Never asks for a pass phrase (no prompt on a terminal): an encrypted key simply fails to load.
int RefusePassphrase(char*, int, int, void*) { return -1; }

struct SecretBignumCloser {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using SecretBignumPtr = std::unique_ptr<BIGNUM, SecretBignumCloser>;

struct BignumContextCloser {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};

// The parts agree with each other: n = p * q, the CRT values derive from d, p and q, and e * d is 1
// modulo p - 1 and q - 1, so decryption undoes encryption for every block. A few multiplications,
// where an encryption round trip costs a private-key operation and a full key check tests the
// primes for tens of milliseconds; both would be paid at every opening of the container.
bool HasConsistentFactors(EVP_PKEY* pkey) {
  // The order fixes the indexes used below: 0 to 3 are n, d, p and q, 4 and 5 the CRT exponents, 6
  // the coefficient and 7 is e. A new name belongs at the end.
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                         OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                         OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_E};
  constexpr int kParts = sizeof names / sizeof names[0];
  SecretBignumPtr parts[kParts];
  for (int i = 0; i < kParts; ++i) {
    BIGNUM* part = nullptr;
    // A key that lacks one of these parts, such as one without its CRT values, is refused here.
    if (EVP_PKEY_get_bn_param(pkey, names[i], &part) != 1) return false;
    parts[i].reset(part);
  }
  const BIGNUM* n = parts[0].get();
  const BIGNUM* d = parts[1].get();
  const BIGNUM* p = parts[2].get();
  const BIGNUM* q = parts[3].get();
  const BIGNUM* e = parts[7].get();
  std::unique_ptr<BN_CTX, BignumContextCloser> context(BN_CTX_secure_new());
  const SecretBignumPtr value(BN_secure_new());
  const SecretBignumPtr less(BN_secure_new());
  if (context == nullptr || value == nullptr || less == nullptr) return false;
  // d modulo p - 1 must be the first CRT exponent and e * d modulo p - 1 must be 1; so for q.
  const auto agreesModulo = [&](const BIGNUM* prime, const BIGNUM* exponent) {
    // With p = 11, q = 17, e = 3 and d = 27: modulo 10, d is 7, which must be the first exponent,
    // and 3 * 7 = 21 leaves 1. Modulo 16, d is 11, and 3 * 11 = 33 leaves 1. Each step overwrites
    // value, so its comparison has to follow at once.
    return BN_sub(less.get(), prime, BN_value_one()) == 1 &&
           BN_mod(value.get(), d, less.get(), context.get()) == 1 && BN_cmp(value.get(), exponent) == 0 &&
           BN_mod_mul(value.get(), e, d, less.get(), context.get()) == 1 && BN_is_one(value.get());
  };
  // In the same example n must be 187, and the coefficient must be 2, because 2 * 17 = 34 leaves 1
  // modulo 11.
  return BN_mul(value.get(), p, q, context.get()) == 1 && BN_cmp(value.get(), n) == 0 &&
         agreesModulo(p, parts[4].get()) && agreesModulo(q, parts[5].get()) &&
         BN_mod_mul(value.get(), parts[6].get(), q, p, context.get()) == 1 &&
         BN_is_one(value.get());
}

// An RSA pair of a usable size whose parts belong together.
bool IsSoundRsaPair(EVP_PKEY* pkey) {
  // Comes first because the size limits and the factor check below make sense only for RSA.
  if (EVP_PKEY_is_a(pkey, "RSA") != 1) return false;
  const int bits = EVP_PKEY_get_bits(pkey);
  return bits >= static_cast<int>(kMinRsaKeyBits) && bits <= static_cast<int>(kMaxRsaKeyBits) &&
         HasConsistentFactors(pkey);
}

// Reads the first PEM private key in the bytes; null unless it is a sound RSA pair.
EVP_PKEY* ParsePrivateKey(const std::uint8_t* bytes, std::size_t length) {
  // The caller owns the returned key. On null the OpenSSL error queue may still hold entries,
  // which callers clear.
  if (length == 0) return nullptr;
  // The BIO reads the caller's bytes in place, so they must outlive it. The cast to int holds
  // because callers pass at most kMaxKeyFileBytes.
  BioPtr bio(BIO_new_mem_buf(bytes, static_cast<int>(length)));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassphrase, nullptr);
  if (pkey != nullptr && !IsSoundRsaPair(pkey)) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  return pkey;
}

// Writes the text (the container line when prefix is set) and the pair as PKCS#8 PEM to path.
std::uint32_t StorePrivateKey(const std::string& path, EVP_PKEY* pkey, const char* prefix,
                              bool replace) {
  // Secure memory: the buffer is wiped when the BIO is freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (bio == nullptr) return kNteNoMemory;
  // A container file begins with the magic line; a plain key file passes null here and holds the
  // PEM block alone. A null pkey with a prefix writes the line by itself, which is an empty
  // container.
  if (prefix != nullptr && BIO_puts(bio.get(), prefix) <= 0) return kNteNoMemory;
  if (pkey != nullptr &&
      PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return kNteFail;
  }
  // Will point into the BIO's own buffer, so the BIO has to live until the file is written.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size < 0) return kNteFail;
  return WriteFileAtomically(path, data, static_cast<std::size_t>(size), replace);
}

// The caller owns the pair and must free it or hand it over; null means that generation failed.
EVP_PKEY* GenerateRsaPair(std::uint32_t bits) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
  if (pkey == nullptr) ERR_clear_error();
  return pkey;
}

std::unique_ptr<CryptKey> KeyHandle(EVP_PKEY* pkey, bool hasPrivate) {
  auto state = std::make_unique<CryptKey::State>();
  // The handle takes a reference of its own. The caller still owns the one it came with, and a
  // container can replace its pair while handles given out earlier go on working.
  EVP_PKEY_up_ref(pkey);
  state->pkey = pkey;
  state->hasPrivate = hasPrivate;
  return std::make_unique<CryptKey>(std::move(state));
}

// RC4 lives in OpenSSL's legacy provider. It is loaded into a library context of its own, so
// that the process's default context keeps offering only the current algorithms.
struct Rc4Engine {
  // Nothing frees these two, so the cipher pointer stays valid until the process ends.
  OSSL_LIB_CTX* library = nullptr;
  EVP_CIPHER* cipher = nullptr;
};

const EVP_CIPHER* Rc4Cipher() {
  // A static local is initialised once, even when several threads arrive together. A failed load
  // is remembered too: the cipher stays null and later calls fail without another try.
  static const Rc4Engine engine = [] {
    Rc4Engine loaded;
    loaded.library = OSSL_LIB_CTX_new();
    if (loaded.library != nullptr && OSSL_PROVIDER_load(loaded.library, "legacy") != nullptr) {
      loaded.cipher = EVP_CIPHER_fetch(loaded.library, "RC4", nullptr);
    }
    ERR_clear_error();
    return loaded;
  }();
  return engine.cipher;
}

// Copies the raw key, so the caller may wipe its own bytes afterwards. The size is not checked
// here: callers must keep it, with any salt, within the 256-byte arrays.
std::uint32_t NewTransferKey(const std::uint8_t* raw, std::size_t rawSize, bool salted,
                             std::unique_ptr<TransferKey>& key) {
  const EVP_CIPHER* cipher = Rc4Cipher();
  if (cipher == nullptr) return kNteFail;
  auto state = std::make_unique<TransferKey::State>();
  std::memcpy(state->raw, raw, rawSize);
  state->rawSize = rawSize;
  std::memcpy(state->effective, raw, rawSize);
  // A salted 5-byte key becomes 16 effective bytes, the last 11 of them zero from the array's
  // initialisation.
  state->effectiveSize = salted ? rawSize + kRc4SaltBytes : rawSize;  // the salt stays zero
  state->context = EVP_CIPHER_CTX_new();
  // The order matters: the cipher is chosen first, then the key length is set, and only then is
  // the key given, since the length decides how many bytes of it are read.
  if (state->context == nullptr ||
      EVP_EncryptInit_ex2(state->context, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(state->context, static_cast<int>(state->effectiveSize)) != 1 ||
      EVP_EncryptInit_ex2(state->context, nullptr, state->effective, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return kNteFail;
  }
  key = std::make_unique<TransferKey>(std::move(state));
  return kCryptOk;
}

// The size rules of CryptExportKey: a null buffer asks for the size.
std::uint32_t CheckExportBuffer(const std::uint8_t* buffer, std::uint32_t& length,
                                std::uint32_t needed, bool& sizeOnly) {
  // sizeOnly is needed because a size query also returns kCryptOk, and the caller must then stop
  // before writing. For a need of 148 bytes, a null buffer sets length to 148 with kCryptOk, while
  // a buffer of 100 sets it to 148 with kErrorMoreData.
  sizeOnly = buffer == nullptr;
  if (sizeOnly) {
    length = needed;
    return kCryptOk;
  }
  if (length < needed) {
    length = needed;
    return kErrorMoreData;
  }
  return kCryptOk;
}

}  // namespace

// Only builds the path and does not look whether the container exists. Empty when the name is not
// allowed or no key folder is known.
std::u16string KeyContainerPath(std::u16string_view name) {
  const std::string folder = KeyFolder();
  std::string file;
  if (folder.empty() || !ContainerFileName(name, file)) return {};
  return FromUtf8(folder + "/" + file);
}

// Opens, creates or deletes a container, depending on flags, which must be exactly one of the
// three accepted values. The container stays null after a failure and also after a successful
// delete.
std::uint32_t AcquireKeyContainer(std::u16string_view name, std::uint32_t flags,
                                  std::unique_ptr<KeyContainer>& container) {
  container.reset();
  if (flags != 0 && flags != kCryptNewKeyset && flags != kCryptDeleteKeyset) return kNteBadFlags;
  std::string file;
  if (!ContainerFileName(name, file)) return kNteBadKeysetParam;
  const std::string folder = KeyFolder();
  if (folder.empty()) return kNteFail;
  auto state = std::make_unique<KeyContainer::State>();
  state->path = folder + "/" + file;

  if (flags == kCryptDeleteKeyset) {
    // Deleting a container that does not exist gives kNteBadKeyset, through ENOENT.
    if (unlink(state->path.c_str()) != 0) return ResultFromErrno(errno);
    SyncFolder(folder);
    return kCryptOk;
  }
  if (flags == kCryptNewKeyset) {
    const std::uint32_t made = EnsureFolder(folder);
    if (made != kCryptOk) return made;
    // A new container is the magic line alone. Because replace is false, an existing container
    // gives kNteExists and keeps its keys.
    const std::uint32_t stored = StorePrivateKey(state->path, nullptr, kContainerMagic, false);
    if (stored != kCryptOk) return stored;
    container = std::make_unique<KeyContainer>(std::move(state));
    return kCryptOk;
  }

  SecretBytes content(kMaxKeyFileBytes);
  std::size_t length = 0;
  const std::uint32_t read = ReadKeyFile(state->path, content, length);
  if (read != kCryptOk) return read;
  // The length is tested first, so that the comparison does not accept or read past what was
  // loaded.
  if (length < kContainerMagicSize ||
      std::memcmp(content.data(), kContainerMagic, kContainerMagicSize) != 0) {
    return kNteBadKeyState;
  }
  // A file that ends after the magic line is a valid container without a pair, and GetExchangeKey
  // then answers kNteNoKey. Anything after the line must parse as an RSA pair, or the whole
  // container is refused.
  if (length > kContainerMagicSize) {
    state->pair =
        ParsePrivateKey(content.data() + kContainerMagicSize, length - kContainerMagicSize);
    if (state->pair == nullptr) {
      ERR_clear_error();
      return kNteBadKeyState;
    }
  }
  container = std::make_unique<KeyContainer>(std::move(state));
  return kCryptOk;
}

std::uint32_t GetExchangeKey(const KeyContainer& container, std::unique_ptr<CryptKey>& key) {
  key.reset();
  // The pointer is borrowed from the container; the handle made below gets its own reference.
  EVP_PKEY* pair = container.Backend().pair;
  if (pair == nullptr) return kNteNoKey;
  key = KeyHandle(pair, true);
  return kCryptOk;
}

std::uint32_t GenerateExchangeKey(KeyContainer& container, std::unique_ptr<CryptKey>& key) {
  key.reset();
  EVP_PKEY* pair = GenerateRsaPair(kExchangeKeyBits);
  if (pair == nullptr) return kNteFail;
  KeyContainer::State& state = container.Backend();
  // The file is written before the pair in memory changes. If storing fails, the new pair is
  // dropped and the container keeps the old one.
  const std::uint32_t stored = StorePrivateKey(state.path, pair, kContainerMagic, true);
  if (stored != kCryptOk) {
    EVP_PKEY_free(pair);
    return stored;
  }
  // Drops only the container's reference; handles to the old pair keep it alive. The new pair's
  // reference passes to the container, so it is not freed here.
  EVP_PKEY_free(state.pair);
  state.pair = pair;
  key = KeyHandle(pair, true);
  return kCryptOk;
}

std::uint32_t ExportRsaPublicKeyBlob(const CryptKey& key, std::uint8_t* buffer,
                                     std::uint32_t& length) {
  BIGNUM* modulusRaw = nullptr;
  BIGNUM* exponentRaw = nullptr;
  EVP_PKEY* pkey = key.Backend().pkey;
  const bool got = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &modulusRaw) == 1 &&
                   EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &exponentRaw) == 1;
  // Taken over before the result is tested, so the modulus is freed even if reading the exponent
  // failed.
  const BignumPtr modulus(modulusRaw);
  const BignumPtr exponent(exponentRaw);
  // The blob has four bytes for the exponent, so a longer one cannot be exported.
  if (!got || BN_num_bits(exponent.get()) > 32) {
    ERR_clear_error();
    return kNteBadKey;
  }
  const auto modulusBytes = static_cast<std::uint32_t>(BN_num_bytes(modulus.get()));
  bool sizeOnly = false;
  // The 20 bytes are the 8-byte header, "RSA1", the bit length and the exponent. A 2048-bit key
  // thus needs 20 + 256 = 276 bytes.
  const std::uint32_t checked = CheckExportBuffer(buffer, length, 20 + modulusBytes, sizeOnly);
  if (checked != kCryptOk || sizeOnly) return checked;
  WriteBlobHeader(buffer, 0x06, kCalgRsaKeyx);
  std::memcpy(buffer + 8, "RSA1", 4);
  WriteLe32(buffer + 12, modulusBytes * 8);
  WriteLe32(buffer + 16, static_cast<std::uint32_t>(BN_get_word(exponent.get())));
  // The blob stores the modulus least-significant byte first, padded to exactly modulusBytes.
  BN_bn2lebinpad(modulus.get(), buffer + 20, static_cast<int>(modulusBytes));
  length = 20 + modulusBytes;
  return kCryptOk;
}

std::uint32_t ImportRsaPublicKeyBlob(std::span<const std::uint8_t> blob,
                                     std::unique_ptr<CryptKey>& key) {
  key.reset();
  // The size test must come first, because the checks after it read fixed offsets within the first
  // 20 bytes.
  if (blob.size() < 20 || !IsBlobHeader(blob.data(), 0x06, kCalgRsaKeyx) ||
      std::memcmp(blob.data() + 8, "RSA1", 4) != 0) {
    return kNteBadData;
  }
  const std::uint32_t bits = ReadLe32(blob.data() + 12);
  const std::uint32_t publicExponent = ReadLe32(blob.data() + 16);
  // The size must match exactly: 1024 bits call for 20 + 128 = 148 bytes, so neither a cut blob
  // nor one with bytes left over passes. This also bounds the modulus read below.
  if (bits % 8 != 0 || bits < kMinRsaKeyBits || bits > kMaxRsaKeyBits || blob.size() != 20 + bits / 8 ||
      publicExponent < 3 || publicExponent % 2 == 0) {
    return kNteBadData;
  }
  const BignumPtr modulus(BN_lebin2bn(blob.data() + 20, static_cast<int>(bits / 8), nullptr));
  const BignumPtr exponent(BN_new());
  if (modulus == nullptr || exponent == nullptr ||
      BN_set_word(exponent.get(), publicExponent) != 1) {
    return kNteNoMemory;
  }
  // The announced length must be the modulus's own, and a modulus is odd.
  if (BN_num_bits(modulus.get()) <= static_cast<int>(bits) - 8 || !BN_is_odd(modulus.get())) {
    return kNteBadData;
  }
  // The builder refers to modulus and exponent until the parameters are made from it, so both must
  // live until then. The finished parameters no longer need the builder, which is freed whether or
  // not they were made.
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  if (builder != nullptr &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, modulus.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, exponent.get()) == 1) {
    params = OSSL_PARAM_BLD_to_param(builder);
  }
  OSSL_PARAM_BLD_free(builder);
  EVP_PKEY* pkey = nullptr;
  PkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  const bool made = params != nullptr && context != nullptr &&
                    EVP_PKEY_fromdata_init(context.get()) == 1 &&
                    EVP_PKEY_fromdata(context.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Released before the result is tested, so that both outcomes free it; null is accepted.
  OSSL_PARAM_free(params);
  if (!made) {
    ERR_clear_error();
    return kNteFail;
  }
  key = KeyHandle(pkey, false);
  // Gives up the local reference; the handle holds its own.
  EVP_PKEY_free(pkey);
  return kCryptOk;
}

std::uint32_t GenerateTransferKey(std::unique_ptr<TransferKey>& key) {
  key.reset();
  std::uint8_t raw[kRc4SaltedKeyBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    ERR_clear_error();
    return kNteFail;
  }
  const std::uint32_t result = NewTransferKey(raw, sizeof raw, true, key);
  // Wiped whether or not the key was made, since NewTransferKey works on its own copies.
  OPENSSL_cleanse(raw, sizeof raw);
  return result;
}

std::uint32_t ImportTransferKey(std::span<const std::uint8_t> rawKey,
                                std::unique_ptr<TransferKey>& key) {
  key.reset();
  if (rawKey.empty() || rawKey.size() > sizeof TransferKey::State::raw) return kNteBadKey;
  // A 5-byte key gets the same zero salt as a generated one, so importing the unwrapped bytes of a
  // generated key yields the same key stream. Other lengths are used as they are.
  return NewTransferKey(rawKey.data(), rawKey.size(), rawKey.size() == kRc4SaltedKeyBytes, key);
}

std::uint32_t ExportTransferKeyBlob(const TransferKey& key, const CryptKey* exchangeKey,
                                    std::uint8_t* buffer, std::uint32_t& length) {
  // The only use of this result here: there is no key to wrap the transfer key with.
  if (exchangeKey == nullptr) return kNteNoKey;
  EVP_PKEY* pkey = exchangeKey->Backend().pkey;
  const TransferKey::State& transfer = key.Backend();
  const int size = EVP_PKEY_get_size(pkey);
  // The modulus must hold the raw key and the padding: a 5-byte key needs at least 5 + 11 = 16
  // bytes.
  if (EVP_PKEY_is_a(pkey, "RSA") != 1 || size <= 0 ||
      static_cast<std::size_t>(size) < transfer.rawSize + kPkcs1Overhead) {
    return kNteBadKey;
  }
  const auto modulusBytes = static_cast<std::uint32_t>(size);
  bool sizeOnly = false;
  // The 12 bytes are the blob header and the algorithm of the wrapping key, so a 1024-bit key
  // needs 12 + 128 = 140. Asked before encrypting, so a size query costs no RSA work.
  const std::uint32_t checked = CheckExportBuffer(buffer, length, 12 + modulusBytes, sizeOnly);
  if (checked != kCryptOk || sizeOnly) return checked;
  PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  // Goes in as the room in the buffer and comes out as the bytes produced, which must fill the
  // block exactly. Only the raw key is wrapped; the salt does not travel.
  std::size_t written = modulusBytes;
  if (context == nullptr || EVP_PKEY_encrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(context.get(), buffer + 12, &written, transfer.raw, transfer.rawSize) != 1 ||
      written != modulusBytes) {
    ERR_clear_error();
    return kNteFail;
  }
  WriteBlobHeader(buffer, 0x01, kCalgRc4);
  WriteLe32(buffer + 8, kCalgRsaKeyx);
  // CryptoAPI keeps the RSA block least-significant byte first.
  std::reverse(buffer + 12, buffer + 12 + modulusBytes);
  length = 12 + modulusBytes;
  return kCryptOk;
}

// Encrypts in place and carries the stream position from call to call: 3 bytes and then 5 give the
// same result as 8 at once, as long as the first call is not final. After a failure, chunks
// already done stay encrypted, so the data cannot simply be passed in again.
std::uint32_t EncryptTransfer(TransferKey& key, bool final, std::uint8_t* data,
                              std::uint32_t length) {
  if (data == nullptr && length != 0) return kNteBadData;
  TransferKey::State& state = key.Backend();
  constexpr std::uint32_t kChunk = 1u << 30;  // the engine counts in int
  std::uint32_t done = 0;
  while (done < length) {
    // A length of 2.5 * 2^30 is done as two full chunks and one of 2^29 bytes.
    const std::uint32_t count = std::min(kChunk, length - done);
    int produced = 0;
    if (EVP_EncryptUpdate(state.context, data + done, &produced, data + done,
                          static_cast<int>(count)) != 1 ||
        produced != static_cast<int>(count)) {
      ERR_clear_error();
      return kNteFail;
    }
    done += count;
  }
  // A final call ends the series: the next one starts from the first key stream byte again.
  if (final &&
      EVP_EncryptInit_ex2(state.context, nullptr, state.effective, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return kNteFail;
  }
  return kCryptOk;
}

std::uint32_t UnwrapTransferKeyBlob(const CryptKey& privateKey, std::span<const std::uint8_t> blob,
                                    std::vector<std::uint8_t>& rawKey) {
  // Cleared first, so a failed call leaves no bytes of an earlier key behind.
  rawKey.clear();
  if (!privateKey.HasPrivatePart()) return kNteBadKey;
  EVP_PKEY* pkey = privateKey.Backend().pkey;
  const int size = EVP_PKEY_get_size(pkey);
  if (EVP_PKEY_is_a(pkey, "RSA") != 1 || size <= 0) return kNteBadKey;
  const auto modulusBytes = static_cast<std::size_t>(size);
  // The exact size is tested before the header is read, and it also makes the block copied below
  // as long as the modulus.
  if (blob.size() != 12 + modulusBytes || !IsBlobHeader(blob.data(), 0x01, kCalgRc4) ||
      ReadLe32(blob.data() + 8) != kCalgRsaKeyx) {
    return kNteBadData;
  }
  SecretBytes block(modulusBytes);
  // Undoes the byte reversal of ExportTransferKeyBlob, as OpenSSL expects the most significant
  // byte first.
  std::reverse_copy(blob.begin() + 12, blob.end(), block.data());
  // The decryption needs room for a full modulus, although only a few bytes are kept.
  SecretBytes plain(modulusBytes);
  std::size_t plainLength = plain.size();
  PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  // A failed decryption and a key outside 5 to 7 bytes give the same result. A 16-byte key, for
  // example, can be exported by ExportTransferKeyBlob but is refused here.
  if (context == nullptr || EVP_PKEY_decrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(context.get(), plain.data(), &plainLength, block.data(),
                       block.size()) != 1 ||
      plainLength < kMinWrappedKeyBytes || plainLength > kMaxWrappedKeyBytes) {
    ERR_clear_error();
    return kNteBadData;
  }
  rawKey.assign(plain.data(), plain.data() + plainLength);
  return kCryptOk;
}

std::uint32_t LoadPrivateKeyFile(std::u16string_view path, std::unique_ptr<CryptKey>& key) {
  key.reset();
  std::string osPath;
  if (!ToOsPath(path, osPath)) return kNteBadKeyset;
  SecretBytes content(kMaxKeyFileBytes);
  std::size_t length = 0;
  const std::uint32_t read = ReadKeyFile(osPath, content, length);
  if (read != kCryptOk) return read;
  // No magic line is asked for, unlike in a container: the PEM key may start at the first byte.
  EVP_PKEY* pkey = ParsePrivateKey(content.data(), length);
  if (pkey == nullptr) {
    ERR_clear_error();
    return kNteBadKeyState;
  }
  key = KeyHandle(pkey, true);
  // The handle has its own reference, so the one from parsing is released.
  EVP_PKEY_free(pkey);
  return kCryptOk;
}

std::uint32_t CreatePrivateKeyFile(std::u16string_view path, std::unique_ptr<CryptKey>& key, std::uint32_t bits) {
  key.reset();
  // The same size rules as in ImportRsaPublicKeyBlob, so the public half can be exported and
  // imported again.
  if (bits < kMinRsaKeyBits || bits > kMaxRsaKeyBits || bits % 8 != 0) return kNteBadFlags;
  std::string osPath;
  if (!ToOsPath(path, osPath)) return kNteBadKeyset;
  struct stat info {};
  // An early look that saves generating a pair for a name already taken; lstat also counts a link
  // that leads nowhere. A file that appears later is still caught, because storing with replace
  // false fails with kNteExists.
  if (lstat(osPath.c_str(), &info) == 0) return kNteExists;
  EVP_PKEY* pkey = GenerateRsaPair(bits);
  if (pkey == nullptr) return kNteFail;
  const std::uint32_t stored = StorePrivateKey(osPath, pkey, nullptr, false);
  // The key is handed out only once it is on the disk. The local reference is freed below in
  // either case.
  if (stored == kCryptOk) key = KeyHandle(pkey, true);
  EVP_PKEY_free(pkey);
  return stored;
}

std::u16string JoinKeyPath(std::u16string_view folder, std::u16string_view fileName) {
  std::u16string path(folder);
  // "/k" and "/k/" with "a" both give "/k/a". An empty folder adds no slash, which would turn a
  // relative name into one at the root.
  if (!path.empty() && path.back() != u'/') path += u'/';
  path += fileName;
  return path;
}

}  // namespace platform
