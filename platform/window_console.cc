/*
 * Draws a dialog as one status line on the console. Changes arrive in Presented, which has Compose
 * rebuild the text in line_; DrawLine writes it out and keeps a copy in written_, so an unchanged
 * line costs no output. One window at a time, lineOwner_, has the line, and the latest one shown
 * takes it over. Text and progress changes wait for Idle, which the modal loop calls between
 * events, and FinishLine writes what is still pending before the line is given up.
 */
#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/console_port.h"
#include "platform/window_backends.h"

namespace platform {

namespace {

constexpr std::int64_t kLineIntervalNs = 1'000'000'000;  // a line per second when not a terminal
constexpr int kBarCells = 20;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Appends UTF-8 to a fixed buffer; a character that does not fit whole is left out, so a cut line
// never ends in half a character.
class Utf8Line {
 public:
  Utf8Line(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void Append(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      char32_t c = text[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The extra step of i skips the second half.
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        // Half a pair on its own has no UTF-8 form, so the replacement character stands in for it.
        c = 0xFFFD;
      }
      // Line breaks and other controls would break the one-line drawing.
      if (c < 0x20 || c == 0x7F) c = u' ';
      Put(c);
    }
  }
  // For ASCII only: a byte from 0x80 up would be taken as a code point and written as two bytes.
  void Append(const char* ascii) {
    for (; *ascii != '\0'; ++ascii) Put(static_cast<unsigned char>(*ascii));
  }
  std::size_t Size() const { return used_; }

