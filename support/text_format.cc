/*
 * Writes printf-style UTF-16 text from arguments that carry their own type. Run walks the format
 * once, parses each conversion into a Spec, takes the next argument, converts it as the letter
 * asks and passes the result to the padding helpers, which write to a Sink. Only the Sink knows
 * whether the output is a fixed buffer or a growing string, so FormatInto and FormatToString share
 * all the rest. A known conversion with no argument left writes nothing.
 */
#include "support/text_format.h"

#include <cmath>
#include <cstdio>

std::int64_t FormatArg::AsInt() const {
  switch (kind_) {
    case Kind::Int: return int_;
    case Kind::UInt: return static_cast<std::int64_t>(uint_);
    case Kind::Double:
      // Out of range the conversion would be undefined: the nearest value stands in.
      if (!std::isfinite(double_)) return 0;
      // 2^63 is exact as a double while INT64_MAX is not, so the test is against the first value
      // out of range.
      if (double_ >= 0x1p63) return INT64_MAX;
      if (double_ <= -0x1p63) return INT64_MIN;
      return static_cast<std::int64_t>(double_);
    case Kind::Text: return 0;
  }
  return 0;
}

std::uint64_t FormatArg::AsUInt() const {
  switch (kind_) {
    case Kind::Int: return static_cast<std::uint64_t>(int_);
    case Kind::UInt: return uint_;
    case Kind::Double:
      if (!std::isfinite(double_) || double_ < 0) return 0;
      return double_ >= 0x1p64 ? UINT64_MAX : static_cast<std::uint64_t>(double_);
    case Kind::Text: return 0;
  }
  return 0;
}

double FormatArg::AsDouble() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(int_);
    case Kind::UInt: return static_cast<double>(uint_);
    case Kind::Double: return double_;
    case Kind::Text: return 0.0;
  }
  return 0.0;
}

