// Helpers of the desktop backend's tests: the backend on the display of the environment (the test
// is skipped without one), dialog events built from lambdas, waiting inside a running main loop,
// input as the display delivers it, and screenshots. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/gtk/gtk_window_service.h"

namespace platform::gtk::testing {

// The backend, or null with the test marked skipped (use with ASSERT_OPENED).
inline GtkWindowService* OpenOrSkipReason(std::string& reason) {
  std::string problem;
  GtkWindowService* service = GtkWindowService::Open(problem);
  if (service == nullptr) reason = "no display for the desktop backend: " + problem;
  return service;
}

#define ASSERT_OPENED(service)                                             \
  do {                                                                     \
    std::string skipReason;                                                \
    service = ::platform::gtk::testing::OpenOrSkipReason(skipReason);      \
    if (service == nullptr) GTEST_SKIP() << skipReason;                    \
  } while (false)

// Runs the toolkit's events until the condition holds or the time is up; answers the condition.
inline bool PumpUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Runs the toolkit's events for a while, whatever happens.
inline void PumpFor(int milliseconds) {
  PumpUntil([] { return false; }, milliseconds);
}

inline bool Mapped(GtkWindow* window) { return window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window)); }

inline GdkSeat* Seat() { return gdk_display_get_default_seat(gdk_display_get_default()); }

// Puts an input event into the toolkit's queue, where it is handled as one the display sent.
inline void Put(GdkEvent* event, GdkDevice* device) {
  gdk_event_set_device(event, device);
  gdk_event_set_source_device(event, device);
  gdk_event_put(event);
  gdk_event_free(event);
}

// A key press and release on the window, as the keyboard would deliver them.
inline void PressKey(GtkWindow* window, guint keyval) {
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &count);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    Put(event, gdk_seat_get_keyboard(Seat()));
  }
  g_free(keys);
}

// The pointer comes into the button and clicks it in the middle.
inline void Click(GtkWidget* button) {
  GdkWindow* target = gtk_button_get_event_window(GTK_BUTTON(button));
  const double x = gtk_widget_get_allocated_width(button) / 2.0;
  const double y = gtk_widget_get_allocated_height(button) / 2.0;
  GdkEvent* enter = gdk_event_new(GDK_ENTER_NOTIFY);
  enter->crossing.window = GDK_WINDOW(g_object_ref(target));
  enter->crossing.time = GDK_CURRENT_TIME;
  enter->crossing.x = x;
  enter->crossing.y = y;
  enter->crossing.mode = GDK_CROSSING_NORMAL;
  enter->crossing.detail = GDK_NOTIFY_ANCESTOR;
  Put(enter, gdk_seat_get_pointer(Seat()));
  for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    Put(event, gdk_seat_get_pointer(Seat()));
  }
}

// The close request a window manager sends (the title bar's close box, Alt+F4).
inline void RequestClose(GtkWindow* window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->any.send_event = TRUE;
  gdk_event_put(event);
  gdk_event_free(event);
}

inline std::string LabelText(GtkWidget* widget) {
  if (GTK_IS_BUTTON(widget)) widget = gtk_bin_get_child(GTK_BIN(widget));
  return GTK_IS_LABEL(widget) ? gtk_label_get_text(GTK_LABEL(widget)) : std::string("<not a label>");
}

// Where screenshots go: ORRERY_SCREENSHOTS, else screenshots/ in the build folder (the test
// programs are in its tests/ folder).
inline std::string ScreenshotFolder() {
  if (const char* folder = std::getenv("ORRERY_SCREENSHOTS"); folder != nullptr && folder[0] != '\0') return folder;
  gchar* program = g_file_read_link("/proc/self/exe", nullptr);
  gchar* tests = g_path_get_dirname(program != nullptr ? program : ".");
  const std::string folder = std::string(tests) + "/../screenshots";
  g_free(tests);
  g_free(program);
  return folder;
}

// Saves what the window shows (its client area) as a PNG; answers whether the file was written.
inline bool SaveScreenshot(GtkWindow* window, const std::string& name) {
  GdkWindow* source = gtk_widget_get_window(GTK_WIDGET(window));
  if (source == nullptr) return false;
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(source, 0, 0, gdk_window_get_width(source), gdk_window_get_height(source));
  if (picture == nullptr) return false;
  const std::string folder = ScreenshotFolder();
  g_mkdir_with_parents(folder.c_str(), 0755);
  const bool saved = gdk_pixbuf_save(picture, (folder + "/" + name + ".png").c_str(), "png", nullptr, nullptr) != 0;
  g_object_unref(picture);
  return saved;
}

// Dialog events from lambdas, so each test states only what it handles.
struct ScriptedEvents final : DialogEvents {
  std::function<int(WindowHandle)> init = [](WindowHandle) { return 1; };
  std::function<void(std::uint32_t)> timer = [](std::uint32_t) {};
  std::function<void(std::uint16_t)> command = [](std::uint16_t) {};
  std::function<void()> wake = [] {};
  bool mayShow = true;
  int showsSeen = 0;

  int OnInit(WindowHandle window) override { return init(window); }
  void OnTimer(std::uint32_t id) override { timer(id); }
  void OnCommand(std::uint16_t id) override { command(id); }
  void OnWake() override { wake(); }
  void OnPositionChanging(PendingPositionChange& change) override {
    if ((change.flags & kPositionShowWindow) != 0) ++showsSeen;
    if (!mayShow) change.flags &= ~kPositionShowWindow;
  }
};

}  // namespace platform::gtk::testing
