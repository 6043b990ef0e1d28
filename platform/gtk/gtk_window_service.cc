/*
 * Gives dialogs and message boxes real GTK windows and feeds clicks, keys, timers and wake-ups
 * back to their event handlers. The base class keeps the state of each window; the setters here
 * update that state first and then copy the stored value into widgets, which Ensure builds when
 * they are first needed. Modal windows run nested main loops, recorded in loops_. Callbacks carry
 * a window handle and look the state up again, since a handler may have ended the window. Once the
 * display is lost, lost_ keeps later calls away from the widgets and leaves the work to the base
 * class.
 */
#include "platform/gtk/gtk_window_service.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/console_port.h"
#include "platform/gtk/x11_display.h"
#include "platform/text_encoding.h"

namespace {

// Gives the backend table a plain function whose result is the general WindowService pointer; Open
// itself returns the derived type.
platform::WindowService* OpenBackend(std::string& problem) { return platform::gtk::GtkWindowService::Open(problem); }

// Handed out by address and kept by the loader for later calls, so it needs static lifetime.
const platform::DesktopBackend kBackend = {"gtk", OpenBackend};

}  // namespace

// The module's one entry (platform::kDesktopBackendEntry); everything else in the module is hidden.
extern "C" __attribute__((visibility("default"))) const platform::DesktopBackend* OrreryDesktopBackend() {
  return &kBackend;
}

namespace platform::gtk {

namespace {

constexpr const char* kDialogClass = "orrery-dialog";
constexpr guint kMinimumPeriodMs = 10;  // as short as desktop timers go
constexpr int kMessageBoxMargin = 12;
constexpr int kMessageBoxTextChars = 60;
constexpr int kMessageBoxFrameAllowance = 96;  // the frame's icon and close box beside the caption

// The toolkit's own button and bar sizes are larger than a dialog's controls; the controls of a
// dialog take the size that the dialog units give them.
constexpr const char* kDialogCss =
    ".orrery-dialog button { min-height: 0; min-width: 0; padding: 0 2px; }\n"
    ".orrery-dialog progressbar trough, .orrery-dialog progressbar progress"
    " { min-height: 0; min-width: 0; }\n";

// Set by the constructor, for the callbacks that are given no service pointer: the lost-display
// hook and the wake-up source.
GtkWindowService* liveService = nullptr;

// A variable that is set but empty counts as unset.
bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// The shell dialog font names stand for the desktop's own interface face.
bool IsShellFont(std::u16string_view name) {
  return name.empty() || name == u"MS Shell Dlg" || name == u"MS Shell Dlg 2";
}

// The setting holds a family and a size in one string, such as "Sans 10". Pango takes it apart and
// only the family is kept, since the size comes from the template. The name belongs to the
// description, so it is copied before the description is freed.
std::string DesktopFontFamily() {
  gchar* setting = nullptr;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings != nullptr) g_object_get(settings, "gtk-font-name", &setting, nullptr);
  std::string family = "Sans";
  if (setting != nullptr) {
    PangoFontDescription* description = pango_font_description_from_string(setting);
    const char* name = pango_font_description_get_family(description);
    if (name != nullptr && name[0] != '\0') family = name;
    pango_font_description_free(description);
    g_free(setting);
  }
  return family;
}

// A CSS string literal: quotes and backslashes escaped, line breaks dropped.
std::string CssQuoted(std::string_view text) {
  // Keeps a font name from ending the string early in the style sheet: a name containing a quote
  // gets a backslash before it.
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\n' || c == '\r') continue;
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// The template's font for the window and, by inheritance, its controls. A face that is not
// installed falls back to the desktop's sans.
std::string FontCss(const DialogTemplate& dialog) {
  // A null name becomes an empty one, which IsShellFont answers with the desktop's own face.
  const std::u16string_view name = dialog.fontName != nullptr ? dialog.fontName : u"";
  const std::string family = IsShellFont(name) ? DesktopFontFamily() : ToUtf8(name);
  const int points = dialog.fontPoints > 0 ? dialog.fontPoints : 8;
  // Missing weights become 400; others are limited to 100 to 900 and cut down to a whole hundred,
  // so 650 gives 600.
  const int weight = std::clamp<int>(dialog.fontWeight > 0 ? dialog.fontWeight : 400, 100, 900) / 100 * 100;
  return "* { font-family: " + CssQuoted(family) + ", sans-serif; font-size: " + std::to_string(points) +
         "pt; font-weight: " + std::to_string(weight) + "; }\n";
}

// The layout takes its font from the widget's style, so the dialog's font must be attached before
// this is called. The string has to keep its 52 letters, because BaseUnitsFromMeasure divides on
// that assumption.
BaseUnits MeasureBaseUnits(GtkWidget* widget) {
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  return BaseUnitsFromMeasure(width, height);
}

// Prefers the primary monitor, then the first one, since a display need not name a primary.
// Without a monitor a fixed 640 x 480 area keeps the placement arithmetic going.
PixelRect WorkArea() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return PixelRect{0, 0, 640, 480};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return PixelRect{area.x, area.y, area.width, area.height};
}

// Converts one icon image to RGBA; the caller owns the result. It relies on the filter in
// PixbufsOf: a size above zero, pixels present, and a palette for images of 8 bits per pixel.
GdkPixbuf* PixbufOf(const IconImage& image) {
  const int size = image.size;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  if (pixbuf == nullptr) return nullptr;
  guchar* rows = gdk_pixbuf_get_pixels(pixbuf);
  // Rows of a pixbuf may be padded, so each row starts at a multiple of the stride and not of size
  // * 4.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < size; ++y) {
    guchar* out = rows + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < size; ++x, out += 4) {
      const std::size_t at = static_cast<std::size_t>(y) * size + x;
      if (image.bitsPerPixel == 32) {
        const std::uint8_t* in = image.pixels + at * 4;  // B, G, R, A
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = in[3];
      } else {
        // Palette entries hold red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0xFF8000
        // gives 255, 128, 0.
        const std::uint32_t colour = image.palette[image.pixels[at]];
        out[0] = static_cast<guchar>(colour >> 16);
        out[1] = static_cast<guchar>(colour >> 8);
        out[2] = static_cast<guchar>(colour);
        // A zero in the mask makes the pixel transparent; without a mask the whole image is
        // opaque.
        out[3] = image.mask != nullptr && image.mask[at] == 0 ? 0 : 255;
      }
    }
  }
  return pixbuf;
}

