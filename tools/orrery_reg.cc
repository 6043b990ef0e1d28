/*
 * Carries out one registry command given as a list of arguments. ParseCommandLine turns the
 * arguments into a Command, and RunAdd, RunQuery or RunDelete then acts on it through the platform
 * registry functions and appends its text to out. Errors travel upward as an optional Failure,
 * where an empty optional means success; only RunOrreryReg turns one into the prefixed line in err
 * and status 1. The runners do their own checks before they write, since the data of an add can
 * only be judged once its type is known.
 */
#include "tools/orrery_reg.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/registry_file_format.h"
#include "platform/registry_files.h"
#include "platform/text_encoding.h"

namespace {

using platform::RegistryHive;
using platform::RegistryResult;
using platform::RegistryValue;

// Repeats the options that ParseCommandLine accepts and the types that RunAdd accepts, so a change
// to either needs a change here.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  orrery-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
    "  orrery-reg query KEY [/v NAME | /ve]\n"
    "  orrery-reg delete KEY [/v NAME | /ve] /f\n"
    "\n"
    "  KEY      ROOT\\PATH, ROOT one of HKLM, HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER\n"
    "           (quote it in the shell: the backslashes separate the key names)\n"
    "  /v NAME  the value NAME; /ve the key's default value\n"
    "  /t TYPE  REG_SZ (the default), REG_DWORD or REG_BINARY\n"
    "  /d DATA  REG_SZ: the text; REG_DWORD: a number, decimal or 0x hex;\n"
    "           REG_BINARY: hex digits without separators, e.g. C0A8010A63EA0000\n"
    "  /f       add: overwrite an existing value; delete: confirms it (nothing is asked)\n"
    "\n"
    "add without /v or /ve creates the key; delete without them removes the key and all below it.\n"
    "The store is the folder ORRERY_REGISTRY_DIR when set (HKEY_LOCAL_MACHINE.reg, HKEY_CURRENT_USER.reg).\n";

// Printed by add and delete; a query prints what it found instead.
constexpr std::string_view kDone = "The operation completed successfully.\n";

enum class Operation { Add, Query, Delete };

struct Command {
  Operation operation = Operation::Query;
  RegistryHive hive = RegistryHive::LocalMachine;
  // Keeps a trailing backslash as typed, whereas shownKey drops it.
  std::u16string keyPath;
  std::u16string shownKey;  // the full key name as printed
  // Three states: not set means the command is about the key itself, set but empty means its
  // default value, and otherwise it is a named value.
  std::optional<std::u16string> valueName;
  // Type and data are kept as typed and checked in RunAdd, because /d may come before /t and its
  // meaning depends on the type.
  std::optional<std::string> typeName;
  std::optional<std::string> data;
  // Lets add replace an existing value, and is required by delete. A query cannot set it.
  bool force = false;
};

// One line for standard error.
struct Failure {
  std::string message;
};

// Changes ASCII letters only, whatever the locale. Bytes of multi-byte UTF-8 characters are
// outside A to Z and stay as they are.
std::string Lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lowered;
}

bool IsHelp(std::string_view arg) {
  const std::string a = Lower(arg);
  return a == "/?" || a == "-?" || a == "--help" || a == "-h" || a == "/h";
}

// Converts to UTF-16 and back and compares. Text that does not survive the round trip, such as a
// lone 0xFF byte, would be stored as something other than what was typed, so callers refuse it.
bool IsValidUtf8(std::string_view text) { return platform::ToUtf8(platform::FromUtf8(text)) == text; }

