/*
 * Checks the placement arithmetic against hand-worked results, in tables and single calls, without
 * a display. The rows favour the edges: halves that must round, zero and negative input, windows
 * larger than their area and ranges that span the whole of 32 bits.
 */
#include "platform/gtk/dialog_layout.h"

#include <gtest/gtest.h>

#include <climits>

namespace platform::gtk {
namespace {

TEST(DialogLayoutTest, BaseUnitsFollowTheDesktopDefinition) {
  struct Case {
    int lettersWidth, lineHeight;
    BaseUnits expected;
  } cases[] = {
      {312, 13, {6, 13}},  // an 8-point shell font at 96 dpi: 6 x 13
      {285, 13, {5, 13}},  // 285 / 26 = 10 -> (10 + 1) / 2 = 5: the steps are whole numbers
      {259, 12, {5, 12}},  // 259 / 26 = 9 -> (9 + 1) / 2 = 5
      {338, 14, {7, 14}},  // 338 / 26 = 13 -> 7
      {0, 0, {1, 1}},      // nothing measured: never a zero unit
      {-5, -1, {1, 1}},
      {1040, 40, {20, 40}},  // a large screen's font
  };
  for (const Case& c : cases) {
    const BaseUnits units = BaseUnitsFromMeasure(c.lettersWidth, c.lineHeight);
    EXPECT_EQ(units.width, c.expected.width) << c.lettersWidth;
    EXPECT_EQ(units.height, c.expected.height) << c.lineHeight;
  }
}

// Half of the divisor is added before the division: 187 * 6 = 1122, and (1122 + 2) / 4 = 281.
// Negative products are rounded by their magnitude, so -42 gives -(44 / 4) = -11.
TEST(DialogLayoutTest, DialogUnitsRoundHalfAwayFromZero) {
  const BaseUnits shell{6, 13};
  EXPECT_EQ(HorizontalPixels(187, shell), 281);  // 280.5
  EXPECT_EQ(VerticalPixels(90, shell), 146);     // 146.25
  EXPECT_EQ(HorizontalPixels(50, shell), 75);
  EXPECT_EQ(VerticalPixels(14, shell), 23);  // 22.75
  EXPECT_EQ(VerticalPixels(8, shell), 13);
  EXPECT_EQ(HorizontalPixels(-7, shell), -11);  // -10.5
  EXPECT_EQ(ScaleRounded(5, 3, -2), -8);        // -7.5
  // A zero divisor answers 0 instead of dividing.
  EXPECT_EQ(ScaleRounded(1, 1, 0), 0);
  EXPECT_EQ(ScaleRounded(INT_MAX, INT_MAX, 1), INT_MAX) << "clamped, not wrapped";
  EXPECT_EQ(ScaleRounded(INT_MIN, INT_MAX, 1), INT_MIN);
}

// Positions count from the area's own corner: below a 27-pixel panel, y is 27 + (1053 - 132) / 2 =
// 487. A 400-pixel window in a width of 320 would start at -40 and is moved to 0.
TEST(DialogLayoutTest, CentringKeepsTheWindowReachable) {
  struct Case {
    PixelRect area;
    int width, height;
    int x, y;
  } cases[] = {
      {{0, 0, 1024, 768}, 281, 146, 371, 311},
      {{0, 27, 1920, 1053}, 280, 132, 820, 487},   // a panel above the work area
      {{1920, 0, 1280, 1024}, 200, 100, 2460, 462}, // a second monitor to the right
      {{0, 0, 320, 200}, 400, 300, 0, 0},           // larger than the screen: top-left stays on it
      {{10, 20, 100, 50}, 100, 50, 10, 20},
      {{0, 0, 7680, 4320}, 562, 292, 3559, 2014},
  };
  for (const Case& c : cases) {
    const PixelRect placed = CentreInWorkArea(c.area, c.width, c.height);
    EXPECT_EQ(placed.x, c.x) << c.area.width << "x" << c.area.height;
    EXPECT_EQ(placed.y, c.y) << c.area.width << "x" << c.area.height;
    EXPECT_EQ(placed.width, c.width);
    EXPECT_EQ(placed.height, c.height);
  }
}

TEST(DialogLayoutTest, TemplatePositionsStayInsideTheWorkArea) {
  const PixelRect area{0, 30, 800, 570};
  EXPECT_EQ(PlaceInWorkArea(area, 0, 0, 100, 50).y, 30);
  EXPECT_EQ(PlaceInWorkArea(area, 10, 10, 100, 50).x, 10);
  // The right-most start is 800 - 100 = 700. Vertically the request is 30 + 590 = 620 and the
  // limit 30 + 570 - 50 = 550.
  EXPECT_EQ(PlaceInWorkArea(area, 790, 590, 100, 50).x, 700);
  EXPECT_EQ(PlaceInWorkArea(area, 790, 590, 100, 50).y, 550);
  EXPECT_EQ(PlaceInWorkArea(area, -50, -50, 100, 50).x, 0);
}

// In the full-range row both differences exceed a signed 32-bit integer: 0 - INT32_MIN is
// 2147483648 and the span is 4294967295, so the subtractions have to be done in 64 bits.
TEST(DialogLayoutTest, ProgressFractionOfSigned32BitRanges) {
  struct Case {
    std::int32_t low, high, position;
    double fraction;
  } cases[] = {
      {0, 100, 0, 0.0},
      {0, 100, 50, 0.5},
      {0, 100, 100, 1.0},
      {0, 100, 150, 1.0},
      {0, 100, -1, 0.0},
      {0, 0, 0, 0.0},      // the first tick of a download: no size yet
      {10, 5, 7, 0.0},     // inverted
      {0, INT32_MIN, 5, 0.0},  // a 2 GiB file seen as a negative bound
      {INT32_MIN, INT32_MAX, 0, 2147483648.0 / 4294967295.0},
      {0, INT32_MAX, INT32_MAX, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(ProgressFraction(c.low, c.high, c.position), c.fraction)
        << c.low << ".." << c.high << " at " << c.position;
  }
}

}  // namespace
}  // namespace platform::gtk