// Answering TRUE stops the toolkit's default, which would destroy the window while ShowMessageBox
// still uses it.
gboolean CloseMessageBoxOnDelete(GtkWidget*, GdkEvent*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return TRUE;
}

// Other keys are passed on, so Enter and Space still reach the OK button.
gboolean CloseMessageBoxOnEscape(GtkWidget*, GdkEventKey* event, gpointer loop) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return TRUE;
}

// Dialogs have no minimise, maximise or resize controls in their frame, and a close box only when
// asked for. Set once the window exists on the display, after the toolkit has set its own.
void OnRealizeDialog(GtkWidget* widget, gpointer closeBox) {
  // closeBox is used as a flag only; the object it points to is not touched.
  const int functions = GDK_FUNC_MOVE | (closeBox != nullptr ? GDK_FUNC_CLOSE : 0);
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

// The frame functions can be set only on a display window, which does not exist until the widget
// is realised, hence the signal. The window pointer itself serves as the non-null flag.
void LimitFrame(GtkWidget* window, bool closeBox) {
  g_signal_connect(window, "realize", G_CALLBACK(OnRealizeDialog), closeBox ? window : nullptr);
}

}  // namespace

// The toolkit's side of one window. Links and timers are held by unique_ptr because signals and
// sources keep their raw addresses, which must not move when the vectors grow. The widgets belong
// to the window; font is a reference of its own that DestroyNative releases.
struct GtkWindowService::Native {
  // What a signal or timer callback needs to find its window again; the window may be gone by then.
  struct Link {
    GtkWindowService* service;
    WindowHandle window;
    // Zero in the link that the window's own delete and key signals share.
    std::uint16_t controlId;
  };
  struct Timer {
    GtkWindowService* service;
    WindowHandle window;
    std::uint32_t id;
    // The GLib source id; 0 while no source has been attached.
    guint source;
  };
  struct Control {
    std::uint16_t id;
    ControlKind kind;
    GtkWidget* widget;
    // For static text this is the same widget as the one above, which FocusFirstControl uses to
    // tell text from buttons.
    GtkWidget* label;  // the text of a button or static text; null for a bar
    bool tabStop;
    bool centred;
    // Not changed after building: FitText starts from it each time, so a shorter text gives back
    // the room a longer one took.
    PixelRect place;  // from the template, in pixels
  };

  WindowHandle handle = WindowHandle::None;
  GtkWidget* window = nullptr;
  GtkWidget* client = nullptr;  // the fixed container the controls are placed in
  int clientWidth = 0;
  GtkCssProvider* font = nullptr;
  BaseUnits units{1, 1};
  std::vector<Control> controls;
  std::vector<std::unique_ptr<Link>> links;
  std::vector<std::unique_ptr<Timer>> timers;
  GMainLoop* loop = nullptr;  // while the window's modal loop runs

  // Widens a one-line static text that its control would cut, as far as the dialog has room.
  void FitText(Control& control);

  // Answers the first control with the id, or null; with repeated ids the later ones are not
  // reached.
  Control* FindControl(std::uint16_t id) {
    for (Control& control : controls) {
      if (control.id == id) return &control;
    }
    return nullptr;
  }
};

// Passes every event on, and after a successful initialisation that asks for it puts the focus on
// the first control that takes it, before the window is first shown.
class GtkWindowService::InitialFocus final : public DialogEvents {
 public:
  // Both references must outlive this object. RunModal keeps it on its stack until the dialog has
  // been closed.
  InitialFocus(GtkWindowService& service, DialogEvents& events) : service_(service), events_(events) {}

