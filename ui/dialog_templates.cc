/*
 * Holds the dialog layouts as compile-time constants: the control arrays first, then the dialogs
 * that use them. The accessors and the lookup by id hand out these same objects, not copies, which
 * matters because CDialog keeps a reference and needs its template to outlive it. Control ids are
 * written as plain numbers here and must stay equal to the IDC constants in the header.
 */
#include "ui/dialog_templates.h"

namespace {

using platform::ControlKind;
using platform::ControlTemplate;
using platform::DialogTemplate;

constexpr std::uint16_t kEnglishUnitedKingdom = 0x0809;
constexpr const char16_t* kShellFont = u"MS Shell Dlg";
constexpr std::uint32_t kButton = platform::kStyleVisible | platform::kStyleTabStop;
constexpr std::uint32_t kLabel = platform::kStyleVisible | platform::kStyleGroup;
constexpr std::uint32_t kCentredLabel = kLabel | platform::kStaticStyleCentre;
// Leaves out the system menu, and with it the close box, so the dialogs using this style need
// their Cancel button. The visible style is absent too: they start hidden.
constexpr std::uint32_t kDialogNoCloseBox = platform::kStylePopup | platform::kStyleCaption |
                                            platform::kDialogStyleModalFrame | platform::kDialogStyleShellFont |
                                            platform::kDialogStyleCentre;

constexpr ControlTemplate kCommControls[] = {
    {2, ControlKind::PushButton, u"Cancel", 67, 69, 50, 14, kButton},
    {1015, ControlKind::StaticText, u"Communicating with server", 49, 19, 87, 8, kLabel},
};

// The four numbers after each text are x, y, width and height. In the dialog's width of 186 the
// bar keeps a margin of 7 on both sides (7 + 172 = 179), and the two lower labels end at 92 and
// 179 with a gap of 2 between them.
constexpr ControlTemplate kDownloadControls[] = {
    {2, ControlKind::PushButton, u"Cancel", 68, 60, 50, 14, kButton},
    {1006, ControlKind::ProgressBar, u"", 7, 23, 172, 12, platform::kStyleVisible | platform::kStyleBorder},
    {1007, ControlKind::StaticText, u"Filename", 7, 7, 172, 8, kCentredLabel},
    {1008, ControlKind::StaticText, u"XXX of YYY", 7, 43, 85, 8, kCentredLabel},
    {1009, ControlKind::StaticText, u"n Kb/s", 94, 43, 85, 8, kCentredLabel},
};

// Ids 1 and 2 are the commands on which the base CDialog ends with that same number as result.
constexpr ControlTemplate kHiddenAppControls[] = {
    {1, ControlKind::DefaultPushButton, u"OK", 129, 7, 50, 14, kButton | platform::kButtonStyleDefault},
    {2, ControlKind::PushButton, u"Cancel", 129, 24, 50, 14, kButton},
};

constexpr DialogTemplate kCommDialog = {
    IDD_COMM_DIALOG, kEnglishUnitedKingdom, u"Quenby", 0, 0, 187, 90, kShellFont, 8, 400,
    kDialogNoCloseBox, platform::kExStyleWindowEdge, kCommControls};

constexpr DialogTemplate kDownloadDialog = {
    IDD_DOWNLOAD_DIALOG, kEnglishUnitedKingdom, u"Quenby", 0, 0, 186, 81, kShellFont, 8, 400,
    kDialogNoCloseBox, 0, kDownloadControls};

constexpr DialogTemplate kHiddenAppDialog = {
    IDD_HIDDEN_APP_DIALOG, kEnglishUnitedKingdom, u"Dialog", 0, 0, 186, 90, kShellFont, 8, 400,
    platform::kStylePopup | platform::kStyleCaption | platform::kStyleSystemMenu |
        platform::kDialogStyleModalFrame | platform::kDialogStyleShellFont,
    platform::kExStyleAppWindow, kHiddenAppControls};

}  // namespace

const DialogTemplate& CommDialogTemplate() { return kCommDialog; }
const DialogTemplate& DownloadDialogTemplate() { return kDownloadDialog; }
const DialogTemplate& HiddenAppDialogTemplate() { return kHiddenAppDialog; }

const DialogTemplate* FindDialogTemplate(std::uint16_t id) {
  switch (id) {
    case IDD_COMM_DIALOG: return &kCommDialog;
    case IDD_DOWNLOAD_DIALOG: return &kDownloadDialog;
    case IDD_HIDDEN_APP_DIALOG: return &kHiddenAppDialog;
    default: return nullptr;
  }
}
