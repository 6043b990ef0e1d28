// The launcher's own dialogs and message boxes on the desktop backend, watched and driven the way a
// user meets them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "connection/request_records.h"
#include "platform/gtk/gtk_test_support.h"
#include "platform/text_encoding.h"
#include "support/stopwatch.h"
#include "ui/comm_dlg.h"
#include "ui/dialog.h"
#include "ui/dialog_connection.h"
#include "ui/dialog_templates.h"
#include "ui/download_dlg.h"
#include "ui/message_box.h"
#include "ui/pending_connection_for_test.h"

namespace platform::gtk {
namespace {

using testing::Click;
using testing::LabelText;
using testing::PressKey;
using testing::SaveScreenshot;

// The backend for the dialog classes, for the test's lifetime.
class OnDesktop {
 public:
  explicit OnDesktop(GtkWindowService* service) { WindowService::Override(service); }
  ~OnDesktop() { WindowService::Override(nullptr); }
  // The destructor of a copy would remove the backend while the original still needs it.
  OnDesktop(const OnDesktop&) = delete;
  OnDesktop& operator=(const OnDesktop&) = delete;
};

// Looks at the visible top-level windows and answers the last match in the toolkit's list, or
// null. The list itself belongs to the caller and is freed here; the windows in it are not.
GtkWindow* VisibleWindowTitled(const char* title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* name = gtk_window_get_title(window);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && name != nullptr && std::string(name) == title) found = window;
  }
  g_list_free(windows);
  return found;
}

// Depth first, a parent before its children, so the result follows the order in which each
// container lists its children.
void CollectWidgets(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* item = children; item != nullptr; item = item->next) CollectWidgets(GTK_WIDGET(item->data), out);
  g_list_free(children);
}

std::vector<GtkWidget*> WidgetsOf(GtkWindow* window) {
  std::vector<GtkWidget*> widgets;
  CollectWidgets(GTK_WIDGET(window), widgets);
  return widgets;
}

// Captions of buttons are included, since a button's label is collected as its child. Visibility
// is the label's own flag; hidden parents are not considered.
std::vector<std::string> LabelTexts(GtkWindow* window) {
  std::vector<std::string> texts;
  for (GtkWidget* widget : WidgetsOf(window)) {
    if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) texts.push_back(gtk_label_get_text(GTK_LABEL(widget)));
  }
  return texts;
}

// Derived types match too; null when the window has no such widget.
GtkWidget* FirstOf(GtkWindow* window, GType type) {
  for (GtkWidget* widget : WidgetsOf(window)) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  }
  return nullptr;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  for (const std::string& t : texts) {
    if (t == text) return true;
  }
  return false;
}

// Calls the step every 10 ms while dialogs run, until it answers true.
void Every10Ms(std::function<bool()>* step) {
  // The source holds the step by address, so the step must outlive it. While a step pumps events
  // itself, GLib does not dispatch this same source again, so steps do not nest.
  g_timeout_add(10, [](gpointer data) -> gboolean {
    return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }, step);
}

TEST(GtkDialogsTest, TheCommunicatingDialogAppearsOnItsThirtiethTickAndCancelsWithAClick) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  OnDesktop desktop(service);
  PendingConnection connection;
  // -1 marks a window that has not been seen yet.
  int readsWhenShown = -1;
  int readsWhenHiddenLast = -1;
  std::vector<std::string> texts;
  std::string focused;
  bool deletable = true;
  // Runs inside the dialog's modal loop. While the window is hidden it keeps overwriting the last
  // read count; the first sighting fixes readsWhenShown, and later calls leave that alone.
  std::function<bool()> step = [&] {
    GtkWindow* window = VisibleWindowTitled("Quenby");
    if (window == nullptr) {
      readsWhenHiddenLast = connection.statusReads.load();
      return false;
    }
    if (readsWhenShown < 0) readsWhenShown = connection.statusReads.load();
    // The visible flag can be set before the window is on the display, and the click and the
    // screenshot need the mapped window.
    if (!gtk_widget_get_mapped(GTK_WIDGET(window))) return false;
    // Lets the window draw itself and settle its focus before both are sampled.
    testing::PumpFor(200);
    texts = LabelTexts(window);
    deletable = gtk_window_get_deletable(window);
    GtkWidget* focus = gtk_window_get_focus(window);
    focused = focus != nullptr ? LabelText(focus) : "";
    EXPECT_TRUE(SaveScreenshot(window, "comm-dialog"));
    // This only queues the events; the dialog's loop handles them after the step has returned.
    Click(FirstOf(window, GTK_TYPE_BUTTON));
    return true;
  };
  Every10Ms(&step);
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), Tesk::CCommDlg::kResultCancelled);
  // The watch runs between any two ticks (it is due more often and comes first): the window was
  // hidden after the 29th tick and visible after the 30th.
  EXPECT_EQ(readsWhenHiddenLast, 29);
  EXPECT_EQ(readsWhenShown, 30);
  EXPECT_TRUE(Contains(texts, "Communicating with server"));
  EXPECT_TRUE(Contains(texts, "Cancel"));
  EXPECT_EQ(focused, "Cancel");
  EXPECT_FALSE(deletable) << "no close box";
  EXPECT_EQ(connection.cancels, 0) << "the wait ends, the request goes on";
}