  int OnInit(WindowHandle window) override {
    // The dialog's own initialisation comes first, so controls it hides are passed over. A result
    // of 0 leaves the focus as the dialog set it.
    const int result = events_.OnInit(window);
    if (result != 0) service_.FocusFirstControl(window);
    return result;
  }
  void OnTimer(std::uint32_t timerId) override { events_.OnTimer(timerId); }
  void OnCommand(std::uint16_t commandId) override { events_.OnCommand(commandId); }
  void OnPositionChanging(PendingPositionChange& change) override { events_.OnPositionChanging(change); }
  void OnWake() override { events_.OnWake(); }

 private:
  GtkWindowService& service_;
  DialogEvents& events_;
};

// The attempt is made once per process. Its outcome and message are kept in statics, so later
// calls answer the same service or the same failure without trying again; on success problem is
// set to an empty string.
GtkWindowService* GtkWindowService::Open(std::string& problem) {
  static std::string failure;
  static GtkWindowService* const service = [] () -> GtkWindowService* {
    if (!IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY")) {
      failure = "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
      return nullptr;
    }
    // The toolkit would otherwise take the locale from the environment for the whole process,
    // and numbers in the log would be written with that locale's decimal mark.
    gtk_disable_setlocale();
    // An X11 display comes first where there is one: its loss can be survived (x11_display.h).
    gdk_set_allowed_backends("x11,*");
    // Unlike gtk_init, this reports a display that cannot be opened instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* name = std::getenv("DISPLAY");
      failure = "the display " + std::string(name != nullptr && name[0] != '\0' ? name : "named by WAYLAND_DISPLAY") +
                " cannot be opened";
      return nullptr;
    }
    return new GtkWindowService();
  }();
  problem = failure;
  return service;
}

// Needs an initialised toolkit, since it uses the default screen and display. liveService is set
// before the watch is installed, so that the hook finds the service. The screen keeps its own
// reference to the style provider, which allows the release here.
GtkWindowService::GtkWindowService() {
  liveService = this;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kDialogCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  WatchForLostX11Display(gdk_display_get_default(), OnLostDisplay);
}

void GtkWindowService::OnLostDisplay() {
  if (liveService != nullptr) liveService->LoseDisplay();
}

// A repeated report has no effect. The flag is set before the loops are told to quit, so the code
// that runs as they unwind already avoids the display. Nested loops return from the innermost
// outwards.
void GtkWindowService::LoseDisplay() {
  if (lost_) return;
  lost_ = true;
  ConsoleWrite("gtk: the connection to the display was lost; open dialogs are cancelled\n");
  // The widgets are left as they are: freeing them would talk to the broken display.
  for (GMainLoop* loop : loops_) g_main_loop_quit(loop);
}

GtkWindowService::Native* GtkWindowService::FindNative(WindowHandle window) const {
  for (const auto& native : natives_) {
    if (native->handle == window) return native.get();
  }
  return nullptr;
}

// Answers null once the display is lost, so callers have to check. The pointer stays valid when
// natives_ grows, because the vector holds pointers to the records and not the records themselves.
GtkWindowService::Native* GtkWindowService::Ensure(WindowState& state) {
  if (lost_) return nullptr;
  if (Native* native = FindNative(state.handle)) return native;
  natives_.push_back(Build(state));
  return natives_.back().get();
}

