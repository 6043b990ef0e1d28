/*
 * Turns font measurements and dialog units into whole pixels, keeps window corners inside a work
 * area and works out how full a bar is. Both placement functions propose a corner and pass each
 * axis through the same clamp.
 */
#include "platform/gtk/dialog_layout.h"

#include <algorithm>
#include <climits>

namespace platform::gtk {

namespace {

// A window larger than the area makes last equal areaStart, so the bounds of the clamp cannot
// cross.
int ClampAxis(int start, int size, int areaStart, int areaSize) {
  const int last = areaStart + std::max(0, areaSize - size);
  return std::clamp(start, areaStart, last);
}

}  // namespace

BaseUnits BaseUnitsFromMeasure(int lettersWidth, int lineHeight) {
  // The width of 52 letters over 26 is twice the average; adding 1 before halving rounds it: 312
  // gives 12, then 13 / 2 = 6.
  const int average = (std::max(lettersWidth, 0) / 26 + 1) / 2;
  return BaseUnits{std::max(average, 1), std::max(lineHeight, 1)};
}

int ScaleRounded(int value, int base, int divisor) {
  if (divisor == 0) return 0;
  long long product = static_cast<long long>(value) * base;
  long long d = divisor;
  // With the sign moved to the product, half of d pushes away from zero: 15 / -2 becomes -(16 / 2)
  // = -8.
  if (d < 0) {
    d = -d;
    product = -product;
  }
  const long long result = product >= 0 ? (product + d / 2) / d : -((-product + d / 2) / d);
  return static_cast<int>(std::clamp<long long>(result, INT_MIN, INT_MAX));
}

PixelRect CentreInWorkArea(const PixelRect& workArea, int width, int height) {
  const int x = workArea.x + (workArea.width - width) / 2;
  const int y = workArea.y + (workArea.height - height) / 2;
  return PixelRect{ClampAxis(x, width, workArea.x, workArea.width), ClampAxis(y, height, workArea.y, workArea.height),
                   width, height};
}

PixelRect PlaceInWorkArea(const PixelRect& workArea, int x, int y, int width, int height) {
  return PixelRect{ClampAxis(workArea.x + x, width, workArea.x, workArea.width),
                   ClampAxis(workArea.y + y, height, workArea.y, workArea.height), width, height};
}

double ProgressFraction(std::int32_t low, std::int32_t high, std::int32_t position) {
  if (high <= low) return 0.0;
  // Widened before subtracting: the full 32-bit range spans 4294967295.
  const std::int64_t span = static_cast<std::int64_t>(high) - low;
  const std::int64_t filled = std::clamp<std::int64_t>(static_cast<std::int64_t>(position) - low, 0, span);
  return static_cast<double>(filled) / static_cast<double>(span);
}

}  // namespace platform::gtk