TEST(GtkDialogsTest, TheCommunicatingDialogCancelsWithEscape) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  OnDesktop desktop(service);
  PendingConnection connection;
  std::function<bool()> step = [&] {
    GtkWindow* window = VisibleWindowTitled("Quenby");
    // PressKey addresses the toolkit's display window, which a mapped widget is sure to have.
    if (window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return false;
    PressKey(window, GDK_KEY_Escape);
    return true;
  };
  Every10Ms(&step);
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), Tesk::CCommDlg::kResultCancelled);
  // A lower bound is enough here, because the watch may find the window mapped some ticks after it
  // was shown.
  EXPECT_GE(connection.statusReads.load(), 29);
}

TEST(GtkDialogsTest, TheDownloadDialogShowsTheFileItsProgressAndCancelWithdrawsTheRequest) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  OnDesktop desktop(service);
  Stopwatch::Initialise();
  PendingConnection connection;
  std::vector<std::string> early;
  std::vector<std::string> later;
  double earlyFraction = -1;
  double laterFraction = -1;
  std::function<bool()> step = [&] {
    GtkWindow* window = VisibleWindowTitled("Quenby");
    // The first sample waits for three status reads, so that the bar has already left zero.
    if (window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window)) || connection.statusReads < 3) return false;
    GtkProgressBar* bar = GTK_PROGRESS_BAR(FirstOf(window, GTK_TYPE_PROGRESS_BAR));
    early = LabelTexts(window);
    earlyFraction = gtk_progress_bar_get_fraction(bar);
    // Waits inside the step while the dialog goes on ticking, then allows 50 ms more for the
    // labels and the bar to follow before the second sample.
    testing::PumpUntil([&] { return connection.statusReads >= 8; });
    testing::PumpFor(50);
    later = LabelTexts(window);
    laterFraction = gtk_progress_bar_get_fraction(bar);
    EXPECT_TRUE(SaveScreenshot(window, "download-dialog"));
    for (GtkWidget* widget : WidgetsOf(window)) {
      if (GTK_IS_BUTTON(widget) && LabelText(widget) == "Cancel") {
        Click(widget);
        return true;
      }
    }
    ADD_FAILURE() << "no Cancel button";
    return true;
  };
  Every10Ms(&step);
  // The file name has a folder part, and the dialog is expected to show just Brindle.dll.
  Tesk::CDownloadDlg dialog(u"/nonexistent/Brindle.tmp", u"Brindle\\Brindle.dll", &connection);
  EXPECT_EQ(dialog.DoModal(), 0);
  EXPECT_EQ(connection.requests, 1);
  EXPECT_EQ(connection.cancels, 1) << "Cancel withdraws the request";
  EXPECT_TRUE(Contains(early, "Brindle.dll"));
  EXPECT_FALSE(Contains(early, "Filename")) << "placeholders are replaced";
  EXPECT_FALSE(Contains(early, "XXX of YYY"));
  EXPECT_TRUE(Contains(later, "Brindle.dll"));
  // The labels show the previous tick's values: 256 KiB more per tick of a 4096 KiB file.
  bool sizeLabel = false;
  bool speedLabel = false;
  for (const std::string& text : later) {
    int received = 0;
    int total = 0;
    char unit[8] = {};
    // The %1[b] conversion makes the closing b count: sscanf answers 3 only when the text goes on
    // as in "512 / 4096 Kb". A plain b at the end of the format would go unchecked.
    if (std::sscanf(text.c_str(), "%d / %d K%1[b]", &received, &total, unit) == 3) {
      sizeLabel = total == 4096 && received >= 256 && received % 256 == 0;
    }
    // The ending is 5 characters long, so a longer text has something in front of it.
    if (text.size() > 5 && text.ends_with(" Kb/s")) speedLabel = true;
  }
  EXPECT_TRUE(sizeLabel);
  EXPECT_TRUE(speedLabel);
  EXPECT_GT(laterFraction, earlyFraction) << "the bar moves";
  EXPECT_GT(earlyFraction, 0.0);
}

TEST(GtkDialogsTest, AMessageBoxIsOwnedByTheHiddenMainWindowAndClosesWithOk) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  OnDesktop desktop(service);
  CDialog hidden(HiddenAppDialogTemplate());
  ASSERT_EQ(hidden.Create(), 1);
  // ShowMessageBox is given no owner below, so the hidden window is registered as the main window
  // first.
  SetMainWindow(hidden.GetSafeHwnd());
  GtkWindow* owner = service->NativeWindow(hidden.GetSafeHwnd());
  ASSERT_NE(owner, nullptr);
  std::string title;
  std::vector<std::string> texts;
  bool owned = false;
  std::function<bool()> step = [&] {
    const GtkWindowService::MessageBoxWidgets& box = service->ShownMessageBox();
    // The record is empty while no box is shown, and the click needs a mapped button.
    if (box.window == nullptr || !gtk_widget_get_mapped(box.window)) return false;
    title = gtk_window_get_title(GTK_WINDOW(box.window));
    texts = LabelTexts(GTK_WINDOW(box.window));
    owned = gtk_window_get_transient_for(GTK_WINDOW(box.window)) == owner;
    Click(box.ok);
    return true;
  };
  Every10Ms(&step);
  // Blocks in the box's own loop until the step's click ends it.
  EXPECT_EQ(ShowMessageBox(u"Unable to reach server"), 1);
  EXPECT_EQ(title, ToUtf8(ApplicationTitle()));
  // The text comes first because the box packs its label before the button row.
  EXPECT_EQ(texts, (std::vector<std::string>{"Unable to reach server", "OK"}));
  EXPECT_TRUE(owned);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(owner))) << "the main window is never shown";
  // Unregistered before it is destroyed, so that the main window does not name a window that is
  // gone.
  SetMainWindow(WindowHandle::None);
  hidden.DestroyWindow();
}

}  // namespace
}  // namespace platform::gtk