// Sizes and styles come from the template, while caption, texts and progress come from the state.
// Changes made before the window was built are therefore in it from the start. The window is left
// hidden; Presented shows it.
std::unique_ptr<GtkWindowService::Native> GtkWindowService::Build(const WindowState& state) {
  const DialogTemplate& dialog = *state.source;
  auto native = std::make_unique<Native>();
  native->handle = state.handle;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  native->window = window;
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  gtk_style_context_add_class(style, kDialogClass);
  native->font = gtk_css_provider_new();
  gtk_css_provider_load_from_data(native->font, FontCss(dialog).c_str(), -1, nullptr);
  // Attached to this window's style alone, so other dialogs keep their own fonts. It has to come
  // before the measuring below, which depends on it.
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(native->font), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The templates are laid out left to right; a right-to-left desktop does not mirror them.
  gtk_widget_set_direction(window, GTK_TEXT_DIR_LTR);

  gtk_window_set_title(GTK_WINDOW(window), ToUtf8(state.caption).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_deletable(GTK_WINDOW(window), (dialog.style & kStyleSystemMenu) != 0);
  LimitFrame(window, (dialog.style & kStyleSystemMenu) != 0);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  // A modal window takes input away from the program's other windows while it is shown; a window
  // that serves only as an owner must not.
  if (!state.ownerOnly) gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  // The owner is looked up and not built: without a toolkit window of its own it gives the dialog
  // no parent.
  if (const Native* owner = FindNative(state.owner)) {
    gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(owner->window));
  }

  const BaseUnits units = MeasureBaseUnits(window);
  native->units = units;
  const int lineHeight = units.height;
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_direction(fixed, GTK_TEXT_DIR_LTR);
  // With base units of 6 x 13, a dialog of 187 x 90 units becomes 281 x 146 pixels.
  const int width = HorizontalPixels(dialog.width, units);
  const int height = VerticalPixels(dialog.height, units);
  gtk_widget_set_size_request(fixed, width, height);
  gtk_container_add(GTK_CONTAINER(window), fixed);
  native->client = fixed;
  native->clientWidth = width;

  // Template and state are matched by index, and the shorter of the two lists sets the end.
  for (std::size_t i = 0; i < dialog.controls.size() && i < state.controls.size(); ++i) {
    const ControlTemplate& source = dialog.controls[i];
    const ControlState& current = state.controls[i];
    const int controlHeight = VerticalPixels(source.height, units);
    Native::Control control{source.id,
                            source.kind,
                            nullptr,
                            nullptr,
                            (source.style & kStyleTabStop) != 0,
                            (source.style & kStaticStyleCentre) != 0,
                            PixelRect{HorizontalPixels(source.x, units), VerticalPixels(source.y, units),
                                      HorizontalPixels(source.width, units), controlHeight}};
    if (source.kind == ControlKind::ProgressBar) {
      control.widget = gtk_progress_bar_new();
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(control.widget),
                                    ProgressFraction(current.rangeLow, current.rangeHigh, current.position));
    } else {
      control.label = gtk_label_new(ToUtf8(current.text).c_str());
      gtk_widget_set_direction(control.label, GTK_TEXT_DIR_LTR);
      // A text longer than its control ends in an ellipsis instead of growing the control.
      gtk_label_set_ellipsize(GTK_LABEL(control.label), PANGO_ELLIPSIZE_END);
      if (source.kind == ControlKind::StaticText) {
        const bool centred = (source.style & kStaticStyleCentre) != 0;
        // The alignment places the text block within the control; the justification below arranges
        // the wrapped lines among themselves.
        gtk_label_set_xalign(GTK_LABEL(control.label), centred ? 0.5f : 0.0f);
        gtk_label_set_yalign(GTK_LABEL(control.label), 0.0f);
        gtk_label_set_justify(GTK_LABEL(control.label), centred ? GTK_JUSTIFY_CENTER : GTK_JUSTIFY_LEFT);
        gtk_label_set_line_wrap(GTK_LABEL(control.label), TRUE);
        // As many lines as fit the control's height, and at least one: 26 pixels with 13-pixel
        // lines give 2. FitText reads this number back to recognise one-line texts.
        gtk_label_set_lines(GTK_LABEL(control.label), std::max(1, controlHeight / lineHeight));
        control.widget = control.label;
      } else {
        // Kinds other than bars and static text become buttons. The label is added by hand so that
        // it can carry the ellipsis setting, and it needs its own show call, because showing a
        // button does not show its child.
        control.widget = gtk_button_new();
        gtk_container_add(GTK_CONTAINER(control.widget), control.label);
        gtk_widget_show(control.label);
        gtk_widget_set_can_focus(control.widget, control.tabStop);
        // The signal gets the raw address. Moving the unique_ptr into links does not change that
        // address, and the record then lives as long as the window's.
        auto link = std::make_unique<Native::Link>(Native::Link{this, state.handle, source.id});
        g_signal_connect(control.widget, "clicked", G_CALLBACK(OnClicked), link.get());
        native->links.push_back(std::move(link));
      }
    }
    gtk_widget_set_direction(control.widget, GTK_TEXT_DIR_LTR);
    gtk_widget_set_size_request(control.widget, control.place.width, control.place.height);
    // The control must be in the container before FitText, which moves it there.
    gtk_fixed_put(GTK_FIXED(fixed), control.widget, control.place.x, control.place.y);
    native->FitText(control);
    if ((source.style & kStyleVisible) != 0) gtk_widget_show(control.widget);
    if (source.kind == ControlKind::DefaultPushButton) {
      // The toolkit accepts a default widget only if it can be one, so this comes first. Enter
      // then activates the button from controls that do not use the key themselves.
      gtk_widget_set_can_default(control.widget, TRUE);
      gtk_window_set_default(GTK_WINDOW(window), control.widget);
    }
    native->controls.push_back(control);
  }
  gtk_widget_show(fixed);

  auto link = std::make_unique<Native::Link>(Native::Link{this, state.handle, 0});
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), link.get());
  g_signal_connect(window, "key-press-event", G_CALLBACK(OnKeyPress), link.get());
  native->links.push_back(std::move(link));

  const PixelRect area = WorkArea();
  // The position is worked out from the client size, since the frame's size is not known before
  // the window is shown.
  const PixelRect place = (dialog.style & kDialogStyleCentre) != 0
                              ? CentreInWorkArea(area, width, height)
                              : PlaceInWorkArea(area, HorizontalPixels(dialog.x, units),
                                                VerticalPixels(dialog.y, units), width, height);
  gtk_window_move(GTK_WINDOW(window), place.x, place.y);
  ApplyIcons(state, *native);
  return native;
}