std::optional<Failure> ParseKey(std::string_view key, Command& command) {
  if (!IsValidUtf8(key)) return Failure{"the key name is not valid UTF-8"};
  // Without a backslash this is npos, so the whole text is taken as the root and the path stays
  // empty. A key that starts with a backslash, such as \\host\HKLM\K, has an empty root and is
  // refused as unknown.
  const std::size_t slash = key.find('\\');
  const std::string root = Lower(key.substr(0, slash));
  if (root == "hklm" || root == "hkey_local_machine") {
    command.hive = RegistryHive::LocalMachine;
  } else if (root == "hkcu" || root == "hkey_current_user") {
    command.hive = RegistryHive::CurrentUser;
  } else {
    return Failure{"unknown root in \"" + std::string(key) +
                   "\" (use HKLM, HKEY_LOCAL_MACHINE, HKCU or HKEY_CURRENT_USER)"};
  }
  if (slash != std::string_view::npos) command.keyPath = platform::FromUtf8(key.substr(slash + 1));
  std::u16string_view shownPath = command.keyPath;
  // Trims only the shown form. For "HKLM\" nothing is left, and the check below then adds no
  // separator after the root's name.
  if (!shownPath.empty() && shownPath.back() == u'\\') shownPath.remove_suffix(1);
  command.shownKey = std::u16string(platform::RegistryHiveName(command.hive));
  if (!shownPath.empty()) {
    command.shownKey.push_back(u'\\');
    command.shownKey.append(shownPath);
  }
  return std::nullopt;
}

// Reads args[0] unchecked, so the caller must make sure there is at least one argument. Stops at
// the first problem; the command may be partly filled by then and must not be run.
std::optional<Failure> ParseCommandLine(const std::vector<std::string>& args, Command& command) {
  const std::string operation = Lower(args[0]);
  if (operation == "add") {
    command.operation = Operation::Add;
  } else if (operation == "query") {
    command.operation = Operation::Query;
  } else if (operation == "delete") {
    command.operation = Operation::Delete;
  } else {
    return Failure{"unknown operation \"" + args[0] + "\" (use add, query or delete)"};
  }
  // A second argument starting with a slash is an option, not a key: "query /v x" is reported as a
  // missing KEY and not as an unknown root.
  if (args.size() < 2 || args[1].empty() || args[1][0] == '/')
    return Failure{"missing KEY after " + operation};
  if (std::optional<Failure> failure = ParseKey(args[1], command)) return failure;

  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Either "/" or "-" introduces an option, in upper or lower case. A plain word or a lone slash
    // gives an empty text, which matches no branch and ends in the error at the bottom.
    const std::string sw = (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-')) ? Lower(arg.substr(1)) : "";
    // Takes the following argument as the option's operand and moves i past it, so the loop does
    // not read it as an option. It is taken whatever it looks like: in "/d -1" the "-1" is data.
    const auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (sw == "v" || sw == "ve") {
      // The optional itself records that one of the two was given. Since /ve stores an empty but
      // present name, /ve followed by /v is caught as well.
      if (command.valueName) return Failure{"more than one of /v and /ve"};
      if (sw == "ve") {
        command.valueName = u"";
        continue;
      }
      std::optional<std::string> name = next();
      if (!name) return Failure{"/v needs a value name"};
      if (!IsValidUtf8(*name)) return Failure{"the value name is not valid UTF-8"};
      command.valueName = platform::FromUtf8(*name);
    } else if (sw == "t" && command.operation == Operation::Add) {
      if (command.typeName) return Failure{"/t given twice"};
      command.typeName = next();
      if (!command.typeName) return Failure{"/t needs a type (REG_SZ, REG_DWORD or REG_BINARY)"};
    } else if (sw == "d" && command.operation == Operation::Add) {
      if (command.data) return Failure{"/d given twice"};
      command.data = next();
      if (!command.data) return Failure{"/d needs the data"};
    } else if (sw == "f" && command.operation != Operation::Query) {
      command.force = true;
    } else {
      // Also reached by options that exist but belong to another operation, such as /f with query
      // or /d with delete.
      return Failure{"\"" + arg + "\" is not an option of " + operation};
    }
  }
  return std::nullopt;
}

