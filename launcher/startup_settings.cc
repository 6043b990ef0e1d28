/*
 * Turns the command line, the environment, the registry and the build settings into the values
 * start-up works with, and checks a library file against the publisher's signature. The functions
 * keep no state between calls, so a changed setting shows at the next call. Failures come back as
 * a 0, an empty list, an empty optional or an enum value. A key goes from LoadPublisherKey into
 * CheckLibrarySignature, whose answer SignatureFailureLine turns into a log line.
 */
#include "launcher/startup_settings.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "platform/text_encoding.h"
#include "support/file_utils.h"
#include "support/registry_store.h"
#include "support/text_format.h"

// Both come from the build settings (launcher/CMakeLists.txt); a compile outside the build, such
// as a syntax check, knows no default server and no key.
#ifndef ORRERY_DEFAULT_SERVER_NAME
#define ORRERY_DEFAULT_SERVER_NAME ""
#endif
#ifndef ORRERY_PUBLISHER_KEY_HEX
#define ORRERY_PUBLISHER_KEY_HEX ""
#endif

namespace {

// Composes "<base>/<name>" into the buffer; 0 when it would not fit.
int ComposeIn(char16_t (&out)[kMaxPathUnits], const char16_t* base, const char16_t* name) {
  const std::size_t length = U16Length(base) + 1 + U16Length(name);
  // The terminator needs a unit too: a 252-unit base with "Orrery" gives length 259 and just fits
  // in 260 units, while "Brindle" gives 260 and is refused.
  if (length + 1 > kMaxPathUnits) {
    out[0] = 0;
    return 0;
  }
  Format(out, u"%s/%s", base, name);
  return 1;
}

// False for a file larger than maxBytes, which is then left unread.
bool ReadWholeFile(const char16_t* path, std::vector<std::uint8_t>& bytes,
                   std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max()) {
  std::uint64_t size = 0;
  if (!platform::QueryFileSize(path, size) || size > maxBytes) return false;
  platform::FileStream file;
  if (!file.Open(path, u"rb")) return false;
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A short read, as when the file shrinks after its size was taken, counts as failure, so callers
  // do not check part of a file.
  return file.Read(bytes.data(), bytes.size()) == bytes.size();
}

}  // namespace

bool HasUninstallSwitch(std::u16string_view commandLine) {
  char16_t copy[kCommandLineUnits];
  CopyTruncated(copy, kCommandLineUnits, commandLine);
  AsciiLowerInPlace(copy);
  return std::u16string_view(copy).find(u"/uninst") != std::u16string_view::npos;
}

int ChooseDataFolder(const char16_t* baseFolder, char16_t (&dataFolder)[kMaxPathUnits]) {
  if (!ComposeIn(dataFolder, baseFolder, u"Orrery")) return 0;
  if (DirectoryExists(dataFolder)) return 1;
  if (!ComposeIn(dataFolder, baseFolder, u"Brindle")) return 0;
  MakeDirectory(dataFolder);
  return 1;
}

std::string DefaultServerHost() {
  const std::optional<std::string> configured = platform::EnvironmentValue("ORRERY_SERVER");
  if (configured && !configured->empty()) return *configured;
  return ORRERY_DEFAULT_SERVER_NAME;
}

std::vector<RegistryServer> ReadRegistryServerList() {
  std::vector<RegistryServer> servers;
  std::uint32_t count = 0;
  if (!ReadRegDword(RegRootMachine, u"", u"NumServers", &count)) return servers;
  const auto signedCount = static_cast<std::int32_t>(count);
  // The range is tested before count is multiplied, as count * 8 could wrap: 0x80000001 * 8 comes
  // out as 8 in 32 bits. As a signed number that count is negative and stops here.
  if (signedCount < 1 || signedCount > 255) return servers;
  std::vector<std::uint8_t> table(count * 8);
  std::uint32_t size = count * 8;
  if (!ReadRegBinary(RegRootMachine, u"", u"Servers", table.data(), &size)) return servers;
  // size now holds the bytes read, so a short value gives its whole entries: count 3 with 20 bytes
  // gives 20 / 8 = 2. A value longer than the table has already failed the read above.
  const std::uint32_t entries = std::min(count, size / 8);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint8_t* entry = table.data() + i * 8;
    RegistryServer server{};
    std::memcpy(&server.address, entry, 4);
    // Low byte first, whatever the host's byte order: 6a ea gives 0xEA6A, which is 60010.
    server.port = static_cast<std::uint16_t>(entry[4] | (entry[5] << 8));
    servers.push_back(server);
  }
  return servers;
}

std::optional<PublisherKey> ParsePublisherKeyHex(std::string_view hex) {
  PublisherKey key{};
  std::vector<std::uint8_t> bytes;
  // The length is tested first because the copy below fills a fixed array of 65 bytes.
  if (hex.size() != key.size() * 2 || !platform::ParseHexPairs(hex, bytes)) return std::nullopt;
  if (!platform::IsP256PublicKey(bytes)) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::optional<PublisherKey> BuiltInPublisherKey() { return ParsePublisherKeyHex(ORRERY_PUBLISHER_KEY_HEX); }

std::optional<PublisherKey> LoadPublisherKey() {
  PublisherKey key{};
  std::uint32_t size = static_cast<std::uint32_t>(key.size());
  if (ReadRegBinary(RegRootMachine, u"", u"PublisherKey", key.data(), &size)) {
    // A shorter value also reads successfully and leaves the tail of key zero, so the length is
    // compared before the point is tested.
    if (size != key.size() || !platform::IsP256PublicKey(key)) return std::nullopt;
    return key;
  }
  // A failed read that changed the size found a value too long for the key.
  if (size != key.size()) return std::nullopt;
  return BuiltInPublisherKey();
}

SignatureCheck CheckLibrarySignature(const char16_t* libraryPath, const char16_t* signaturePath,
                                     const std::optional<PublisherKey>& key) {
  if (!key) return SignatureCheck::NoPublisherKey;
  if (signaturePath == nullptr || !FileExists(signaturePath)) return SignatureCheck::NoSignature;
  // No DER signature of P-256 is longer, so a larger file is refused unread.
  std::vector<std::uint8_t> signature;
  platform::P256RawSignature raw{};
  if (!ReadWholeFile(signaturePath, signature, platform::kP256MaxDerSignatureBytes) ||
      !platform::DecodeDerSignature(signature, raw)) {
    return SignatureCheck::BadSignature;
  }
  std::vector<std::uint8_t> library;
  // Read after the signature has been decoded, so a malformed signature costs no pass over the
  // library.
  if (!ReadWholeFile(libraryPath, library)) return SignatureCheck::BadSignature;
  return platform::VerifyP256Signature(*key, library, raw) ? SignatureCheck::Verified : SignatureCheck::BadSignature;
}

const char16_t* SignatureFailureLine(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::Verified:
      return nullptr;
    case SignatureCheck::NoPublisherKey:
      return u"Signature check failed (%s): no publisher key";
    case SignatureCheck::NoSignature:
      return u"Signature check failed (%s): no signature file";
    case SignatureCheck::BadSignature:
      return u"Signature check failed (%s): bad signature";
  }
  // Reached just for a value outside the enum. The switch has no default, so a compiler can warn
  // when a new result lacks its line.
  return nullptr;
}
