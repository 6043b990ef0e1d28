// The one printf-style formatter of the system, over UTF-16 formats. It is type-safe: every
// argument carries its kind, so a conversion never reads what was not passed.
//
// Conversions: %s (a UTF-16 text; a null text prints "(null)"), %d (a signed 32-bit integer: an
// unsigned 32-bit argument prints as its signed value, as the log's CRC lines want), %u (unsigned
// 32-bit), %f (a double, default precision 6), %% (a percent sign). Flags: '-' (left-justify), '0'
// (pad with zeros); a decimal width; a precision ".N" (digits after the point for %f, most units of
// a text for %s). A conversion with no argument left, or with an argument of another kind, prints
// the argument converted to the conversion's kind (a number for %s prints in decimal) or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

class FormatArg {
 public:
  enum class Kind { Int, UInt, Double, Text };

  FormatArg(int v) : kind_(Kind::Int), int_(v) {}
  FormatArg(unsigned v) : kind_(Kind::UInt), uint_(v) {}
  FormatArg(long v) : kind_(Kind::Int), int_(static_cast<std::int64_t>(v)) {}
  FormatArg(unsigned long v) : kind_(Kind::UInt), uint_(static_cast<std::uint64_t>(v)) {}
  FormatArg(long long v) : kind_(Kind::Int), int_(v) {}
  FormatArg(unsigned long long v) : kind_(Kind::UInt), uint_(v) {}
  FormatArg(double v) : kind_(Kind::Double), double_(v) {}
  FormatArg(const char16_t* v) : kind_(Kind::Text), text_(v == nullptr ? std::u16string_view(u"(null)") : std::u16string_view(v)) {}
  FormatArg(char16_t* v) : FormatArg(static_cast<const char16_t*>(v)) {}
  FormatArg(std::u16string_view v) : kind_(Kind::Text), text_(v) {}
  FormatArg(const std::u16string& v) : kind_(Kind::Text), text_(v) {}

  Kind kind() const { return kind_; }
  std::int64_t AsInt() const;
  std::uint64_t AsUInt() const;
  double AsDouble() const;
  std::u16string_view AsText() const { return text_; }

 private:
  Kind kind_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double double_ = 0.0;
  std::u16string_view text_;
};

// Formats into a fixed buffer of `capacity` units: at most capacity - 1 units are written and the
// result is always terminated (nothing is written when capacity is 0). Returns the units written.
// Allocates nothing.
std::size_t FormatInto(char16_t* out, std::size_t capacity, const char16_t* format,
                       std::span<const FormatArg> args);

// The same into a growing string.
std::u16string FormatToString(const char16_t* format, std::span<const FormatArg> args);

template <std::size_t N, class... Args>
std::size_t Format(char16_t (&out)[N], const char16_t* format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return FormatInto(out, N, format, std::span<const FormatArg>(list, sizeof...(Args)));
}

template <class... Args>
std::u16string FormatString(const char16_t* format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return FormatToString(format, std::span<const FormatArg>(list, sizeof...(Args)));
}
