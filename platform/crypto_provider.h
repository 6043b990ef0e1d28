// The cryptographic service of secure transfers, shaped like the small part of CryptoAPI that the
// transfer cipher uses: a named, persistent key container of the current user holding one RSA
// key-exchange pair, RC4 transfer keys, and the CryptoAPI blob formats (PUBLICKEYBLOB and
// SIMPLEBLOB, byte for byte as CryptoAPI writes them, integers little-endian). The server side of
// the exchange (a private key file, unwrapping a SIMPLEBLOB) is here too, for the update server
// and for tests.
//
// Every operation answers a result word: 0 for success, otherwise a CryptoAPI error number
// (below), so the logic above reads the same whatever library does the work. Nothing throws,
// prints or logs; no key material ever leaves through a diagnostic.
//
// Windows: the work is CryptoAPI's own (advapi32, the "Microsoft Base Cryptographic Provider
// v1.0" of type PROV_RSA_FULL), the container is the system's per-user key container of that name,
// and the result words are the provider's last-error values as they come. Transfer keys and
// imported public keys live in container-less ("verify") contexts of the same provider.
//
// POSIX: the key container is a key file named after the container, private to its user (file mode
// 0600 in a folder of mode 0700), in the folder named by the environment variable ORRERY_KEY_DIR
// when it is set and not empty, else in a per-user default ($XDG_DATA_HOME/orrery/keys when
// XDG_DATA_HOME is an absolute path, else ~/.local/share/orrery/keys). Key files are always
// written whole to a temporary file, flushed to the disk and renamed into place, so a crash leaves
// either the old or the new file.
//
// Key sizes: on POSIX the container's exchange pair is RSA of kExchangeKeyBits bits, a server's
// pair RSA of the length its maker asks for (kMinRsaKeyBits to kMaxRsaKeyBits), both with the
// public exponent 65537. On Windows the container's pair has the Base provider's default length
// (512 bits), and the provider makes and imports RSA keys of at most 1024 bits: a longer public key
// is refused on import with kNteBadData. Transfer keys are 40-bit RC4 keys; as with CryptoAPI's
// Base provider a 40-bit key has 11 salt bytes of zero, so RC4 is keyed with the 5 key bytes
// followed by 11 zero bytes, and only the 5 key bytes travel in the SIMPLEBLOB (Windows: the zero
// salt is set on every generated key, as some providers salt at random).
//
// Objects are not shared between threads without outside ordering; distinct objects may be used
// from distinct threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Result words (CryptoAPI's numbers).
inline constexpr std::uint32_t kCryptOk = 0;
inline constexpr std::uint32_t kErrorAccessDenied = 0x00000005;  // permissions forbid it
inline constexpr std::uint32_t kErrorMoreData = 0x000000EA;      // the buffer is too small
inline constexpr std::uint32_t kNteBadKey = 0x80090003;          // the key cannot do this
inline constexpr std::uint32_t kNteBadData = 0x80090005;         // a blob or block is malformed
inline constexpr std::uint32_t kNteBadFlags = 0x80090009;         // an unknown flag
inline constexpr std::uint32_t kNteBadKeyState = 0x8009000B;     // unreadable or damaged key file
inline constexpr std::uint32_t kNteNoKey = 0x8009000D;           // the container holds no pair
inline constexpr std::uint32_t kNteNoMemory = 0x8009000E;
inline constexpr std::uint32_t kNteExists = 0x8009000F;          // the container or file exists
inline constexpr std::uint32_t kNteBadKeyset = 0x80090016;       // no such container
inline constexpr std::uint32_t kNteBadKeysetParam = 0x8009001F;  // the container name is unusable
inline constexpr std::uint32_t kNteFail = 0x80090020;            // any other failure

// Flags of AcquireKeyContainer: 0 opens an existing container.
inline constexpr std::uint32_t kCryptNewKeyset = 0x08;
inline constexpr std::uint32_t kCryptDeleteKeyset = 0x10;

