// The resources compiled into a Windows program, read back through the system's resource functions
// and compared with the data of ui/ that the other window backends use.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "ui/dialog_templates.h"

namespace platform::win32window {
namespace {

std::vector<std::uint8_t> ResourceBytes(LPCWSTR type, LPCWSTR name) {
  HMODULE program = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(program, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(program, found);
  const auto* bytes = static_cast<const std::uint8_t*>(LockResource(loaded));
  return std::vector<std::uint8_t>(bytes, bytes + SizeofResource(program, found));
}

// Reads the parts of an extended dialog template in order.
class TemplateReader {
 public:
  explicit TemplateReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::uint16_t Word() {
    std::uint16_t value = 0;
    if (at_ + 2 <= bytes_.size()) std::memcpy(&value, bytes_.data() + at_, 2);
    at_ += 2;
    return value;
  }
  std::uint32_t Dword() {
    const std::uint32_t low = Word();
    return low | static_cast<std::uint32_t>(Word()) << 16;
  }
  std::uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  // A text, or a resource ordinal given as 0xFFFF and its number ("#number").
  std::u16string NameOrOrdinal() {
    std::u16string text;
    std::uint16_t unit = Word();
    if (unit == 0xFFFF) return u"#" + std::u16string(1, static_cast<char16_t>(Word()));
    while (unit != 0 && at_ <= bytes_.size()) {
      text.push_back(static_cast<char16_t>(unit));
      unit = Word();
    }
    return text;
  }
  void AlignToDword() { at_ = (at_ + 3) & ~std::size_t{3}; }
  bool Overran() const { return at_ > bytes_.size(); }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

std::u16string ClassOf(ControlKind kind) {
  switch (kind) {
    case ControlKind::PushButton:
    case ControlKind::DefaultPushButton: return u"BUTTON";
    case ControlKind::StaticText: return u"STATIC";
    case ControlKind::ProgressBar: return u"MSCTLS_PROGRESS32";
  }
  return u"";
}

// A control's class as the template stores it: by name, or the system's classes by ordinal.
std::u16string ClassName(std::u16string stored) {
  if (stored == u"#\x0080") return u"BUTTON";
  if (stored == u"#\x0082") return u"STATIC";
  for (char16_t& c : stored) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return stored;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list) {
  reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
  return TRUE;
}

class CompiledDialogTest : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(CompiledDialogTest, IsTheTemplateOfUi) {
  const DialogTemplate& expected = *FindDialogTemplate(GetParam());
  std::vector<WORD> languages;
  EnumResourceLanguagesW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(expected.id),
                         &CollectLanguage, reinterpret_cast<LONG_PTR>(&languages));
  EXPECT_EQ(languages, std::vector<WORD>{expected.language});

  const std::vector<std::uint8_t> bytes = ResourceBytes(MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(expected.id));
  ASSERT_FALSE(bytes.empty()) << "no dialog resource " << expected.id;
  TemplateReader reader(bytes);
  EXPECT_EQ(reader.Word(), 1) << "extended template version";
  EXPECT_EQ(reader.Word(), 0xFFFF);
  EXPECT_EQ(reader.Dword(), 0u) << "help id";
  EXPECT_EQ(reader.Dword(), expected.exStyle);
  EXPECT_EQ(reader.Dword(), expected.style);
  const std::uint16_t count = reader.Word();
  ASSERT_EQ(count, expected.controls.size());
  EXPECT_EQ(static_cast<std::int16_t>(reader.Word()), expected.x);
  EXPECT_EQ(static_cast<std::int16_t>(reader.Word()), expected.y);
  EXPECT_EQ(static_cast<std::int16_t>(reader.Word()), expected.width);
  EXPECT_EQ(static_cast<std::int16_t>(reader.Word()), expected.height);
  EXPECT_EQ(reader.NameOrOrdinal(), u"") << "menu";
  EXPECT_EQ(reader.NameOrOrdinal(), u"") << "window class";
  EXPECT_EQ(reader.NameOrOrdinal(), expected.caption);
  EXPECT_EQ(reader.Word(), expected.fontPoints);
  EXPECT_EQ(reader.Word(), expected.fontWeight);
  EXPECT_EQ(reader.Byte(), 0) << "italic";
  EXPECT_EQ(reader.Byte(), 1) << "default character set";
  EXPECT_EQ(reader.NameOrOrdinal(), expected.fontName);
  for (const ControlTemplate& control : expected.controls) {
    SCOPED_TRACE(control.id);
    reader.AlignToDword();
    EXPECT_EQ(reader.Dword(), 0u) << "help id";
    EXPECT_EQ(reader.Dword(), 0u) << "extended style";
    EXPECT_EQ(reader.Dword(), static_cast<std::uint32_t>(WS_CHILD) | control.style);
    EXPECT_EQ(static_cast<std::int16_t>(reader.Word()), control.x);
    EXPECT_EQ(static_cast<std::int16_t>(reader.Word()), control.y);
    EXPECT_EQ(static_cast<std::int16_t>(reader.Word()), control.width);
    EXPECT_EQ(static_cast<std::int16_t>(reader.Word()), control.height);
    EXPECT_EQ(reader.Dword(), control.id);
    EXPECT_EQ(ClassName(reader.NameOrOrdinal()), ClassOf(control.kind));
    EXPECT_EQ(reader.NameOrOrdinal(), control.text);
    EXPECT_EQ(reader.Word(), 0) << "creation data";
  }
  EXPECT_FALSE(reader.Overran());
}

INSTANTIATE_TEST_SUITE_P(Dialogs, CompiledDialogTest,
                         ::testing::Values(IDD_COMM_DIALOG, IDD_DOWNLOAD_DIALOG, IDD_HIDDEN_APP_DIALOG));

constexpr int kShadeSteps = 2;
constexpr int kPaletteStep = 51;  // one step of the palette's colour cube

std::uint32_t Read32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

std::uint16_t Read16(const std::uint8_t* at) {
  std::uint16_t value;
  std::memcpy(&value, at, 2);
  return value;
}

// Every image of icon 128 is stored with its size and colour depth, and its palette, transparency
// and pixels are those the icon drawing of ui/ makes. The resource was drawn on the build machine;
// the drawing here, in 32-bit code with the x87's wider intermediates, rounds some values that lie
// on a half the other way (the disc's blue is 76.5). So a colour may be a shade or two off and an
// 8-bit pixel may take the neighbouring palette colour; the mask and the palette are exact, and a
// wrong layout (rows, channels, strides) would put colours far off.
TEST(CompiledIconTest, HoldsEveryImageOfTheApplicationIcon) {
  const std::vector<std::uint8_t> group = ResourceBytes(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(IDR_MAINFRAME));
  ASSERT_GE(group.size(), 6u) << "no icon group 128";
  const auto images = LoadAppIcon()->Images();
  ASSERT_EQ(Read16(group.data() + 4), images.size());
  ASSERT_EQ(group.size(), 6 + 14 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const IconImage& image = images[i];
    const std::uint32_t size = image.size;
    SCOPED_TRACE(std::to_string(size) + " pixels, " + std::to_string(image.bitsPerPixel) + " bits");
    const std::uint8_t* entry = group.data() + 6 + 14 * i;
    EXPECT_EQ(entry[0], size >= 256 ? 0 : size);
    EXPECT_EQ(entry[1], size >= 256 ? 0 : size);
    EXPECT_EQ(Read16(entry + 6), image.bitsPerPixel);
    const std::vector<std::uint8_t> bitmap = ResourceBytes(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(Read16(entry + 12)));
    const std::uint32_t colourStride = (size * image.bitsPerPixel / 8 + 3) / 4 * 4;
    const std::uint32_t maskStride = (size + 31) / 32 * 4;
    const std::uint32_t paletteBytes = image.bitsPerPixel == 8 ? 1024 : 0;
    ASSERT_EQ(bitmap.size(), 40 + paletteBytes + (colourStride + maskStride) * size);
    EXPECT_EQ(Read32(bitmap.data() + 4), size);
    EXPECT_EQ(Read32(bitmap.data() + 8), size * 2) << "colours and mask";
    EXPECT_EQ(Read16(bitmap.data() + 14), image.bitsPerPixel);
    for (std::uint32_t p = 0; p < paletteBytes / 4; ++p) {
      ASSERT_EQ(Read32(bitmap.data() + 40 + p * 4), image.palette[p] & 0xFFFFFFu) << "palette entry " << p;
    }
    const std::uint8_t* colours = bitmap.data() + 40 + paletteBytes;
    const std::uint8_t* mask = colours + colourStride * size;
    std::size_t farColours = 0;
    std::size_t wrongMask = 0;
    for (std::uint32_t y = 0; y < size; ++y) {
      const std::uint32_t row = size - 1 - y;  // bottom row first
      for (std::uint32_t x = 0; x < size; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * size + x;
        bool transparent;
        if (image.bitsPerPixel == 32) {
          const std::uint8_t* stored = colours + row * colourStride + x * 4;
          for (int k = 0; k < 4; ++k) {
            if (std::abs(stored[k] - image.pixels[at * 4 + k]) > kShadeSteps) ++farColours;
          }
          transparent = image.pixels[at * 4 + 3] == 0;
        } else {
          const std::uint8_t stored = colours[row * colourStride + x];
          if (stored != image.pixels[at]) {
            for (int shift : {0, 8, 16}) {
              const int a = static_cast<int>(image.palette[stored] >> shift & 0xFF);
              const int b = static_cast<int>(image.palette[image.pixels[at]] >> shift & 0xFF);
              if (std::abs(a - b) > kPaletteStep) ++farColours;
            }
          }
          transparent = image.mask[at] == 0;
        }
        const bool masked = (mask[row * maskStride + x / 8] & (0x80 >> (x % 8))) != 0;
        wrongMask += masked == transparent ? 0 : 1;
      }
    }
    EXPECT_EQ(farColours, 0u);
    EXPECT_EQ(wrongMask, 0u);
  }
}

// The manifest asks for the common controls of version 6, the invoker's rights and awareness of
// each monitor's DPI, and it takes effect: the common controls this program loads are version 6.
TEST(CompiledManifestTest, AsksForCommonControls6TheInvokersRightsAndDpiAwareness) {
  const std::vector<std::uint8_t> bytes = ResourceBytes(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  const std::string manifest(bytes.begin(), bytes.end());
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("level=\"asInvoker\" uiAccess=\"false\""), std::string::npos);
  EXPECT_NE(manifest.find(">true/pm</dpiAware>"), std::string::npos);

  // The version-6 library lives in the side-by-side store; without the manifest the loader would
  // take the one in the system folder.
  HMODULE controls = LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(controls, nullptr);
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(controls, path, MAX_PATH), 0u);
  std::wstring loaded = path;
  for (wchar_t& c : loaded) c = static_cast<wchar_t>(std::towlower(c));
  EXPECT_NE(loaded.find(L"\\winsxs\\"), std::wstring::npos) << "loaded from the system folder";
  EXPECT_NE(loaded.find(L"common-controls_6595b64144ccf1df_6."), std::wstring::npos);
}

// The version record names the product, its maker and the program's own file.
TEST(CompiledVersionTest, NamesTheProductItsMakerAndTheProgram) {
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> record(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, record.data()));
  auto value = [&](const wchar_t* name) {
    std::wstring query = std::wstring(L"\\StringFileInfo\\080904B0\\") + name;
    wchar_t* text = nullptr;
    UINT units = 0;
    if (!VerQueryValueW(record.data(), query.c_str(), reinterpret_cast<void**>(&text), &units) || text == nullptr) {
      return std::wstring();
    }
    return std::wstring(text);
  };
  EXPECT_EQ(value(L"ProductName"), L"Orrery");
  EXPECT_EQ(value(L"CompanyName"), L"Haldenworks");
  const std::wstring own = path;
  EXPECT_TRUE(own.ends_with(L"\\" + value(L"OriginalFilename"))) << "own file";
}

}  // namespace
}  // namespace platform::win32window
