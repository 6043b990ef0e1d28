// Icon 128, the application icon: a small orrery (a sun, two tilted orbits, a planet on each) on a
// night-blue disc. The picture is described by a few shapes and drawn once per image size with
// supersampling, so every size is drawn for its own pixel grid rather than scaled; the drawing waits
// until a window system reads the pixels.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ui/dialog_templates.h"

namespace {

constexpr std::uint16_t kSizes[] = {256, 48, 32, 24, 16};
constexpr std::size_t kTotalPixels = 256 * 256 + 48 * 48 + 32 * 32 + 24 * 24 + 16 * 16;

std::uint8_t colour32[kTotalPixels * 4];
std::uint8_t indexed8[kTotalPixels];
std::uint8_t mask8[kTotalPixels];
std::uint32_t palette[256];
platform::IconImage images[10];
void DrawPixels();
platform::IconResource icon{IDR_MAINFRAME, images, DrawPixels};
std::once_flag listed;
std::once_flag drawn;

struct Colour {
  double r, g, b, a;
};

constexpr double kPi = 3.14159265358979323846;

// Signed distance (negative inside) from an ellipse's outline, rotated by angle; a close
// approximation that is exact on the axes, good enough for thin rings.
double EllipseRingDistance(double x, double y, double a, double b, double angle) {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  const double u = c * x + s * y;
  const double v = -s * x + c * y;
  const double k = std::sqrt((u / a) * (u / a) + (v / b) * (v / b));
  return std::abs(k - 1.0) * std::min(a, b);
}

void PointOnEllipse(double a, double b, double angle, double t, double& x, double& y) {
  const double u = a * std::cos(t);
  const double v = b * std::sin(t);
  x = std::cos(angle) * u - std::sin(angle) * v;
  y = std::sin(angle) * u + std::cos(angle) * v;
}

// The colour of the picture at (x, y), both in -1 .. 1 with y downwards; a = 0 outside it.
// ringWidth keeps the orbits at least about a pixel wide at small sizes.
Colour Sample(double x, double y, double ringWidth) {
  const double outerA = 0.84, outerB = 0.40, outerTilt = -0.45;
  const double innerA = 0.52, innerB = 0.24, innerTilt = -0.45;
  double px, py;
  PointOnEllipse(outerA, outerB, outerTilt, 0.35 * kPi, px, py);
  if ((x - px) * (x - px) + (y - py) * (y - py) < 0.13 * 0.13) {
    const double light = std::clamp(0.75 - 2.5 * ((x - px) + (y - py)) * 0.5, 0.4, 1.0);
    return {0.24 * light, 0.55 * light, 0.90 * light, 1.0};
  }
  PointOnEllipse(innerA, innerB, innerTilt, 1.25 * kPi, px, py);
  if ((x - px) * (x - px) + (y - py) * (y - py) < 0.085 * 0.085) return {0.88, 0.31, 0.24, 1.0};
  const double sunDistance = std::sqrt(x * x + y * y);
  if (sunDistance < 0.27) {
    const double t = sunDistance / 0.27;
    return {1.0, 0.90 - 0.18 * t, 0.50 - 0.50 * t, 1.0};
  }
  if (EllipseRingDistance(x, y, outerA, outerB, outerTilt) < ringWidth ||
      EllipseRingDistance(x, y, innerA, innerB, innerTilt) < ringWidth) {
    return {0.78, 0.82, 0.90, 1.0};
  }
  if (sunDistance < 0.97) return {0.09, 0.15, 0.30, 1.0};
  return {0.0, 0.0, 0.0, 0.0};
}

// 6 x 6 x 6 colour cube, then 40 greys.
void FillPalette() {
  std::size_t n = 0;
  for (int r = 0; r < 6; ++r) {
    for (int g = 0; g < 6; ++g) {
      for (int b = 0; b < 6; ++b) {
        palette[n++] = static_cast<std::uint32_t>(r * 51) << 16 | static_cast<std::uint32_t>(g * 51) << 8 |
                       static_cast<std::uint32_t>(b * 51);
      }
    }
  }
  for (int i = 0; n < 256; ++i) {
    const auto level = static_cast<std::uint32_t>(i * 255 / 39);
    palette[n++] = level << 16 | level << 8 | level;
  }
}

int Squared(int v) { return v * v; }

// The nearer of the cube's nearest colour and the nearest grey.
std::uint8_t NearestPaletteIndex(int r, int g, int b) {
  const int cr = (r + 25) / 51, cg = (g + 25) / 51, cb = (b + 25) / 51;
  const int cubeDistance = Squared(r - cr * 51) + Squared(g - cg * 51) + Squared(b - cb * 51);
  const int grey = std::clamp(((r + g + b) / 3 * 39 + 127) / 255, 0, 39);
  const int level = grey * 255 / 39;
  const int greyDistance = Squared(r - level) + Squared(g - level) + Squared(b - level);
  return static_cast<std::uint8_t>(greyDistance < cubeDistance ? 216 + grey : cr * 36 + cg * 6 + cb);
}

std::uint8_t ToByte(double value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

void Draw(int size, std::uint8_t* bgra, std::uint8_t* indices, std::uint8_t* mask) {
  const int samples = size >= 128 ? 2 : 4;
  const double pixel = 2.0 / size;
  const double ringWidth = std::max(0.022, 0.55 * pixel);
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          const double x = -1.0 + (column + (sx + 0.5) / samples) * pixel;
          const double y = -1.0 + (row + (sy + 0.5) / samples) * pixel;
          const Colour c = Sample(x, y, ringWidth);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      const std::size_t i = static_cast<std::size_t>(row) * size + column;
      const double coverage = a / (samples * samples);
      const double straight = a > 0 ? 1.0 / a : 0.0;
      bgra[i * 4 + 0] = ToByte(b * straight);
      bgra[i * 4 + 1] = ToByte(g * straight);
      bgra[i * 4 + 2] = ToByte(r * straight);
      bgra[i * 4 + 3] = ToByte(coverage);
      indices[i] = NearestPaletteIndex(bgra[i * 4 + 2], bgra[i * 4 + 1], bgra[i * 4 + 0]);
      mask[i] = coverage >= 0.5 ? 0xFF : 0x00;
    }
  }
}

// The images' sizes and where their pixels lie; cheap, so every dialog can hold the icon.
void ListImages() {
  std::size_t offset = 0;
  std::size_t image = 0;
  for (const std::uint16_t size : kSizes) {
    images[image++] = platform::IconImage{size, 8, indexed8 + offset, palette, mask8 + offset};
    images[image++] = platform::IconImage{size, 32, colour32 + offset * 4, nullptr, nullptr};
    offset += static_cast<std::size_t>(size) * size;
  }
}

// The pixels themselves take milliseconds (five sizes, supersampled): drawn only when read.
void DrawPixels() {
  std::call_once(drawn, [] {
    FillPalette();
    std::size_t offset = 0;
    for (const std::uint16_t size : kSizes) {
      Draw(size, colour32 + offset * 4, indexed8 + offset, mask8 + offset);
      offset += static_cast<std::size_t>(size) * size;
    }
  });
}

}  // namespace

platform::IconHandle LoadAppIcon() {
  std::call_once(listed, ListImages);
  return &icon;
}
