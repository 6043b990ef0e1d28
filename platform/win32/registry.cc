/*
 * Reads, lists, writes and deletes registry keys and values through the Win32 calls and turns
 * their status codes into RegistryResult. Each public call goes through OpenKey, which checks the
 * key path, finds the hive's top key with OpenHive and opens or creates the key below it with the
 * access that call asks for. Handles live in Key objects, so an early return closes them. Nothing
 * is kept between calls: the environment setting that moves the hives is read again each time.
 */
#include "platform/registry.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/process.h"
#include "platform/text_encoding.h"

namespace platform {

namespace {

const wchar_t* AsWide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

char16_t FoldCase(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Folding goes to upper case, which places the underscore (0x5F) after the letters: "ab" sorts
// before "a_", because B is 0x42.
bool LessIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return FoldCase(x) < FoldCase(y); });
}

// Windows's limit on one key name (Wine stores longer ones; Windows refuses them).
constexpr std::size_t kMaxKeyNameUnits = 255;

// The key path as the registry takes it: one trailing backslash dropped; refused (nothing) when it
// holds a zero unit, an empty key name or one longer than the system allows.
std::optional<std::u16string> NativeKeyPath(std::u16string_view keyPath) {
  // One backslash goes, no more: "A\B\" becomes "A\B", while a lone backslash becomes the empty
  // path, which passes and means the hive's top key.
  if (!keyPath.empty() && keyPath.back() == u'\\') keyPath.remove_suffix(1);
  // The system's calls stop at the first zero, so a path "a\0b" would otherwise act on the key
  // "a".
  if (keyPath.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  for (std::u16string_view rest = keyPath; !rest.empty();) {
    const std::size_t separator = rest.find(u'\\');
    const std::u16string_view name = rest.substr(0, separator);
    if (name.empty() || name.size() > kMaxKeyNameUnits) return std::nullopt;
    if (separator == std::u16string_view::npos) break;
    rest.remove_prefix(separator + 1);
    // A path that still ends in a backslash leaves an empty rest, which the loop's condition would
    // take for a good end; "A\\" comes here as "A\" and is refused.
    if (rest.empty()) return std::nullopt;
  }
  return std::u16string(keyPath);
}

std::optional<std::u16string> NativeName(std::u16string_view name) {
  if (name.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  return std::u16string(name);
}

RegistryResult ResultOf(LSTATUS status) {
  if (status == ERROR_SUCCESS) return RegistryResult::Ok;
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return RegistryResult::NotFound;
  return RegistryResult::Failed;
}

// One open key, closed when it goes.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY key, bool owned) : key_(key), owned_(owned) {}
  ~Key() {
    if (owned_ && key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& other) noexcept : key_(other.key_), owned_(other.owned_) { other.key_ = nullptr; }
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      if (owned_ && key_ != nullptr) RegCloseKey(key_);
      key_ = std::exchange(other.key_, nullptr);
      owned_ = other.owned_;
    }
    return *this;
  }
  HKEY get() const { return key_; }
  // For a call that fills in a handle the Key must then close. Use it on an empty Key: a handle
  // already held would be overwritten without being closed.
  HKEY* out() {
    owned_ = true;
    return &key_;
  }

 private:
  HKEY key_ = nullptr;
  bool owned_ = false;
};

// The hive's top key: the system's own, or the tests' stand-in below ORRERY_REGISTRY_KEY.
RegistryResult OpenHive(RegistryHive hive, Key& top) {
  const HKEY system = hive == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const std::optional<std::string> stand = EnvironmentValue("ORRERY_REGISTRY_KEY");
  if (!stand || stand->empty()) {
    top = Key(system, false);
    return RegistryResult::Ok;
  }
  // Created rather than opened, so even a read finds a top key on first use. With the setting "T"
  // the machine hive becomes Software\T\HKEY_LOCAL_MACHINE below the current user's key.
  const std::u16string path = u"Software\\" + FromUtf8(*stand) + u"\\" + std::u16string(RegistryHiveName(hive));
  Key made;
  const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, AsWide(path), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_ALL_ACCESS, nullptr, made.out(), nullptr);
  if (status != ERROR_SUCCESS) return RegistryResult::Failed;
  top = std::move(made);
  return RegistryResult::Ok;
}

RegistryResult OpenKey(RegistryHive hive, std::u16string_view keyPath, REGSAM access, bool create, Key& key) {
  const auto path = NativeKeyPath(keyPath);
  if (!path) return RegistryResult::InvalidName;
  Key top;
  if (const RegistryResult opened = OpenHive(hive, top); opened != RegistryResult::Ok) return opened;
  Key result;
  const LSTATUS status =
      create ? RegCreateKeyExW(top.get(), AsWide(*path), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                               result.out(), nullptr)
             : RegOpenKeyExW(top.get(), AsWide(*path), 0, access, result.out());
  if (status != ERROR_SUCCESS) return ResultOf(status);
  key = std::move(result);
  return RegistryResult::Ok;
}

// Reads one value whose name is known; the size may grow between the calls, so it is asked again.
RegistryResult ReadValue(HKEY key, const std::u16string& name, RegistryValue& value) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, AsWide(name), nullptr, &type, nullptr, &size);
  std::vector<std::uint8_t> data;
  // If the value grows from 4 to 10 bytes after the first call, the read gives ERROR_MORE_DATA
  // with size 10, and the next round reads with a buffer of that size.
  while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    data.resize(size);
    status = RegQueryValueExW(key, AsWide(name), nullptr, &type, data.empty() ? nullptr : data.data(), &size);
    if (status == ERROR_SUCCESS) {
      data.resize(size);
      // This is the name as asked for, which may differ in case from the stored one.
      value.name = name;
      value.type = type;
      value.data = std::move(data);
      return RegistryResult::Ok;
    }
  }
  return ResultOf(status);
}

}  // namespace