// Unknown handles are ignored. The function returns right after the erase, because the iterator
// and the reference are invalid from then on.
void GtkWindowService::DestroyNative(WindowHandle window) {
  for (auto it = natives_.begin(); it != natives_.end(); ++it) {
    Native& native = **it;
    if (native.handle != window) continue;
    if (!lost_) {
      // A source points at its Timer record, so it is removed before that record is freed.
      for (const auto& timer : native.timers) {
        if (timer->source != 0) g_source_remove(timer->source);
      }
      // Destroying the window takes its child controls with it; the font provider has a separate
      // reference to release.
      gtk_widget_destroy(native.window);
      g_object_unref(native.font);
      Flush();
    }
    natives_.erase(it);
    return;
  }
}

void GtkWindowService::Flush() {
  if (lost_) return;
  // Nothing may read the toolkit's events for a long time after a dialog closes (the program goes
  // on with its work), so requests such as unmapping a window are sent now.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

// Goes through the controls in template order and focuses the first visible tab stop. Static text
// is passed over even with the tab-stop style, since its label and widget are the same object.
// Builds the window if it does not exist yet.
void GtkWindowService::FocusFirstControl(WindowHandle window) {
  WindowState* state = Find(window);
  Native* native = state != nullptr ? Ensure(*state) : nullptr;
  if (native == nullptr) return;
  for (const Native::Control& control : native->controls) {
    if (control.label != control.widget && control.tabStop && gtk_widget_get_visible(control.widget)) {
      gtk_window_set_focus(GTK_WINDOW(native->window), control.widget);
      return;
    }
  }
}

// The list belongs to the cache in pixbufs_, so callers must not free it. An icon without usable
// images is cached as a null list and is not converted again.
GList* GtkWindowService::PixbufsOf(IconHandle icon) {
  for (const auto& [known, list] : pixbufs_) {
    if (known == icon) return list;
  }
  // One image per size, the 32-bit one where there is one, largest first.
  std::vector<const IconImage*> chosen;
  for (const IconImage& image : icon->Images()) {
    // PixbufOf reads pixels and palette unchecked, so images that lack them, or have another
    // depth, are left out here.
    if (image.size == 0 || image.pixels == nullptr) continue;
    if (image.bitsPerPixel != 32 && (image.bitsPerPixel != 8 || image.palette == nullptr)) continue;
    // An 8-bit image gives way to a 32-bit one of the same size, whichever comes first in the
    // icon. Among several 8-bit images of one size the first is kept.
    auto same = std::find_if(chosen.begin(), chosen.end(), [&](const IconImage* c) { return c->size == image.size; });
    if (same == chosen.end()) {
      chosen.push_back(&image);
    } else if (image.bitsPerPixel == 32) {
      *same = &image;
    }
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const IconImage* a, const IconImage* b) { return a->size > b->size; });
  GList* list = nullptr;
  for (const IconImage* image : chosen) {
    if (GdkPixbuf* pixbuf = PixbufOf(*image)) list = g_list_append(list, pixbuf);
  }
  pixbufs_.emplace_back(icon, list);
  return list;
}

// The big icon goes first, and the small one adds only the sizes still missing: 48 and 32 from the
// big icon with 32 and 16 from the small one give 48, 32 and the small icon's 16.
void GtkWindowService::ApplyIcons(const WindowState& state, Native& native) {
  GList* list = nullptr;
  for (IconHandle icon : {state.bigIcon, state.smallIcon}) {
    if (icon == nullptr) continue;
    for (GList* item = PixbufsOf(icon); item != nullptr; item = item->next) {
      const int size = gdk_pixbuf_get_width(GDK_PIXBUF(item->data));
      bool present = false;
      for (GList* have = list; have != nullptr; have = have->next) {
        present = present || gdk_pixbuf_get_width(GDK_PIXBUF(have->data)) == size;
      }
      if (!present) list = g_list_append(list, item->data);
    }
  }
  gtk_window_set_icon_list(GTK_WINDOW(native.window), list);
  // The window keeps its own references, and the pixbufs stay in the cache, so only the list is
  // freed.
  g_list_free(list);
}

// The common gate for events on their way to a dialog: null when the display is lost, or when the
// window is gone, has ended or has no handler. Input still queued when a dialog ends is dropped
// here.
WindowState* GtkWindowService::Deliverable(WindowHandle window) {
  if (lost_) return nullptr;
  WindowState* state = Find(window);
  if (state == nullptr || state->ended || state->events == nullptr) return nullptr;
  return state;
}

// Keeps loops_ as a stack of the running loops, innermost last, which is how LoseDisplay reaches
// each of them.
void GtkWindowService::RunLoop(GMainLoop* loop) {
  loops_.push_back(loop);
  g_main_loop_run(loop);
  loops_.pop_back();
}