// A number from 0 to 4294967295, decimal or 0x hex.
std::optional<Failure> ParseDword(std::string_view text, std::uint32_t& value) {
  int base = 10;
  std::string_view digits = text;
  // At least one character must follow the prefix. A bare "0x" is therefore read as decimal and
  // fails at the x. Leading zeros mean nothing special: "000012" is twelve.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return Failure{"\"" + std::string(text) + "\" is not a number"};
  std::uint64_t number = 0;
  for (char c : digits) {
    const int d = platform::HexDigitValue(static_cast<unsigned char>(c));
    // The digit value is compared with the base, so "a", worth 10, is refused in a decimal number.
    // A sign is not a digit, which rules out negative numbers.
    if (d < 0 || d >= base) return Failure{"\"" + std::string(text) + "\" is not a number (decimal, or hex after 0x)"};
    number = number * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checked after every digit so that the 64-bit sum cannot wrap: at most 4294967295 goes into
    // the next step, and times 16 plus 15 that is 68719476735.
    if (number > UINT32_MAX) return Failure{"\"" + std::string(text) + "\" is out of range for REG_DWORD"};
  }
  value = static_cast<std::uint32_t>(number);
  return std::nullopt;
}

std::optional<Failure> ParseHex(std::string_view text, std::vector<std::uint8_t>& bytes) {
  // Tested first to give a message of its own; "C0A" fails here.
  if (text.size() % 2 != 0) return Failure{"bad hex data: an odd number of digits"};
  if (!platform::ParseHexPairs(text, bytes)) return Failure{"bad hex data: \"" + std::string(text) + "\""};
  return std::nullopt;
}

// Returns an empty view for a type without a name, which ValueLine replaces by the number in hex.
std::string_view TypeName(std::uint32_t type) {
  switch (type) {
    case platform::kRegNone: return "REG_NONE";
    case platform::kRegString: return "REG_SZ";
    case platform::kRegExpandString: return "REG_EXPAND_SZ";
    case platform::kRegBinary: return "REG_BINARY";
    case platform::kRegDword: return "REG_DWORD";
    case platform::kRegDwordBigEndian: return "REG_DWORD_BIG_ENDIAN";
    case platform::kRegLink: return "REG_LINK";
    case platform::kRegMultiString: return "REG_MULTI_SZ";
    case 8: return "REG_RESOURCE_LIST";
    case 9: return "REG_FULL_RESOURCE_DESCRIPTOR";
    case 10: return "REG_RESOURCE_REQUIREMENTS_LIST";
    case platform::kRegQword: return "REG_QWORD";
    default: return {};
  }
}

// Writes no leading zeros. The loop runs at least once, so zero gives "0"; 31 gives the digit for
// 15 first and then puts the 1 in front of it.
std::string Hex(std::uint64_t number, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[number & 0xF]);
    number >>= 4;
  } while (number != 0);
  return text;
}

// Joins byte pairs, low byte first: FC 00 becomes U+00FC. An odd last byte is dropped. The
// condition adds to i instead of subtracting from the size, which would wrap for empty data.
std::u16string Units(const std::vector<std::uint8_t>& data) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return units;
}