// Bits of the container's RSA pair.
inline constexpr std::uint32_t kExchangeKeyBits = 2048;
// The RSA lengths read and made here, in whole bytes. Shorter keys than 512 bits, which CryptoAPI
// would still take, are factored in minutes and are neither made nor read.
inline constexpr std::uint32_t kMinRsaKeyBits = 512;
inline constexpr std::uint32_t kMaxRsaKeyBits = 16384;

// An RSA key: a public key, or a pair (public and private parts). A pair's private part cannot be
// exported through this interface.
class CryptKey {
 public:
  struct State;
  explicit CryptKey(std::unique_ptr<State> state);
  ~CryptKey();
  CryptKey(const CryptKey&) = delete;
  CryptKey& operator=(const CryptKey&) = delete;

  // The modulus length in bits.
  std::uint32_t BitLength() const;
  bool HasPrivatePart() const;
  State& Backend() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// An RC4 transfer key with its running key stream.
class TransferKey {
 public:
  struct State;
  explicit TransferKey(std::unique_ptr<State> state);
  ~TransferKey();
  TransferKey(const TransferKey&) = delete;
  TransferKey& operator=(const TransferKey&) = delete;

  State& Backend() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// An open key container.
class KeyContainer {
 public:
  struct State;
  explicit KeyContainer(std::unique_ptr<State> state);
  ~KeyContainer();
  KeyContainer(const KeyContainer&) = delete;
  KeyContainer& operator=(const KeyContainer&) = delete;

