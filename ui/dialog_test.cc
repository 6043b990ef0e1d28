/*
 * Checks the dialog base, message boxes, templates and application icon against a test window
 * service that records what it is told. The dialog tests install the service before they construct
 * a dialog, so the dialog's destructor still finds it. DoModal returns only when the dialog has
 * ended, so a script set beforehand plays the user. The main window is shared by the whole
 * process, and a test that sets it has to leave it at None.
 */
#include "ui/dialog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/window_test_backend.h"
#include "ui/dialog_templates.h"
#include "ui/message_box.h"

namespace {

using platform::TestWindowService;
using platform::WindowHandle;

TEST(DialogTest, TheHiddenOwnerWindowIsNeverShown) {
  platform::ScopedTestWindowService service;
  CDialog owner(HiddenAppDialogTemplate());
  ASSERT_EQ(owner.Create(), 1);
  const WindowHandle handle = owner.GetSafeHwnd();
  ASSERT_NE(handle, WindowHandle::None);
  SetMainWindow(handle);
  // Even a direct request to show the window must have no effect; everShown would also catch a
  // showing that was undone again.
  service->ShowWindow(handle, platform::kShowCommandShow);
  const platform::WindowState* state = service->Find(handle);
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->visible);
  EXPECT_FALSE(state->everShown);
  EXPECT_EQ(std::u16string_view(state->caption), u"Dialog");
  owner.DestroyWindow();
  EXPECT_EQ(service->Find(handle), nullptr);
  EXPECT_EQ(GetMainWindow(), WindowHandle::None) << "a destroyed main window is dropped";
}

// After a failed Create the dialog is not marked modeless, so its destructor does not try to
// destroy a window that was never made.
TEST(DialogTest, CreateReportsAWindowThatCannotBeMade) {
  platform::ScopedTestWindowService service;
  service->FailNextCreate();
  CDialog owner(HiddenAppDialogTemplate());
  EXPECT_EQ(owner.Create(), 0);
  EXPECT_EQ(owner.GetSafeHwnd(), WindowHandle::None);
}

TEST(DialogTest, TheBaseDialogEndsWithOkOrCancel) {
  for (const std::uint16_t button : {platform::kCommandOk, platform::kCommandCancel}) {
    platform::ScopedTestWindowService service;
    service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
      EXPECT_TRUE(s.Find(dialog)->visible) << "nothing suppresses the first showing";
      // The base ignores timers, so this tick must leave the dialog open for the button press that
      // follows.
      s.Tick(dialog, 0);
      EXPECT_TRUE(s.Press(dialog, button));
    });
    CDialog dialog(HiddenAppDialogTemplate());
    EXPECT_EQ(dialog.DoModal(), button);
  }
}

TEST(DialogTest, MessageBoxesCarryTheApplicationTitleAndTheMainWindow) {
  platform::ScopedTestWindowService service;
  const WindowHandle owner = service->CreateInvisibleOwner(HiddenAppDialogTemplate());
  SetMainWindow(owner);
  EXPECT_EQ(ShowMessageBox(u"Failed to load Brindle.DLL"), 1);
  // Reset before the first ASSERT, which could leave the test early and hand a stale main window
  // to later tests.
  SetMainWindow(WindowHandle::None);
  ASSERT_EQ(service->Messages().size(), 1u);
  EXPECT_EQ(service->Messages()[0].owner, owner);
  EXPECT_EQ(service->Messages()[0].caption, u"orrery_ui_tests") << "the executable's base name";
  EXPECT_EQ(service->Messages()[0].text, u"Failed to load Brindle.DLL");
}

TEST(DialogTemplatesTest, DialogsStartInvisibleAndOnlyTheOwnerHasACloseBox) {
  for (const std::uint16_t id : {IDD_COMM_DIALOG, IDD_DOWNLOAD_DIALOG, IDD_HIDDEN_APP_DIALOG}) {
    const platform::DialogTemplate* dialog = FindDialogTemplate(id);
    ASSERT_NE(dialog, nullptr) << id;
    EXPECT_EQ(dialog->id, id);
    EXPECT_EQ(dialog->style & platform::kStyleVisible, 0u) << id;
    EXPECT_EQ((dialog->style & platform::kStyleSystemMenu) != 0, id == IDD_HIDDEN_APP_DIALOG) << id;
    std::set<std::uint16_t> ids;
    for (const platform::ControlTemplate& control : dialog->controls) {
      // The second member of insert's result is false when the id was already in the set, so a
      // duplicate fails here.
      EXPECT_TRUE(ids.insert(control.id).second) << "control ids are unique in " << id;
      EXPECT_NE(control.style & platform::kStyleVisible, 0u);
    }
    EXPECT_EQ(ids.count(platform::kCommandCancel), 1u) << id;
  }
  EXPECT_EQ(FindDialogTemplate(128), nullptr);
}

TEST(AppIconTest, HasEverySizeInBothDepthsWithATransparentOutside) {
  const platform::IconResource& icon = *LoadAppIcon();
  EXPECT_EQ(LoadAppIcon(), &icon);
  EXPECT_EQ(icon.id, IDR_MAINFRAME);
  std::set<std::pair<int, int>> seen;
  for (const platform::IconImage& image : icon.Images()) {
    seen.insert({image.size, image.bitsPerPixel});
    const std::size_t size = image.size;
    const std::size_t corner = 0;
    // Index of the pixel at row size / 2, column size / 2: for size 16 that is 8 * 16 + 8 = 136.
    // With four bytes a pixel and alpha last, its alpha is byte 136 * 4 + 3 = 547.
    const std::size_t centre = size / 2 * size + size / 2;
    std::set<std::uint32_t> colours;
    if (image.bitsPerPixel == 32) {
      EXPECT_EQ(image.pixels[corner * 4 + 3], 0) << size;
      EXPECT_EQ(image.pixels[centre * 4 + 3], 255) << size;
      for (std::size_t i = 0; i < size * size; ++i) {
        // Packs the three colour bytes into one number and leaves alpha out, so pixels that differ
        // just in transparency count as one colour.
        colours.insert(static_cast<std::uint32_t>(image.pixels[i * 4]) << 16 | image.pixels[i * 4 + 1] << 8 |
                       image.pixels[i * 4 + 2]);
      }
    } else {
      ASSERT_EQ(image.bitsPerPixel, 8);
      ASSERT_NE(image.palette, nullptr);
      ASSERT_NE(image.mask, nullptr);
      EXPECT_EQ(image.mask[corner], 0) << size;
      EXPECT_NE(image.mask[centre], 0) << size;
      // Collects the palette's colours rather than the indices, so two entries of equal colour
      // count once.
      for (std::size_t i = 0; i < size * size; ++i) colours.insert(image.palette[image.pixels[i]]);
    }
    EXPECT_GE(colours.size(), 4u) << "a picture, not a flat square, at " << size;
  }
  // Five sizes in two depths make ten pairs; comparing sets leaves the order of the images open.
  const std::set<std::pair<int, int>> expected = {{256, 8}, {256, 32}, {48, 8}, {48, 32}, {32, 8},
                                                  {32, 32},  {24, 8},   {24, 32}, {16, 8}, {16, 32}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
