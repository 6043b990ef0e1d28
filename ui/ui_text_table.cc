#include "ui/ui_text_table.h"

namespace {

// Zero-initialised before any code runs, so the table is valid during static initialisation too.
UiTextTable processTable;

}  // namespace

bool UiTextTable::IsLoaded() const {
  int inUse = 0;
  for (const UiTextRange& range : ranges) {
    if (range.source == 0) continue;
    ++inUse;
    if (range.loadedData == nullptr) return false;
  }
  return inUse > 0;
}

const char16_t* UiTextTable::Lookup(std::uint32_t id) const {
  for (const UiTextRange& range : ranges) {
    // The end is computed modulo 2^32, as the ids are.
    const std::uint32_t end = range.firstId + range.count;
    if (range.firstId <= id && id < end) {
      // A loader that left a text out must not make a dialog show a null text.
      const char16_t* text = range.texts != nullptr ? range.texts[id - range.firstId] : nullptr;
      return text != nullptr ? text : u"";
    }
  }
  return u"";
}

UiTextTable* GetUiTextTable() { return &processTable; }