// The value's line as the Windows tool prints it: four spaces, name, type and data between them.
std::string ValueLine(const RegistryValue& value) {
  std::string line = "    ";
  line += value.name.empty() ? "(Default)" : platform::ToUtf8(value.name);
  line += "    ";
  const std::string_view type = TypeName(value.type);
  line += type.empty() ? "0x" + Hex(value.type, false) : std::string(type);
  line += "    ";
  const std::vector<std::uint8_t>& d = value.data;
  if (value.type == platform::kRegString || value.type == platform::kRegExpandString) {
    std::u16string text = Units(d);
    // String data normally ends with a zero unit; the text is cut at the first one, and data
    // without one is printed whole.
    const std::size_t end = text.find(u'\0');
    if (end != std::u16string::npos) text.resize(end);
    line += platform::ToUtf8(text);
  } else if (value.type == platform::kRegMultiString) {
    std::u16string text = Units(d);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    std::string joined;
    // Zero units at the end are gone by now, so those left separate the strings and are shown as a
    // backslash and a 0: "a", 0, "b", 0, 0 prints as a\0b. Going byte by byte is fine here because
    // a zero byte in UTF-8 stands only for U+0000.
    for (char c : platform::ToUtf8(text)) {
      if (c == '\0') {
        joined += "\\0";
      } else {
        joined.push_back(c);
      }
    }
    line += joined;
  } else if ((value.type == platform::kRegDword && d.size() == 4) ||
             (value.type == platform::kRegQword && d.size() == 8)) {
    std::uint64_t number = 0;
    // Goes from the last byte to the first because the lowest byte is stored first: 0A 00 00 00
    // gives 10, printed as 0xa.
    for (std::size_t i = d.size(); i-- > 0;) number = (number << 8) | d[i];
    line += "0x" + Hex(number, false);
  } else {
    // Other types end up here, and so does a REG_DWORD or REG_QWORD whose data has the wrong size:
    // the bytes are shown in stored order, two digits each.
    for (std::uint8_t b : d) {
      line.push_back("0123456789ABCDEF"[b >> 4]);
      line.push_back("0123456789ABCDEF"[b & 0xF]);
    }
  }
  line.push_back('\n');
  return line;
}

// Meant for results other than Ok. Those without a text of their own are reported as a problem
// with the hive's file, or with a placeholder when there is no path for it.
std::string StoreFailure(const Command& command, RegistryResult result) {
  switch (result) {
    case RegistryResult::NotFound: return "the system was unable to find the specified registry key or value";
    case RegistryResult::InvalidName: return "invalid key or value name";
    case RegistryResult::HasSubKeys: return "the key has sub-keys";
    default: break;
  }
  const std::u16string file = platform::RegistryHiveFile(command.hive);
  return "the registry store " + (file.empty() ? std::string("(no place for it)") : platform::ToUtf8(file)) +
         " cannot be read or written";
}

// Without a value name it creates the key alone. With one, type and data are converted first and
// an existing value is looked for next, so the write is the last step and a refusal leaves the
// store as it was.
std::optional<Failure> RunAdd(const Command& command, std::string& out) {
  RegistryResult result;
  if (!command.valueName) {
    if (command.typeName || command.data) return Failure{"/t and /d need /v NAME or /ve"};
    result = platform::CreateRegistryKey(command.hive, command.keyPath);
  } else {
    const std::string type = command.typeName ? Lower(*command.typeName) : "reg_sz";
    std::uint32_t typeNumber = platform::kRegString;
    std::vector<std::uint8_t> data;
    // A missing /d counts as empty text, which gives REG_SZ an empty string. REG_DWORD has no such
    // default and asks for a number.
    const std::string text = command.data.value_or("");
    if (type == "reg_sz") {
      if (!IsValidUtf8(text)) return Failure{"the data is not valid UTF-8"};
      data = platform::RegistryStringData(platform::FromUtf8(text));
    } else if (type == "reg_dword") {
      if (!command.data) return Failure{"REG_DWORD needs /d NUMBER"};
      std::uint32_t number = 0;
      if (std::optional<Failure> failure = ParseDword(text, number)) return failure;
      typeNumber = platform::kRegDword;
      // Lowest byte first, the order ValueLine reads back: 258 is stored as 02 01 00 00.
      data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
              static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
    } else if (type == "reg_binary") {
      if (std::optional<Failure> failure = ParseHex(text, data)) return failure;
      typeNumber = platform::kRegBinary;
    } else {
      // The type name is certain to be set here, since a missing one became reg_sz above.
      return Failure{"unknown type \"" + *command.typeName + "\" (use REG_SZ, REG_DWORD or REG_BINARY)"};
    }
    if (!command.force) {
      RegistryValue existing;
      const RegistryResult found =
          platform::QueryRegistryValue(command.hive, command.keyPath, *command.valueName, existing);
      if (found == RegistryResult::Ok) {
        return Failure{
            "the value " +
            (command.valueName->empty() ? std::string("(Default)") : platform::ToUtf8(*command.valueName)) +
            " exists; add /f to overwrite it"};
      }
      // Only NotFound allows the write to go ahead. If the store could not be read, it is unknown
      // whether a value would be overwritten, so the command stops.
      if (found != RegistryResult::NotFound) return Failure{StoreFailure(command, found)};
    }
    result = platform::SetRegistryValue(command.hive, command.keyPath, *command.valueName, typeNumber, data);
  }
  if (result != RegistryResult::Ok) return Failure{StoreFailure(command, result)};
  out += kDone;
  return std::nullopt;
}