// Opens the dialog, runs a loop until Presented reports its end, then collects the result through
// CloseModal. With the display already lost, the base class does the whole job.
int GtkWindowService::RunModal(const DialogTemplate& dialog, WindowHandle owner, DialogEvents& events) {
  if (lost_) return RealtimeWindowService::RunModal(dialog, owner, events);
  InitialFocus watched(*this, events);
  WindowState* state = OpenModal(dialog, owner, watched);
  if (state == nullptr) return kModalCreateFailed;
  // Handlers may destroy the window while the loop runs, so the handle is kept and the state
  // looked up again afterwards.
  const WindowHandle handle = state->handle;
  // The dialog may already have ended while it was being opened; it then needs no loop.
  if (!state->ended) {
    // A dialog that set nothing in its initialisation still gets its window.
    if (Native* native = Ensure(*state)) {
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      native->loop = loop;
      RunLoop(loop);
      // Cleared before the loop is released, so that a later end of the dialog does not quit a
      // freed loop.
      if (Native* still = FindNative(handle)) still->loop = nullptr;
      g_main_loop_unref(loop);
    }
  }
  state = Find(handle);
  if (state == nullptr) return kModalCreateFailed;
  if (!state->ended && lost_) {
    // The display went away under the dialog: it hears its cancel command, as from a close
    // request, and ends with its own cancel result.
    events.OnCommand(kCommandCancel);
    // The cancel handler may have ended or even destroyed the window, so both are checked before
    // the end is forced.
    state = Find(handle);
    if (state == nullptr) return kModalCreateFailed;
    if (!state->ended) EndDialog(handle, kCommandCancel);
  }
  return CloseModal(*state);
}

// Builds the hidden window at once, because dialogs and message boxes only look for their owner's
// toolkit window and do not create it.
WindowHandle GtkWindowService::CreateInvisibleOwner(const DialogTemplate& dialog) {
  const WindowHandle handle = RealtimeWindowService::CreateInvisibleOwner(dialog);
  WindowState* state = Find(handle);
  if (state != nullptr) Ensure(*state);
  return handle;
}

// The title is taken from the stored caption and not from the argument, so window and state agree.
// The other setters work the same way.
void GtkWindowService::SetCaption(WindowHandle window, std::u16string_view text) {
  RealtimeWindowService::SetCaption(window, text);
  WindowState* state = Find(window);
  if (state == nullptr) return;
  if (Native* native = Ensure(*state)) gtk_window_set_title(GTK_WINDOW(native->window), ToUtf8(state->caption).c_str());
}

void GtkWindowService::SetControlText(WindowHandle window, std::uint16_t controlId, std::u16string_view text) {
  RealtimeWindowService::SetControlText(window, controlId, text);
  WindowState* state = Find(window);
  const ControlState* control = state != nullptr ? state->FindControl(controlId) : nullptr;
  Native* native = control != nullptr ? Ensure(*state) : nullptr;
  Native::Control* widgets = native != nullptr ? native->FindControl(controlId) : nullptr;
  // Progress bars have no label, so a text for one is stored but not drawn.
  if (widgets == nullptr || widgets->label == nullptr) return;
  const std::string utf8 = ToUtf8(control->text);
  // Labels are rewritten on every tick; an unchanged text costs no relayout.
  if (std::strcmp(gtk_label_get_text(GTK_LABEL(widgets->label)), utf8.c_str()) != 0) {
    gtk_label_set_text(GTK_LABEL(widgets->label), utf8.c_str());
    native->FitText(*widgets);
  }
}

void GtkWindowService::Native::FitText(Control& control) {
  if (control.kind != ControlKind::StaticText) return;
  // Texts with room for several lines wrap instead of widening.
  if (gtk_label_get_lines(GTK_LABEL(control.label)) > 1) return;
  // The desktop's face can be wider than the one the template was drawn for. A one-line text that
  // would be cut takes the room beside its control, up to the edges of the dialog.
  PangoLayout* layout = gtk_widget_create_pango_layout(control.label, gtk_label_get_text(GTK_LABEL(control.label)));
  int textWidth = 0;
  pango_layout_get_pixel_size(layout, &textWidth, nullptr);
  g_object_unref(layout);
  PixelRect place = control.place;
  const int shortfall = textWidth - place.width;
  if (shortfall > 0) {
    // A control that already reaches past the dialog's edge has no room on its right.
    const int right = std::max(0, clientWidth - (place.x + place.width));
    if (control.centred) {
      // Grows equally on both sides, limited by the narrower one. At x 20 and width 100 in a
      // dialog of 200, a shortfall of 30 gives x 5 and width 130, with the centre still at 70.
      const int grow = std::min(shortfall, 2 * std::min(place.x, right));
      place.x -= grow / 2;
      // Dividing first keeps the growth even, matching the whole pixels moved to the left.
      place.width += grow / 2 * 2;
    } else {
      // Left-aligned text grows to the right only: at x 20 and width 100 in a dialog of 200, a
      // shortfall of 90 is limited to 80.
      place.width += std::min(shortfall, right);
    }
  }
  gtk_widget_set_size_request(control.label, place.width, place.height);
  gtk_fixed_move(GTK_FIXED(client), control.label, place.x, place.y);
}