 private:
  void Put(char32_t c) {
    char bytes[4];
    std::size_t n = 0;
    if (c < 0x80) {
      bytes[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes, for example U+00E9: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
      bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
      bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
      bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
      bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    if (full_ || used_ + n > capacity_) {
      // Once one character has been left out, full_ drops the rest too; otherwise a shorter later
      // character could slip in after the gap.
      full_ = true;
      return;
    }
    std::memcpy(buffer_ + used_, bytes, n);
    used_ += n;
  }

  char* buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool full_ = false;
};

// Cells of the bar to fill: the position's share of the range, clamped; an empty range is empty.
int FilledCells(const ControlState& bar) {
  const std::int64_t low = bar.rangeLow;
  const std::int64_t high = bar.rangeHigh;
  if (high <= low) return 0;
  const std::int64_t position = std::clamp<std::int64_t>(bar.position, low, high);
  // With a range of 0 to 200 and position 50 this is 50 * 20 / 200 = 5 cells. The 64-bit
  // arithmetic keeps the widest 32-bit range from overflowing.
  return static_cast<int>((position - low) * kBarCells / (high - low));
}

// Bytes of the first `columns` characters of UTF-8 text (continuation bytes take no column).
std::size_t BytesOfColumns(const char* text, std::size_t bytes, int columns) {
  int used = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested at the first byte of the next character, so the cut falls between characters: for
    // "aéb" and 2 columns the result is 3 bytes.
    if (used == columns) return i;
    ++used;
  }
  return bytes;
}

}  // namespace

ConsoleWindowService::ConsoleWindowService(bool terminal) : terminal_(terminal) {}

ConsoleWindowService::~ConsoleWindowService() {
  // Windows still shown at this point hold captures that no later change will end.
  while (capturing_ > 0) {
    --capturing_;
    EndInterruptCapture();
  }
}

void ConsoleWindowService::Compose(const WindowState& window) {
  Utf8Line line(line_, kLineBytes);
  line.Append(window.caption);
  // Controls in reading order (top to bottom, left to right), as the dialog would show them.
  constexpr std::size_t kMaxOrdered = 16;
  const ControlTemplate* placed[kMaxOrdered];
  std::size_t count = 0;
  for (const ControlTemplate& control : window.source->controls) {
    if (count < kMaxOrdered) placed[count++] = &control;
  }
  // Stable, so controls at the same place keep their template order. The template is sorted
  // because ControlState holds no position.
  std::stable_sort(placed, placed + count, [](const ControlTemplate* a, const ControlTemplate* b) {
    return a->y != b->y ? a->y < b->y : a->x < b->x;
  });
  bool first = true;
  for (std::size_t i = 0; i < count; ++i) {
    const ControlState* found = window.FindControl(placed[i]->id);
    if (found == nullptr) continue;
    const ControlState& control = *found;
    if (control.kind == ControlKind::StaticText) {
      if (control.text[0] == u'\0') continue;
      line.Append(first ? ": " : "  ");
      line.Append(control.text);
      first = false;
    } else if (control.kind == ControlKind::ProgressBar) {
      // Room for the cells, two brackets and the terminating null.
      char bar[kBarCells + 3];
      const int filled = FilledCells(control);
      bar[0] = '[';
      for (int cell = 0; cell < kBarCells; ++cell) bar[1 + cell] = cell < filled ? '#' : '-';
      bar[kBarCells + 1] = ']';
      bar[kBarCells + 2] = '\0';
      line.Append(first ? ": " : "  ");
      line.Append(bar);
      first = false;
    }
  }
  lineBytes_ = line.Size();
}

void ConsoleWindowService::DrawLine(bool force) {
  const bool changed = lineBytes_ != writtenBytes_ || std::memcmp(line_, written_, lineBytes_) != 0;
  // A forced draw goes out even when the text is the same, as when a window has just been shown.
  if (!changed && !force) return;
  const std::int64_t now = NowNs();
  if (terminal_) {
    // Cut to the width so the line never wraps: a wrapped line could not be redrawn in place.
    const int columns = TerminalColumns();
    // One column is left free: 80 columns give at most 79 characters. A width of 1 or less leaves
    // the line uncut.
    const std::size_t bytes = columns > 1 ? BytesOfColumns(line_, lineBytes_, columns - 1) : lineBytes_;
    char out[kLineBytes + 8];
    std::size_t n = 0;
    out[n++] = '\r';
    std::memcpy(out + n, line_, bytes);
    n += bytes;
    // Erases to the end of the row, so nothing of a longer earlier line stays behind.
    std::memcpy(out + n, "\x1b[K", 3);
    n += 3;
    ConsoleWrite(std::string_view(out, n));
    lineOpen_ = true;
  } else {
    // Leaves written_ untouched, so the change still counts as unwritten and a later Idle tries
    // again once a second has passed.
    if (!force && now - lastWriteNs_ < kLineIntervalNs) return;
    char out[kLineBytes + 1];
    std::memcpy(out, line_, lineBytes_);
    out[lineBytes_] = '\n';
    ConsoleWrite(std::string_view(out, lineBytes_ + 1));
  }
  std::memcpy(written_, line_, lineBytes_);
  writtenBytes_ = lineBytes_;
  lastWriteNs_ = now;
}

void ConsoleWindowService::FinishLine() {
  if (lineOwner_ == WindowHandle::None) return;
  const bool unwritten = lineBytes_ != writtenBytes_ || std::memcmp(line_, written_, lineBytes_) != 0;
  // Forced, because the interval could otherwise swallow the last text, such as a final progress
  // value.
  if (unwritten) DrawLine(true);
  if (terminal_ && lineOpen_) ConsoleWrite("\n");
  lineOpen_ = false;
  lineOwner_ = WindowHandle::None;
  writtenBytes_ = 0;
}

void ConsoleWindowService::Presented(WindowState& window, Change change) {
  switch (change) {
    case Change::Shown:
      ++capturing_;
      BeginInterruptCapture();
      // Closes the line of the previous owner first, while line_ still holds that window's text.
      FinishLine();
      lineOwner_ = window.handle;
      Compose(window);
      DrawLine(true);
      break;
    case Change::Text:
    case Change::Progress:
      // Drawn once the event handler is done (Idle), so one tick makes one redraw.
      if (window.handle == lineOwner_ && window.visible) Compose(window);
      break;
    case Change::Hidden:
    case Change::Destroyed:
      if (window.handle == lineOwner_) FinishLine();
      // Ends one capture per shown window. A Hidden change comes with visible already false, so
      // the Destroyed change after it does not count again; a window destroyed while visible is
      // counted here by its Destroyed change.
      if (window.visible || change == Change::Hidden) {
        if (capturing_ > 0) {
          --capturing_;
          EndInterruptCapture();
        }
      }
      break;
    case Change::Ended:
      break;
  }
}

// The count is tested first, so TakeInterrupt is not called while no window is shown.
bool ConsoleWindowService::CancelRequested() { return capturing_ > 0 && TakeInterrupt(); }

void ConsoleWindowService::Idle(WindowState& window) {
  if (window.handle == lineOwner_) DrawLine(false);
}

int ConsoleWindowService::ShowMessageBox(WindowHandle owner, std::u16string_view caption, std::u16string_view text) {
  // Moves off the status line so that the message starts on its own row. The window keeps the
  // line, and its next change is drawn on a fresh row.
  if (lineOpen_) {
    ConsoleWrite("\n");
    lineOpen_ = false;
  }
  RealtimeWindowService::ShowMessageBox(owner, caption, text);
  // Waits only where someone can press Enter; with redirected input the call returns at once.
  if (StandardInputIsTerminal()) {
    ConsoleWrite("Press Enter to continue.");
    WaitForEnterKey();
  }
  return kCommandOk;
}

}  // namespace platform
