// The registry store's file reader and orrery-reg's command line.
//
// A file is read into a tree, written back and read again: the second reading must be clean and
// give the same tree, and writing it again the same bytes. The same text in UTF-16LE with its
// byte-order mark must read as the UTF-8 text does. A command line runs against a store whose file
// the fuzzer writes: a command that fails must leave every file of the store as it was, and a
// value that "add" reports stored must read back as the command's data says.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/registry_file_format.h"
#include "platform/registry_files.h"
#include "platform/text_encoding.h"
#include "tools/orrery_reg.h"

namespace {

using fuzz_support::Input;
using platform::RegistryHive;
using platform::RegistryKeyNode;

bool SameTree(const RegistryKeyNode& a, const RegistryKeyNode& b) {
  if (a.name != b.name || a.values.size() != b.values.size() || a.subKeys.size() != b.subKeys.size()) return false;
  for (auto i = a.values.begin(), j = b.values.begin(); i != a.values.end(); ++i, ++j) {
    if (i->first != j->first || i->second.name != j->second.name || i->second.type != j->second.type ||
        i->second.data != j->second.data) {
      return false;
    }
  }
  for (auto i = a.subKeys.begin(), j = b.subKeys.begin(); i != a.subKeys.end(); ++i, ++j) {
    if (i->first != j->first || !SameTree(*i->second, *j->second)) return false;
  }
  return true;
}

void CheckFileReader(std::string_view bytes, RegistryHive hive) {
  RegistryKeyNode first;
  const bool clean = platform::ParseRegistryFile(bytes, hive, first);
  const std::string written = platform::SerializeRegistryFile(first, hive);
  RegistryKeyNode second;
  FUZZ_CHECK(platform::ParseRegistryFile(written, hive, second));
  FUZZ_CHECK(SameTree(first, second));
  FUZZ_CHECK(platform::SerializeRegistryFile(second, hive) == written);

  // The UTF-16LE form of a valid UTF-8 text reads alike, line ends and all.
  std::string_view text = bytes;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.substr(0, 2) == "\xFF\xFE" || platform::ToUtf8(platform::FromUtf8(text)) != text) return;
  const std::u16string units = platform::FromUtf8(text);
  std::string wide = "\xFF\xFE";
  for (const char16_t unit : units) {
    wide.push_back(static_cast<char>(unit & 0xFF));
    wide.push_back(static_cast<char>(unit >> 8));
  }
  RegistryKeyNode fromWide;
  FUZZ_CHECK(platform::ParseRegistryFile(wide, hive, fromWide) == clean);
  FUZZ_CHECK(SameTree(first, fromWide));
}

std::filesystem::path StoreFolder() {
  static const std::filesystem::path folder = fuzz_support::MakeScratchFolder("registry");
  return folder;
}

// The store's files and their contents; the lock file beside a hive, which any change attempt
// leaves behind empty, is no part of the store.
std::map<std::string, std::string> StoreFiles() {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(StoreFolder())) {
    if (entry.path().extension() == ".lock") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

void ResetStore(std::string_view machineFile) {
  std::filesystem::remove_all(StoreFolder());
  std::filesystem::create_directory(StoreFolder());
  std::ofstream(StoreFolder() / "HKEY_LOCAL_MACHINE.reg", std::ios::binary) << machineFile;
}

// What "add /t TYPE /d DATA" must store, or false when the data is not of the type.
bool ExpectedData(std::string_view type, std::string_view text, std::uint32_t& typeNumber,
                  std::vector<std::uint8_t>& data) {
  if (type == "REG_SZ") {
    if (platform::ToUtf8(platform::FromUtf8(text)) != text) return false;
    typeNumber = platform::kRegString;
    data = platform::RegistryStringData(platform::FromUtf8(text));
    return true;
  }
  if (type == "REG_DWORD") {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 20) return false;
    std::uint64_t number = 0;
    for (const char c : digits) {
      const int d = platform::HexDigitValue(static_cast<unsigned char>(c));
      if (d < 0 || d >= (hex ? 16 : 10)) return false;
      number = number * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
      if (number > UINT32_MAX) return false;
    }
    typeNumber = platform::kRegDword;
    data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
            static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
    return true;
  }
  typeNumber = platform::kRegBinary;
  data.clear();
  return platform::ParseHexPairs(text, data);
}

void CheckCommandLine(Input& in) {
  ResetStore(in.Piece());
  std::vector<std::string> args;
  const bool structured = in.Bit();
  std::string key, name, type, text;
  if (structured) {
    static const char* const kTypes[] = {"REG_SZ", "REG_DWORD", "REG_BINARY"};
    key = std::string(in.Bit() ? "HKLM\\" : "HKEY_LOCAL_MACHINE\\") + std::string(in.Piece());
    name = std::string(in.Piece());
    type = kTypes[in.Byte() % 3];
    text = std::string(in.Piece());
    args = {"add", key, "/v", name, "/t", type, "/d", text, "/f"};
  } else {
    // Arguments separated by zero bytes.
    std::string current;
    for (const char c : in.Rest()) {
      if (c == '\0') {
        args.push_back(current);
        current.clear();
      } else {
        current.push_back(c);
      }
    }
    args.push_back(current);
  }
  const auto before = StoreFiles();
  std::string out, err;
  const int status = RunOrreryReg(args, out, err);
  FUZZ_CHECK(status == 0 || status == 1);
  if (status != 0) {
    FUZZ_CHECK(StoreFiles() == before);
    // One message; an argument it quotes may itself hold a line break.
    FUZZ_CHECK(err.rfind("orrery-reg: ", 0) == 0 && err.back() == '\n');
    return;
  }
  FUZZ_CHECK(err.empty());
  if (!structured) return;
  std::uint32_t typeNumber = 0;
  std::vector<std::uint8_t> data;
  FUZZ_CHECK(ExpectedData(type, text, typeNumber, data));
  platform::RegistryValue stored;
  const std::u16string path = platform::FromUtf8(std::string_view(key).substr(key.find('\\') + 1));
  FUZZ_CHECK(platform::QueryRegistryValue(RegistryHive::LocalMachine, path, platform::FromUtf8(name), stored) ==
             platform::RegistryResult::Ok);
  FUZZ_CHECK(stored.type == typeNumber && stored.data == data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("ORRERY_REGISTRY_DIR", StoreFolder().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t mode = in.Byte();
  if (mode % 4 == 3) {
    CheckCommandLine(in);
  } else {
    CheckFileReader(in.Rest(), mode % 2 == 0 ? RegistryHive::LocalMachine : RegistryHive::CurrentUser);
  }
  return 0;
}