void GtkWindowService::SetIcon(WindowHandle window, IconHandle icon, bool big) {
  RealtimeWindowService::SetIcon(window, icon, big);
  WindowState* state = Find(window);
  if (state == nullptr) return;
  if (Native* native = Ensure(*state)) ApplyIcons(*state, *native);
}

// Starting an id that already has a timer restarts it: the record is reused and its old source
// removed, so one id does not fire from two sources. Periods below 10 ms are raised to 10.
void GtkWindowService::StartTimer(WindowHandle window, std::uint32_t timerId, std::uint32_t periodMs) {
  RealtimeWindowService::StartTimer(window, timerId, periodMs);
  WindowState* state = Find(window);
  // The store keeps a bounded number of timers; one it did not take does not run here either.
  if (state == nullptr || state->FindTimer(timerId) == nullptr) return;
  Native* native = Ensure(*state);
  if (native == nullptr) return;
  Native::Timer* timer = nullptr;
  for (const auto& existing : native->timers) {
    if (existing->id == timerId) timer = existing.get();
  }
  if (timer == nullptr) {
    native->timers.push_back(std::make_unique<Native::Timer>(Native::Timer{this, window, timerId, 0}));
    timer = native->timers.back().get();
  } else if (timer->source != 0) {
    g_source_remove(timer->source);
  }
  // Below input and drawing, as desktop timer messages are.
  timer->source = g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, std::max<guint>(periodMs, kMinimumPeriodMs), OnTimeout,
                                     timer, nullptr);
}

void GtkWindowService::SetProgressRange(WindowHandle window, std::uint16_t controlId, std::int32_t low,
                                        std::int32_t high) {
  RealtimeWindowService::SetProgressRange(window, controlId, low, high);
  DrawBar(window, controlId);
}

void GtkWindowService::SetProgressPosition(WindowHandle window, std::uint16_t controlId, std::int32_t position) {
  RealtimeWindowService::SetProgressPosition(window, controlId, position);
  DrawBar(window, controlId);
}

// Both progress setters end here. The fraction is computed from the stored range and position, so
// they may be called in either order.
void GtkWindowService::DrawBar(WindowHandle window, std::uint16_t controlId) {
  WindowState* state = Find(window);
  const ControlState* control = state != nullptr ? state->FindControl(controlId) : nullptr;
  if (control == nullptr || control->kind != ControlKind::ProgressBar) return;
  Native* native = Ensure(*state);
  Native::Control* widgets = native != nullptr ? native->FindControl(controlId) : nullptr;
  if (widgets == nullptr) return;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widgets->widget),
                                ProgressFraction(control->rangeLow, control->rangeHigh, control->position));
}

// Turns a change of the stored state into toolkit calls. Showing builds the window if needed;
// hiding, ending and destroying act only on one that exists.
void GtkWindowService::Presented(WindowState& window, Change change) {
  RealtimeWindowService::Presented(window, change);
  if (lost_) return;
  switch (change) {
    case Change::Shown:
      if (Native* native = Ensure(window)) gtk_widget_show(native->window);
      break;
    case Change::Hidden:
      if (Native* native = FindNative(window.handle)) {
        gtk_widget_hide(native->window);
        Flush();
      }
      break;
    case Change::Ended:
      // Ending only stops the loop; the window itself goes with the later Destroyed change.
      // Windows without a modal loop have nothing to stop.
      if (Native* native = FindNative(window.handle); native != nullptr && native->loop != nullptr) {
        g_main_loop_quit(native->loop);
      }
      break;
    case Change::Destroyed:
      DestroyNative(window.handle);
      break;
    // The setters have their own code for updating the widgets.
    case Change::Text:
    case Change::Progress:
      break;
  }
}

void GtkWindowService::WakeLoop(WindowHandle window) {
  // Also wakes the toolkit-free loop that dialogs run in once the display is gone.
  RealtimeWindowService::WakeLoop(window);
  if (lost_) return;
  // Adding a source to the main context is safe from any thread and wakes the context's loop. At
  // input's priority, so a wake-up comes before the timers and the drawing that wait.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The handle travels inside the pointer value, so there is nothing to free and no reference to a
  // window that may be gone when the source runs.
  g_source_set_callback(source, OnWakeSource, GUINT_TO_POINTER(static_cast<guint>(window)), nullptr);
  g_source_attach(source, nullptr);
  // The context holds its own reference after the attach.
  g_source_unref(source);
}

// Runs once per WakeLoop call and then removes its source.
gboolean GtkWindowService::OnWakeSource(gpointer data) {
  if (liveService != nullptr) liveService->DeliverWake(static_cast<WindowHandle>(GPOINTER_TO_UINT(data)));
  return G_SOURCE_REMOVE;
}

gboolean GtkWindowService::OnTimeout(gpointer data) {
  // The handler may restart this timer or end the window, so nothing of the timer is used after it.
  const Native::Timer timer = *static_cast<Native::Timer*>(data);
  if (WindowState* state = timer.service->Deliverable(timer.window)) state->events->OnTimer(timer.id);
  // Keeps the timer periodic. If the handler removed this source, it stays removed whatever is
  // answered here.
  return G_SOURCE_CONTINUE;
}