namespace {

// Output that either fills a fixed buffer or grows a string; the fixed form never allocates.
class Sink {
 public:
  Sink(char16_t* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  explicit Sink(std::u16string* grow) : grow_(grow) {}

  // The + 1 keeps the last unit free for the terminator: a capacity of 4 takes three units and
  // drops the rest, a capacity of 0 takes none.
  void Put(char16_t c) {
    if (grow_ != nullptr) {
      grow_->push_back(c);
    } else if (used_ + 1 < capacity_) {
      out_[used_++] = c;
    }
  }
  void Put(std::u16string_view s) {
    for (char16_t c : s) Put(c);
  }
  void PutAscii(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Put(static_cast<char16_t>(static_cast<unsigned char>(s[i])));
  }
  // For a fixed buffer this is the number of units stored, not the length the uncut text would
  // have had.
  std::size_t Finish() {
    if (grow_ != nullptr) return grow_->size();
    if (capacity_ > 0) out_[used_] = 0;
    return used_;
  }

 private:
  char16_t* out_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::u16string* grow_ = nullptr;
};

struct Spec {
  bool left = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
};

// The left flag wins over the zero flag. Zeros go between the sign and the digits: -42 in width 6
// has a pad of 3 and becomes -00042.
void PutPadded(Sink& sink, const Spec& spec, std::u16string_view body, bool numeric) {
  const int pad = spec.width > static_cast<int>(body.size()) ? spec.width - static_cast<int>(body.size()) : 0;
  if (spec.left) {
    sink.Put(body);
    for (int i = 0; i < pad; ++i) sink.Put(u' ');
    return;
  }
  if (spec.zero && numeric) {
    std::size_t start = 0;
    if (!body.empty() && body[0] == u'-') {
      sink.Put(u'-');
      start = 1;
    }
    for (int i = 0; i < pad; ++i) sink.Put(u'0');
    sink.Put(body.substr(start));
    return;
  }
  for (int i = 0; i < pad; ++i) sink.Put(u' ');
  sink.Put(body);
}

void PutAsciiPadded(Sink& sink, const Spec& spec, const char* text, int n) {
  char16_t wide[64];
  // snprintf returns the length it wanted, which can exceed what it stored, or a negative number
  // on error. The limit of 63 keeps the copy inside both arrays.
  const int count = n < 0 ? 0 : (n > 63 ? 63 : n);
  for (int i = 0; i < count; ++i) wide[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  PutPadded(sink, spec, std::u16string_view(wide, static_cast<std::size_t>(count)), true);
}

std::size_t Run(Sink& sink, const char16_t* format, std::span<const FormatArg> args) {
  if (format == nullptr) return sink.Finish();
  std::size_t next = 0;
  for (const char16_t* p = format; *p != 0; ++p) {
    if (*p != u'%') {
      sink.Put(*p);
      continue;
    }
    ++p;
    // Must leave the loop here: its ++p would step past the terminator.
    if (*p == 0) break;
    if (*p == u'%') {
      sink.Put(u'%');
      continue;
    }
    Spec spec;
    for (;; ++p) {
      if (*p == u'-') spec.left = true;
      else if (*p == u'0') spec.zero = true;
      else break;
    }
    while (*p >= u'0' && *p <= u'9') {
      // Stops growing at five digits, so a long run of digits is consumed without overflowing the
      // int.
      if (spec.width < 10000) spec.width = spec.width * 10 + (*p - u'0');
      ++p;
    }
    if (*p == u'.') {
      ++p;
      spec.precision = 0;
      while (*p >= u'0' && *p <= u'9') {
        if (spec.precision < 10000) spec.precision = spec.precision * 10 + (*p - u'0');
        ++p;
      }
    }
    // Length modifiers carry no meaning here: every argument knows its own size.
    while (*p == u'l' || *p == u'h' || *p == u'z') ++p;
    if (*p == 0) break;
    const FormatArg* arg = next < args.size() ? &args[next++] : nullptr;
    char digits[64];
    switch (*p) {
      case u'd':
      case u'i':
        if (arg != nullptr) {
          // Keeps the low 32 bits of an integer argument: 2^32 + 5 prints as 5, and an unsigned
          // 0xFFFFFFFF as -1.
          const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(arg->AsUInt()));
          PutAsciiPadded(sink, spec, digits, std::snprintf(digits, sizeof digits, "%d", static_cast<int>(v)));
        }
        break;
      case u'u':
        if (arg != nullptr) {
          const auto v = static_cast<std::uint32_t>(arg->AsUInt());
          PutAsciiPadded(sink, spec, digits, std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(v)));
        }
        break;
      case u'f':
        if (arg != nullptr) {
          const int precision = spec.precision < 0 ? 6 : (spec.precision > 20 ? 20 : spec.precision);
          const double v = arg->AsDouble();
          // Keeps the output inside digits: below 1e40 there are at most 40 digits before the
          // point, and with sign, point and 20 decimals that makes 62 characters. Larger values,
          // infinities and NaN take the short %g form.
          if (std::isfinite(v) && std::fabs(v) < 1e40) {
            PutAsciiPadded(sink, spec, digits, std::snprintf(digits, sizeof digits, "%.*f", precision, v));
          } else {
            PutAsciiPadded(sink, spec, digits, std::snprintf(digits, sizeof digits, "%g", v));
          }
        }
        break;
      case u's':
        if (arg != nullptr) {
          if (arg->kind() == FormatArg::Kind::Text) {
            std::u16string_view text = arg->AsText();
            if (spec.precision >= 0 && text.size() > static_cast<std::size_t>(spec.precision)) {
              text = text.substr(0, static_cast<std::size_t>(spec.precision));
            }
            PutPadded(sink, spec, text, false);
          } else if (arg->kind() == FormatArg::Kind::Double) {
            PutAsciiPadded(sink, spec, digits, std::snprintf(digits, sizeof digits, "%g", arg->AsDouble()));
          } else if (arg->kind() == FormatArg::Kind::UInt) {
            PutAsciiPadded(sink, spec, digits, std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(arg->AsUInt())));
          } else {
            PutAsciiPadded(sink, spec, digits, std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(arg->AsInt())));
          }
        }
        break;
      default:
        // An unknown conversion is written as it stands, so a wrong format is visible, not lost.
        sink.Put(u'%');
        sink.Put(*p);
        // Hands the argument back, so the conversions that follow still get the ones meant for
        // them.
        if (arg != nullptr) --next;
        break;
    }
  }
  return sink.Finish();
}

}  // namespace

// capacity counts units, terminator included. A null format still reaches Finish, so with any
// capacity out becomes an empty string.
std::size_t FormatInto(char16_t* out, std::size_t capacity, const char16_t* format,
                       std::span<const FormatArg> args) {
  if (out == nullptr) return 0;
  Sink sink(out, capacity);
  return Run(sink, format, args);
}

std::u16string FormatToString(const char16_t* format, std::span<const FormatArg> args) {
  std::u16string out;
  Sink sink(&out);
  Run(sink, format, args);
  return out;
}
