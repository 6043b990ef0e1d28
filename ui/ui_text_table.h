// The process-wide table of replacement texts for the dialogs, looked up by numeric id. When it
// reports itself loaded, the dialogs show its texts instead of their resource texts. Nothing fills
// it in this program; a loader fills the ranges before the first dialog is initialised and keeps
// the texts alive for the process's lifetime.
#pragma once

#include <cstdint>

// One range of consecutive text ids.
struct UiTextRange {
  std::uint64_t source = 0;             // non-zero when the range is in use
  const void* loadedData = nullptr;     // non-null once the range's texts are loaded
  std::uint32_t firstId = 0;
  std::uint32_t count = 0;
  const char16_t* const* texts = nullptr;  // count zero-terminated texts, in id order
};

class UiTextTable {
 public:
  // True when at least one range is in use and every range in use has its data loaded.
  bool IsLoaded() const;
  // The text of id from the first range that holds it (range 0 before range 1); "" when neither
  // does. Never null. Does not look at whether the table is loaded.
  const char16_t* Lookup(std::uint32_t id) const;

  UiTextRange ranges[2];
};

// The single table of the process; it starts with no range in use.
UiTextTable* GetUiTextTable();

// Text ids the dialogs replace.
inline constexpr std::uint32_t kTextDownloadCaption = 20;
inline constexpr std::uint32_t kTextCancel = 69;
inline constexpr std::uint32_t kTextCommCaption = 86;
inline constexpr std::uint32_t kTextCommLabel = 87;