void GtkWindowService::OnClicked(GtkButton*, gpointer data) {
  // Copied because the handler may destroy the window, and the link with it. The same holds for
  // the two callbacks below.
  const Native::Link link = *static_cast<Native::Link*>(data);
  WindowState* state = link.service->Deliverable(link.window);
  if (state != nullptr && state->visible) state->events->OnCommand(link.controlId);
}

gboolean GtkWindowService::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  const Native::Link link = *static_cast<Native::Link*>(data);
  WindowState* state = link.service->Deliverable(link.window);
  if (state != nullptr && state->visible) state->events->OnCommand(kCommandCancel);
  // The window stays until its dialog ends.
  return TRUE;
}

// Escape acts as the cancel command and goes no further, even when the dialog can no longer
// receive it. Other keys go on to the toolkit, which handles Tab and Enter.
gboolean GtkWindowService::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  const Native::Link link = *static_cast<Native::Link*>(data);
  WindowState* state = link.service->Deliverable(link.window);
  if (state != nullptr && state->visible) state->events->OnCommand(kCommandCancel);
  return TRUE;
}

// This and the two lookups below do not build a window; without one they answer null or zero
// units, which a built window cannot have.
GtkWindow* GtkWindowService::NativeWindow(WindowHandle window) const {
  const Native* native = FindNative(window);
  return native != nullptr ? GTK_WINDOW(native->window) : nullptr;
}

GtkWidget* GtkWindowService::NativeControl(WindowHandle window, std::uint16_t controlId) const {
  Native* native = FindNative(window);
  const Native::Control* control = native != nullptr ? native->FindControl(controlId) : nullptr;
  return control != nullptr ? control->widget : nullptr;
}

BaseUnits GtkWindowService::NativeUnits(WindowHandle window) const {
  const Native* native = FindNative(window);
  return native != nullptr ? native->units : BaseUnits{0, 0};
}

// Runs the box in its own loop and returns the OK command however it was closed: by the button,
// Escape, the close box or a lost display.
int GtkWindowService::ShowMessageBox(WindowHandle owner, std::u16string_view caption, std::u16string_view text) {
  if (lost_) return RealtimeWindowService::ShowMessageBox(owner, caption, text);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), ToUtf8(caption).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  LimitFrame(window, true);
  if (const Native* parent = FindNative(owner)) {
    gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(parent->window));
  }
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, kMessageBoxMargin);
  gtk_container_set_border_width(GTK_CONTAINER(column), kMessageBoxMargin);
  GtkWidget* label = gtk_label_new(ToUtf8(text).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), kMessageBoxTextChars);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_CENTER);
  GtkWidget* ok = gtk_button_new_with_label("OK");
  gtk_container_add(GTK_CONTAINER(buttons), ok);
  gtk_box_pack_start(GTK_BOX(column), label, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);
  gtk_widget_show_all(column);
  gtk_widget_set_can_default(ok, TRUE);
  gtk_window_set_default(GTK_WINDOW(window), ok);
  gtk_window_set_focus(GTK_WINDOW(window), ok);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The swapped form passes the loop as the first argument, so g_main_loop_quit can serve as the
  // handler directly.
  g_signal_connect_swapped(ok, "clicked", G_CALLBACK(g_main_loop_quit), loop);
  g_signal_connect(window, "delete-event", G_CALLBACK(CloseMessageBoxOnDelete), loop);
  g_signal_connect(window, "key-press-event", G_CALLBACK(CloseMessageBoxOnEscape), loop);

  // As wide as its caption needs, so the title bar shows it whole.
  PangoLayout* title = gtk_widget_create_pango_layout(window, gtk_window_get_title(GTK_WINDOW(window)));
  int titleWidth = 0;
  pango_layout_get_pixel_size(title, &titleWidth, nullptr);
  g_object_unref(title);
  GtkRequisition size;
  gtk_widget_get_preferred_size(window, nullptr, &size);
  // A 200-pixel caption asks for at least 296 pixels. The height is left to the toolkit by the -1
  // below.
  size.width = std::max(size.width, titleWidth + kMessageBoxFrameAllowance);
  gtk_widget_set_size_request(window, size.width, -1);
  const PixelRect place = CentreInWorkArea(WorkArea(), size.width, size.height);
  gtk_window_move(GTK_WINDOW(window), place.x, place.y);
  // Boxes can nest, so the outer box's widgets are set aside and put back when this one closes.
  const MessageBoxWidgets outer = messageBox_;
  messageBox_ = MessageBoxWidgets{window, label, ok};
  gtk_widget_show(window);
  RunLoop(loop);
  messageBox_ = outer;
  g_main_loop_unref(loop);
  if (lost_) {
    // Nobody saw the box; its text still reaches the user.
    RealtimeWindowService::ShowMessageBox(owner, caption, text);
    return kCommandOk;
  }
  gtk_widget_destroy(window);
  Flush();
  return kCommandOk;
}

}  // namespace platform::gtk