RegistryResult QueryRegistryValue(RegistryHive hive, std::u16string_view keyPath, std::u16string_view name,
                                  RegistryValue& value) {
  const auto nativeName = NativeName(name);
  if (!nativeName) return RegistryResult::InvalidName;
  Key key;
  if (const RegistryResult opened = OpenKey(hive, keyPath, KEY_QUERY_VALUE, false, key); opened != RegistryResult::Ok) {
    return opened;
  }
  return ReadValue(key.get(), *nativeName, value);
}

RegistryResult ListRegistryKey(RegistryHive hive, std::u16string_view keyPath, std::vector<RegistryValue>& values,
                               std::vector<std::u16string>& subKeys) {
  // Cleared before anything can fail, so a key that can't be opened gives empty lists; a failure
  // while enumerating can leave what was read so far, unsorted.
  values.clear();
  subKeys.clear();
  Key key;
  if (const RegistryResult opened = OpenKey(hive, keyPath, KEY_READ, false, key); opened != RegistryResult::Ok) {
    return opened;
  }
  DWORD longestKey = 0;
  DWORD longestValue = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, &longestKey, nullptr, nullptr, &longestValue,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return RegistryResult::Failed;
  }
  // The lengths come in characters without the closing zero, hence the extra one. Both loops share
  // the buffer: longest names of 5 and 12 give 13 units.
  std::wstring buffer(std::max(longestKey, longestValue) + 1, L'\0');
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(buffer.size());
    const LSTATUS status = RegEnumKeyExW(key.get(), index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return RegistryResult::Failed;
    subKeys.emplace_back(buffer.data(), buffer.data() + length);
  }
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(buffer.size());
    const LSTATUS status = RegEnumValueW(key.get(), index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return RegistryResult::Failed;
    RegistryValue value;
    // A value that can't be read, such as one deleted since it was enumerated, is left out and
    // doesn't fail the list.
    if (ReadValue(key.get(), std::u16string(buffer.data(), buffer.data() + length), value) == RegistryResult::Ok) {
      values.push_back(std::move(value));
    }
  }
  std::sort(subKeys.begin(), subKeys.end(), LessIgnoringCase);
  std::sort(values.begin(), values.end(),
            [](const RegistryValue& a, const RegistryValue& b) { return LessIgnoringCase(a.name, b.name); });
  return RegistryResult::Ok;
}

RegistryResult CreateRegistryKey(RegistryHive hive, std::u16string_view keyPath) {
  Key key;
  return OpenKey(hive, keyPath, KEY_READ, true, key);
}

RegistryResult SetRegistryValue(RegistryHive hive, std::u16string_view keyPath, std::u16string_view name,
                                std::uint32_t type, std::span<const std::uint8_t> data) {
  const auto nativeName = NativeName(name);
  if (!nativeName) return RegistryResult::InvalidName;
  // The system takes a 32-bit size; without this check 0x100000004 bytes would be written as 4.
  if (data.size() > 0xFFFFFFFFu) return RegistryResult::Failed;
  Key key;
  // Missing keys on the path are made here, and they stay if the write below fails.
  if (const RegistryResult opened = OpenKey(hive, keyPath, KEY_SET_VALUE, true, key); opened != RegistryResult::Ok) {
    return opened;
  }
  const LSTATUS status = RegSetValueExW(key.get(), AsWide(*nativeName), 0, type, data.empty() ? nullptr : data.data(),
                                        static_cast<DWORD>(data.size()));
  return status == ERROR_SUCCESS ? RegistryResult::Ok : RegistryResult::Failed;
}

RegistryResult DeleteRegistryValue(RegistryHive hive, std::u16string_view keyPath, std::u16string_view name) {
  const auto nativeName = NativeName(name);
  if (!nativeName) return RegistryResult::InvalidName;
  Key key;
  if (const RegistryResult opened = OpenKey(hive, keyPath, KEY_SET_VALUE, false, key); opened != RegistryResult::Ok) {
    return opened;
  }
  return ResultOf(RegDeleteValueW(key.get(), AsWide(*nativeName)));
}

RegistryResult DeleteRegistryKey(RegistryHive hive, std::u16string_view keyPath, bool includingSubKeys) {
  const auto path = NativeKeyPath(keyPath);
  // An empty path would name the hive's top key itself, so it is refused here though OpenKey
  // accepts it.
  if (!path || path->empty()) return RegistryResult::InvalidName;
  Key key;
  if (const RegistryResult opened = OpenKey(hive, *path, KEY_READ | DELETE, false, key); opened != RegistryResult::Ok) {
    return opened;
  }
  DWORD subKeyCount = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subKeyCount, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    return RegistryResult::Failed;
  }
  if (subKeyCount > 0 && !includingSubKeys) return RegistryResult::HasSubKeys;
  Key top;
  if (const RegistryResult opened = OpenHive(hive, top); opened != RegistryResult::Ok) return opened;
  // RegDeleteTreeW takes the key with its values and everything below. RegDeleteKeyW refuses a key
  // with subkeys, so one added since the count isn't deleted unasked.
  return ResultOf(subKeyCount > 0 ? RegDeleteTreeW(top.get(), AsWide(*path)) : RegDeleteKeyW(top.get(), AsWide(*path)));
}

}  // namespace platform