// Appends to out only after the store has answered Ok, so a failed query prints nothing. The
// heading is the full key name, even when the key was typed with a short root.
std::optional<Failure> RunQuery(const Command& command, std::string& out) {
  const std::string key = platform::ToUtf8(command.shownKey);
  if (command.valueName) {
    RegistryValue value;
    const RegistryResult result =
        platform::QueryRegistryValue(command.hive, command.keyPath, *command.valueName, value);
    if (result != RegistryResult::Ok) return Failure{StoreFailure(command, result)};
    out += "\n" + key + "\n" + ValueLine(value) + "\n";
    return std::nullopt;
  }
  std::vector<RegistryValue> values;
  std::vector<std::u16string> subKeys;
  const RegistryResult result = platform::ListRegistryKey(command.hive, command.keyPath, values, subKeys);
  if (result != RegistryResult::Ok) return Failure{StoreFailure(command, result)};
  out += "\n" + key + "\n";
  for (const RegistryValue& value : values) out += ValueLine(value);
  // This blank line separates values from sub-keys and is printed even if either list is empty.
  out += "\n";
  for (const std::u16string& subKey : subKeys) out += key + "\\" + platform::ToUtf8(subKey) + "\n";
  return std::nullopt;
}

std::optional<Failure> RunDelete(const Command& command, std::string& out) {
  if (!command.force) return Failure{"delete needs /f to confirm (nothing is asked)"};
  RegistryResult result;
  if (command.valueName) {
    result = platform::DeleteRegistryValue(command.hive, command.keyPath, *command.valueName);
  } else {
    std::u16string_view path = command.keyPath;
    // Trimmed for this test only, so that "HKCU\" is recognised as a root just like "HKCU".
    if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    if (path.empty()) return Failure{"a root key cannot be deleted"};
    result = platform::DeleteRegistryKey(command.hive, command.keyPath, true);
  }
  if (result != RegistryResult::Ok) return Failure{StoreFailure(command, result)};
  out += kDone;
  return std::nullopt;
}

}  // namespace

int RunOrreryReg(const std::vector<std::string>& args, std::string& out, std::string& err) {
  if (args.empty()) {
    err += "orrery-reg: no operation given (try orrery-reg /?)\n";
    return 1;
  }
  // Must come before parsing, otherwise "add /?" would be reported as a missing KEY. Only the
  // first two arguments are looked at, so a later "/?" can still be data or a value name.
  if (IsHelp(args[0]) || (args.size() >= 2 && IsHelp(args[1]))) {
    out += kUsage;
    return 0;
  }
  Command command;
  std::optional<Failure> failure = ParseCommandLine(args, command);
  if (!failure) {
    switch (command.operation) {
      case Operation::Add: failure = RunAdd(command, out); break;
      case Operation::Query: failure = RunQuery(command, out); break;
      case Operation::Delete: failure = RunDelete(command, out); break;
    }
  }
  if (failure) {
    err += "orrery-reg: " + failure->message + "\n";
    return 1;
  }
  return 0;
}