  State& Backend() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The key file that holds the named container; empty when the key folder cannot be determined or
// the name is unusable, and always empty on Windows, where the system keeps the container (empty, longer than 255 units, a control character, a '/' or '\\', or a
// leading '.').
std::u16string KeyContainerPath(std::u16string_view name);

// Opens (flags 0), creates (kCryptNewKeyset) or deletes (kCryptDeleteKeyset) the named container of
// the current user. Open and create set container on success; delete always leaves it empty.
// Open: kNteBadKeyset when there is no key file (or a folder of its path is missing);
// kNteBadKeyState when the file is there but cannot be read, or is not a well-formed container, or
// holds something other than a sound RSA pair; kErrorAccessDenied when a folder of the path may
// not be searched; kNteFail for anything else (the key folder cannot be determined, for instance).
// Create: kNteExists when the file exists; makes the key folder (mode 0700) when it is missing and
// writes an empty container (no pair); kErrorAccessDenied or kNteFail when it cannot.
// Delete: removes the key file; kNteBadKeyset when there is none, kErrorAccessDenied or kNteFail
// when it cannot be removed. A bad name is kNteBadKeysetParam for all three, other flags
// kNteBadFlags. Windows: CryptAcquireContextW with the same flags and its last-error value
// (kNteBadKeyset, kNteExists, kNteBadKeyState, ...); an empty name or one over 255 units is
// kNteBadKeysetParam. The system writes a new pair when the last handle on its container closes.
std::uint32_t AcquireKeyContainer(std::u16string_view name, std::uint32_t flags,
                                  std::unique_ptr<KeyContainer>& container);

// The container's key-exchange pair; kNteNoKey when it has none.
std::uint32_t GetExchangeKey(const KeyContainer& container, std::unique_ptr<CryptKey>& key);

// Makes a new key-exchange pair in the container and stores it in the key file before answering;
// when storing fails the container is left as it was and the result says why.
std::uint32_t GenerateExchangeKey(KeyContainer& container, std::unique_ptr<CryptKey>& key);

// The PUBLICKEYBLOB of an RSA key (a pair's public part): 20 + BitLength()/8 bytes. As with
// CryptExportKey, a null buffer asks for the size, which is stored in length; otherwise length is
// the buffer's size on entry and the bytes written on return (kErrorMoreData, with the size needed
// in length, when the buffer is too small).
std::uint32_t ExportRsaPublicKeyBlob(const CryptKey& key, std::uint8_t* buffer,
                                     std::uint32_t& length);

// Reads a PUBLICKEYBLOB (key-exchange algorithm, "RSA1", kMinRsaKeyBits to kMaxRsaKeyBits bits, an odd exponent > 1,
// exactly the bytes the header announces) into a public key; kNteBadData for anything else.
std::uint32_t ImportRsaPublicKeyBlob(std::span<const std::uint8_t> blob,
                                     std::unique_ptr<CryptKey>& key);

// A fresh random 40-bit RC4 transfer key, its key stream at the start. kNteFail when the random
// source or the RC4 engine is not available.
std::uint32_t GenerateTransferKey(std::unique_ptr<TransferKey>& key);

// An RC4 transfer key from raw key bytes, keyed as CryptoAPI's Base provider keys an imported
// SIMPLEBLOB key: 5 bytes get the 11 zero salt bytes, any other length (1 to 256 bytes) is used
// as it is. kNteBadKey for an empty key or one longer than 256 bytes, kNteFail when the RC4 engine
// is not available. Windows: the Base provider takes keys of 5 to 7 bytes, and 16 bytes as a 5-byte
// key with its 11 salt bytes (RC4 is then keyed with all 16); other lengths are kNteBadData.
std::uint32_t ImportTransferKey(std::span<const std::uint8_t> rawKey,
                                std::unique_ptr<TransferKey>& key);

// The SIMPLEBLOB of a transfer key wrapped under an RSA public key (PKCS#1 v1.5 type 2 padding with
// fresh random padding on every call, so two exports differ): 12 + BitLength()/8 bytes of the
// exchange key. Size query and buffer rules as ExportRsaPublicKeyBlob. kNteNoKey when exchangeKey
// is null.
std::uint32_t ExportTransferKeyBlob(const TransferKey& key, const CryptKey* exchangeKey,
                                    std::uint8_t* buffer, std::uint32_t& length);

// RC4 in place over length bytes; the length does not change. With final set the key stream
// starts again from its first byte on the next call, otherwise it carries on. kNteBadData for a
// null data pointer with a length, kNteFail when the engine fails.
std::uint32_t EncryptTransfer(TransferKey& key, bool final, std::uint8_t* data,
                              std::uint32_t length);

// Unwraps a SIMPLEBLOB (RC4 under the key-exchange algorithm, the ciphertext exactly as long as
// the private key's modulus) with an RSA pair into the raw key bytes (no salt): a key of 40 to 56
// bits, as the Base provider accepts. kNteBadKey when the key has no private part, kNteBadData for
// a malformed blob, bad padding or a key of another length; rawKey is then empty.
std::uint32_t UnwrapTransferKeyBlob(const CryptKey& privateKey, std::span<const std::uint8_t> blob,
                                    std::vector<std::uint8_t>& rawKey);

// Reads an RSA pair from a private key file (PEM, PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE
// KEY", unencrypted). kNteBadKeyset when the file is missing, kNteBadKeyState when it cannot be
// read, is damaged or holds another kind of key, kErrorAccessDenied when a folder of the path may
// not be searched.
std::uint32_t LoadPrivateKeyFile(std::u16string_view path, std::unique_ptr<CryptKey>& key);

// Makes a new RSA pair of bits bits and writes it as an unencrypted PKCS#8 PEM private key file of
// mode 0600 at path (its folder must exist). Never replaces a file: kNteExists when the path
// exists. kNteBadFlags, with nothing written, for bits outside kMinRsaKeyBits to kMaxRsaKeyBits or
// not a multiple of 8. Windows: the file takes its permissions from its folder, and the Base
// provider's error answers a length it does not make (over 1024 bits).
std::uint32_t CreatePrivateKeyFile(std::u16string_view path, std::unique_ptr<CryptKey>& key,
                                   std::uint32_t bits = kExchangeKeyBits);

// A file name inside a folder, joined with the platform's separator.
std::u16string JoinKeyPath(std::u16string_view folder, std::u16string_view fileName);

}  // namespace platform
