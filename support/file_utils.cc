#include "support/file_utils.h"

#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace {

char16_t g_ansiToWide[kAnsiToWideUnits];

}  // namespace

std::uint32_t FileSizeOf(const char16_t* path) {
  std::uint64_t size = 0;
  if (path == nullptr || !platform::QueryFileSize(path, size)) return 0;
  return static_cast<std::uint32_t>(size);
}

int FileExists(const char16_t* path) {
  return path != nullptr && platform::QueryPathKind(path) == platform::PathKind::File ? 1 : 0;
}

int DirectoryExists(const char16_t* path) {
  return path != nullptr && platform::QueryPathKind(path) == platform::PathKind::Directory ? 1 : 0;
}

int MakeDirectory(const char16_t* path) {
  return path != nullptr && platform::CreateFolder(path) == platform::FileError::None ? 1 : 0;
}

void DirectoryOfPath(char16_t* destination, const char16_t* source) {
  if (destination == nullptr) return;
  if (source == nullptr) {
    destination[0] = 0;
    return;
  }
  const std::size_t length =
      destination == source ? U16Length(destination) : CopyTruncated(destination, kMaxPathUnits, source);
  // The first unit is never taken as the separator, so "/name" has no folder part either. Windows
  // also reads "/" as a separator, so either kind ends the folder part there.
  for (std::size_t i = length; i-- > 1;) {
    if (destination[i] == platform::kPathSeparator || destination[i] == u'/') {
      destination[i] = 0;
      return;
    }
  }
  destination[0] = 0;
}

void ChangeExtension(char16_t* path, const char16_t* extension) {
  if (path == nullptr || extension == nullptr) return;
  const std::u16string_view current(path, U16Length(path));
  if (current.size() >= kMaxPathUnits) return;
  // The last element begins after the last separator of either kind, as paths from either
  // system may arrive here; its extension begins at its last dot.
  const std::size_t lastSeparator = current.find_last_of(u"/\\");
  const std::size_t nameStart = lastSeparator == std::u16string_view::npos ? 0 : lastSeparator + 1;
  const std::size_t dot = current.find_last_of(u'.');
  const std::size_t stemEnd = dot != std::u16string_view::npos && dot >= nameStart ? dot : current.size();

  std::u16string rebuilt(current.substr(0, stemEnd));
  const std::u16string_view newExtension(extension);
  if (!newExtension.empty() && newExtension.front() != u'.') rebuilt += u'.';
  rebuilt += newExtension;
  if (rebuilt.size() >= kMaxPathUnits) return;
  CopyTruncated(path, kMaxPathUnits, rebuilt);
}

const char16_t* AnsiToWide(const char* text) {
  CopyTruncated(g_ansiToWide, kAnsiToWideUnits, text != nullptr ? FromUtf8(text) : std::u16string());
  g_ansiToWide[kAnsiToWideUnits - 1] = 0;
  return g_ansiToWide;
}

int DeleteFileAt(const char16_t* path) {
  return path != nullptr && platform::RemoveFile(path) == platform::FileError::None ? 1 : 0;
}

int RenameFileAt(const char16_t* from, const char16_t* to) {
  if (from == nullptr || to == nullptr) return 0;
  return platform::RenameFileDurably(from, to) == platform::FileError::None ? 1 : 0;
}
