// Placement arithmetic of the desktop backend, free of the toolkit so it can be tested on its own:
// dialog units to pixels through the dialog font's base units, and a window's place in a work area.
#pragma once

#include <cstdint>

namespace platform::gtk {

// The dialog font's base units in pixels: the average width of its letters and the height of a
// line. A dialog unit is a quarter of the width and an eighth of the height.
struct BaseUnits {
  int width;
  int height;
};

// Base units from the measured extent of the 52 letters A-Z a-z and the font's line height, as
// the desktop window systems define them: the average is rounded half up; neither unit is below 1.
BaseUnits BaseUnitsFromMeasure(int lettersWidth, int lineHeight);

// value * base / divisor, rounded half away from zero in 64 bits, clamped to the int range.
int ScaleRounded(int value, int base, int divisor);

inline int HorizontalPixels(int dialogUnits, BaseUnits base) { return ScaleRounded(dialogUnits, base.width, 4); }
inline int VerticalPixels(int dialogUnits, BaseUnits base) { return ScaleRounded(dialogUnits, base.height, 8); }

struct PixelRect {
  int x;
  int y;
  int width;
  int height;
};

// Where a window of the given size goes when centred in the work area. A window larger than the
// area keeps its top-left corner inside it, so the title bar stays reachable.
PixelRect CentreInWorkArea(const PixelRect& workArea, int width, int height);

// Where a window whose template gives it a position goes: that many pixels from the work area's
// top-left, moved back inside the area as far as its size allows.
PixelRect PlaceInWorkArea(const PixelRect& workArea, int x, int y, int width, int height);

// The share of a progress bar's range that its position fills, 0 to 1. An empty or inverted range
// draws an empty bar; positions outside the range draw it empty or full.
double ProgressFraction(std::int32_t low, std::int32_t high, std::int32_t position);

}  // namespace platform::gtk
