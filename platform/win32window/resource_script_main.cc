// orrery-resource-script: writes the Windows resources of the dialogs and the application icon from
// the templates and the icon drawing of ui/, so the resources compiled into the programs are the
// same data the other window backends use. Built and run on the build machine; the resource compiler
// then compiles what it writes.
//
//   orrery-resource-script FOLDER   writes FOLDER/orrery-dialogs.rc and FOLDER/orrery.ico
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text_encoding.h"
#include "ui/dialog_templates.h"

namespace {

using platform::ControlKind;
using platform::ControlTemplate;
using platform::DialogTemplate;
using platform::IconImage;

constexpr std::uint32_t kChildWindow = 0x40000000u;

// UTF-8 of a UTF-16 text (the script is read as UTF-8), quoted as the resource language quotes.
std::string Quoted(const char16_t* text) {
  std::string out = "\"";
  for (const char c : platform::ToUtf8(text)) {
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

const char* ClassOf(ControlKind kind) {
  switch (kind) {
    case ControlKind::PushButton:
    case ControlKind::DefaultPushButton: return "Button";
    case ControlKind::StaticText: return "Static";
    case ControlKind::ProgressBar: return "msctls_progress32";
  }
  return "Static";
}

void WriteDialog(std::ostream& out, const DialogTemplate& dialog) {
  out << "LANGUAGE " << (dialog.language & 0x3FF) << ", " << (dialog.language >> 10) << "\n"
      << dialog.id << " DIALOGEX " << dialog.x << ", " << dialog.y << ", " << dialog.width << ", " << dialog.height << "\n"
      << "STYLE " << Hex(dialog.style) << "\n"
      << "EXSTYLE " << Hex(dialog.exStyle) << "\n"
      << "CAPTION " << Quoted(dialog.caption) << "\n"
      // Italic no, the default character set.
      << "FONT " << dialog.fontPoints << ", " << Quoted(dialog.fontName) << ", " << dialog.fontWeight << ", 0, 0x1\n"
      << "BEGIN\n";
  for (const ControlTemplate& control : dialog.controls) {
    out << "  CONTROL " << Quoted(control.text) << ", " << control.id << ", \"" << ClassOf(control.kind) << "\", "
        << Hex(kChildWindow | control.style) << ", " << control.x << ", " << control.y << ", " << control.width << ", "
        << control.height << "\n";
  }
  out << "END\n\n";
}

void Put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// One image as an icon file holds it: the bitmap header (twice the height: colours, then mask),
// the palette of an 8-bit image, the colour rows and the one-bit mask rows (1 = transparent), both
// bottom row first and padded to four bytes.
std::string IconBitmap(const IconImage& image) {
  const std::uint32_t size = image.size;
  const std::uint32_t colourStride = (size * image.bitsPerPixel / 8 + 3) / 4 * 4;
  const std::uint32_t maskStride = (size + 31) / 32 * 4;
  const std::uint32_t paletteEntries = image.bitsPerPixel == 8 ? 256 : 0;
  std::string out;
  Put32(out, 40);
  Put32(out, size);
  Put32(out, size * 2);
  Put16(out, 1);
  Put16(out, image.bitsPerPixel);
  Put32(out, 0);  // uncompressed
  Put32(out, (colourStride + maskStride) * size);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, paletteEntries);
  Put32(out, 0);
  for (std::uint32_t i = 0; i < paletteEntries; ++i) Put32(out, image.palette[i] & 0x00FFFFFFu);  // B, G, R, 0
  for (std::uint32_t row = size; row-- > 0;) {
    std::string line(colourStride, '\0');
    for (std::uint32_t x = 0; x < size; ++x) {
      const std::size_t at = static_cast<std::size_t>(row) * size + x;
      if (image.bitsPerPixel == 32) {
        for (int k = 0; k < 4; ++k) line[x * 4 + k] = static_cast<char>(image.pixels[at * 4 + k]);
      } else {
        line[x] = static_cast<char>(image.pixels[at]);
      }
    }
    out += line;
  }
  for (std::uint32_t row = size; row-- > 0;) {
    std::string line(maskStride, '\0');
    for (std::uint32_t x = 0; x < size; ++x) {
      const std::size_t at = static_cast<std::size_t>(row) * size + x;
      const bool transparent = image.bitsPerPixel == 32 ? image.pixels[at * 4 + 3] == 0 : image.mask[at] == 0;
      if (transparent) line[x / 8] = static_cast<char>(line[x / 8] | (0x80 >> (x % 8)));
    }
    out += line;
  }
  return out;
}

// The icon file: its directory (one entry per image, a width of 256 written as 0) and the images.
std::string IconFile(platform::IconHandle icon) {
  const auto images = icon->Images();
  std::vector<std::string> bitmaps;
  for (const IconImage& image : images) bitmaps.push_back(IconBitmap(image));
  std::string out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, static_cast<std::uint32_t>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::uint32_t side = images[i].size >= 256 ? 0 : images[i].size;
    out.push_back(static_cast<char>(side));
    out.push_back(static_cast<char>(side));
    out.push_back(0);  // colour count: 0 for 256 colours and more
    out.push_back(0);
    Put16(out, 1);
    Put16(out, images[i].bitsPerPixel);
    Put32(out, static_cast<std::uint32_t>(bitmaps[i].size()));
    Put32(out, offset);
    offset += static_cast<std::uint32_t>(bitmaps[i].size());
  }
  for (const std::string& bitmap : bitmaps) out += bitmap;
  return out;
}

bool WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "orrery-resource-script: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: orrery-resource-script FOLDER\n"
               "Writes FOLDER/orrery-dialogs.rc (the dialogs 129, 130, 138 and the icon 128) and FOLDER/orrery.ico.\n",
               stderr);
    return 2;
  }
  const std::string folder = argv[1];
  std::ostringstream script;
  script << "// The dialogs and the application icon, written by orrery-resource-script from ui/.\n"
         << "#pragma code_page(65001)\n\n"
         << "LANGUAGE 9, 2\n"
         << IDR_MAINFRAME << " ICON \"" << folder << "/orrery.ico\"\n\n";
  for (const std::uint16_t id : {IDD_COMM_DIALOG, IDD_DOWNLOAD_DIALOG, IDD_HIDDEN_APP_DIALOG}) {
    WriteDialog(script, *FindDialogTemplate(id));
  }
  return WriteFile(folder + "/orrery.ico", IconFile(LoadAppIcon())) && WriteFile(folder + "/orrery-dialogs.rc", script.str())
             ? 0
             : 1;
}
