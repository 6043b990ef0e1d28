/*
 * Checks the table's two answers separately: whether it counts as loaded, and which text an id
 * yields. The first test reads the process-wide table and relies on nothing having filled it; the
 * others set up ranges in local tables, so they cannot disturb it or one another. Texts are
 * compared as string views, by content and not by pointer.
 */
#include "ui/ui_text_table.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

const char16_t* const kTens[] = {u"t10", u"t11", u"t12", u"t13", u"t14", u"t15", u"t16", u"t17", u"t18", u"t19"};
const char16_t* const kTeens[] = {u"u15", u"u16", u"u17", u"u18", u"u19", u"u20", u"u21", u"u22",
                                  u"u23", u"u24", u"u25", u"u26", u"u27", u"u28", u"u29", u"u30"};
// Only its address matters: IsLoaded compares loadedData with null and never reads through it.
const int kData = 0;

TEST(UiTextTableTest, TheProcessTableStartsEmptyAndNotLoaded) {
  const UiTextTable& table = *GetUiTextTable();
  EXPECT_EQ(GetUiTextTable(), &table);
  EXPECT_FALSE(table.IsLoaded());
  for (const std::uint32_t id : {0u, 20u, 69u, 86u, 87u, 0xFFFFFFFFu}) {
    ASSERT_NE(table.Lookup(id), nullptr);
    EXPECT_EQ(std::u16string_view(table.Lookup(id)), u"");
  }
}

TEST(UiTextTableTest, LoadedNeedsARangeInUseAndDataForEveryRangeInUse) {
  struct Case {
    std::uint64_t source0;
    const void* data0;
    std::uint64_t source1;
    const void* data1;
    bool loaded;
  };
  const Case cases[] = {
      {0, nullptr, 0, nullptr, false},  // nothing in use
      {0, &kData, 0, &kData, false},    // data without a source does not count
      {1, &kData, 0, nullptr, true},
      {0, nullptr, 5, &kData, true},
      {1, nullptr, 1, &kData, false},  // range 0 in use without data
      {1, &kData, 1, nullptr, false},
      {1, &kData, 1, &kData, true},
  };
  for (const Case& c : cases) {
    UiTextTable table;
    table.ranges[0].source = c.source0;
    table.ranges[0].loadedData = c.data0;
    table.ranges[1].source = c.source1;
    table.ranges[1].loadedData = c.data1;
    EXPECT_EQ(table.IsLoaded(), c.loaded) << c.source0 << " " << c.data0 << " " << c.source1 << " " << c.data1;
  }
}

TEST(UiTextTableTest, LookupPrefersRangeZeroAndExcludesTheEnd) {
  UiTextTable table;
  table.ranges[0] = UiTextRange{1, &kData, 10, 10, kTens};
  // Ids 15 to 19 lie in both ranges, and the letters t and u tell which one answered. Range 0 ends
  // before 10 + 10 = 20, so id 20 comes from range 1 at index 20 - 15 = 5, u20.
  table.ranges[1] = UiTextRange{1, &kData, 15, 16, kTeens};
  const struct {
    std::uint32_t id;
    std::u16string_view text;
  } cases[] = {{9, u""}, {10, u"t10"}, {15, u"t15"}, {19, u"t19"}, {20, u"u20"}, {30, u"u30"}, {31, u""}};
  for (const auto& c : cases) EXPECT_EQ(std::u16string_view(table.Lookup(c.id)), c.text) << c.id;
}

TEST(UiTextTableTest, LookupDoesNotAskWhetherTheTableIsLoaded) {
  UiTextTable table;
  // Source 0 keeps the range out of use for IsLoaded, but Lookup goes by ids and texts alone:
  // index 12 - 10 = 2 gives t12.
  table.ranges[1] = UiTextRange{0, nullptr, 10, 10, kTens};
  EXPECT_FALSE(table.IsLoaded());
  EXPECT_EQ(std::u16string_view(table.Lookup(12)), u"t12");
}

TEST(UiTextTableTest, TheRangeEndIsComputedModuloTwoToThe32) {
  UiTextTable table;
  // 0xFFFFFFF8 + 16 wraps to 8: no id is both at least the first and below the end.
  table.ranges[0] = UiTextRange{1, &kData, 0xFFFFFFF8u, 16, kTeens};
  for (const std::uint32_t id : {0xFFFFFFF8u, 0xFFFFFFFFu, 0u, 7u}) {
    EXPECT_EQ(std::u16string_view(table.Lookup(id)), u"") << id;
  }
}

}  // namespace
