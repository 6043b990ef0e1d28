// The launcher's fixed names and the settings its start-up reads: the command-line switch, the data
// folder, the default update server, the registry server list and the publisher key that vouches
// for a downloaded portal library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/signature.h"
#include "support/utf16.h"

inline constexpr char16_t kRegistryBasePath[] = u"Software\\Haldenworks\\Orrery";
inline constexpr std::uint16_t kUpdateServerPort = 60003;
inline constexpr char16_t kLogFileName[] = u"LogFile.txt";
inline constexpr char16_t kLibraryFileName[] = u"Brindle.dll";
inline constexpr char kLibraryEntryName[] = "BeginOrrery";
// The library's name on the update server. The publisher's detached signature lies beside it,
// under the same name with ".sig" added.
inline constexpr char16_t kServerLibraryPath[] = u"Brindle\\Brindle.dll";

// Units of the buffer that holds the lower-cased command line, terminator included.
inline constexpr std::size_t kCommandLineUnits = 4096;

// True when the first kCommandLineUnits - 1 units of the command line, with A to Z lowered,
// contain "/uninst" anywhere (also inside a longer word).
bool HasUninstallSwitch(std::u16string_view commandLine);

// Picks the data folder below the common application-data folder baseFolder: "<base>/Orrery" when
// that is an existing folder, else "<base>/Brindle", which is created when missing (a failure to
// create it shows only when the folder is entered). Answers 1 with the folder in dataFolder, or 0
// (dataFolder empty) when a name would not fit in kMaxPathUnits units.
int ChooseDataFolder(const char16_t* baseFolder, char16_t (&dataFolder)[kMaxPathUnits]);

// The default update server's host name: the environment's ORRERY_SERVER when set and not empty,
// else the one the launcher was built with.
std::string DefaultServerHost();

struct RegistryServer {
  std::uint32_t address;  // IPv4, network byte order, as stored
  std::uint16_t port;     // host byte order
};

// The further update servers listed in the machine store ("NumServers", "Servers" under the base
// key). A missing, malformed or out-of-range list gives none, silently.
std::vector<RegistryServer> ReadRegistryServerList();

using PublisherKey = std::array<std::uint8_t, platform::kP256PublicKeyBytes>;

// 130 hexadecimal digits (either case) that spell a P-256 public key as its uncompressed point;
// anything else, a point off the curve included, is no key.
std::optional<PublisherKey> ParsePublisherKeyHex(std::string_view hex);

// The key the launcher was built with, if it was built with a valid one.
std::optional<PublisherKey> BuiltInPublisherKey();

// The publisher key: the machine store's REG_BINARY value "PublisherKey" under the base key when
// it is present (a value that is not exactly a 65-byte uncompressed point of P-256 then means no
// key), else the built-in key.
std::optional<PublisherKey> LoadPublisherKey();

enum class SignatureCheck { Verified, NoPublisherKey, NoSignature, BadSignature };

// Checks the file libraryPath against the detached DER signature (ECDSA P-256, SHA-256) in
// signaturePath (null when none could be fetched) under key. A missing signature file is
// NoSignature; a signature file that is not one strict DER signature, a library that cannot be
// read, or a signature that does not match is BadSignature.
SignatureCheck CheckLibrarySignature(const char16_t* libraryPath, const char16_t* signaturePath,
                                     const std::optional<PublisherKey>& key);

// The log line that names a failed check; null for Verified.
const char16_t* SignatureFailureLine(SignatureCheck check);
