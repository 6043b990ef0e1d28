/*
 * Tests the GTK window service on a live desktop connection by running real modal dialogs and
 * looking at the widgets that result. Most tests go through RunScripted, which hangs a script on
 * the first tick of a private timer, so the script runs inside the modal loop and can pump it
 * further while it inspects the window. RunModal blocks until the script or an event handler calls
 * EndDialog, and the number given there comes back as its result. Message boxes block in the same
 * way, so a GLib timeout plays the user for them. Native widgets are looked at inside the run,
 * because the window is gone once it returns.
 */
#include "platform/gtk/gtk_window_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_test_support.h"
#include "platform/text_encoding.h"

namespace platform::gtk {
namespace {

using testing::Click;
using testing::LabelText;
using testing::Mapped;
using testing::PressKey;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RequestClose;
using testing::ScriptedEvents;

// There is no system menu bit here, so a dialog with this style has no close box.
// kDialogWithSystemMenu adds the bit, and that is its one difference from kDialog.
constexpr std::uint32_t kDialogStyle =
    kStylePopup | kStyleCaption | kDialogStyleModalFrame | kDialogStyleShellFont | kDialogStyleCentre;
// RunScripted swallows this id, so a test that uses it must give its own timers other numbers or
// their ticks will not reach its handler.
constexpr std::uint32_t kScriptTimer = 99;
// The result of a run whose script came back without ending the dialog, for instance after a
// failed ASSERT. It differs from the results the tests pass to EndDialog, so a comparison of the
// result fails as well.
constexpr int kScriptLeftDialogOpen = -99;

// The four numbers after the text are x, y, width and height in dialog units. Several tests depend
// on this geometry: control 1007 spans 7 to 179 of 186 units, which leaves 7 on either side, and
// control 1015 spans 7 to 92, which leaves 94 free to its right. Cancel comes first because one
// test expects the first control to have the focus.
const ControlTemplate kControls[] = {
    {2, ControlKind::PushButton, u"Cancel", 68, 60, 50, 14, kStyleVisible | kStyleTabStop},
    {1006, ControlKind::ProgressBar, u"", 7, 23, 172, 12, kStyleVisible | kStyleBorder},
    {1007, ControlKind::StaticText, u"Filename", 7, 7, 172, 8, kStyleVisible | kStyleGroup | kStaticStyleCentre},
    {1015, ControlKind::StaticText, u"Left text", 7, 43, 85, 8, kStyleVisible | kStyleGroup},
};
// The dialog is 186 by 81 units with an 8-point font. The tests repeat these numbers as literals,
// so a change here must be made there too.
const DialogTemplate kDialog = {130, 0x0809, u"Quenby", 0, 0, 186, 81, u"MS Shell Dlg", 8, 400,
                                kDialogStyle, 0, kControls};
const DialogTemplate kDialogWithSystemMenu = {130, 0x0809, u"Quenby", 0, 0, 186, 81, u"MS Shell Dlg", 8, 400,
                                              kDialogStyle | kStyleSystemMenu, 0, kControls};

const ControlTemplate kOwnerControls[] = {
    {1, ControlKind::DefaultPushButton, u"OK", 129, 7, 50, 14, kStyleVisible | kStyleTabStop | kButtonStyleDefault},
};
// The template for the invisible owner. It carries a caption and a system menu like an ordinary
// dialog, so it is the way it is created that keeps it hidden, not its style.
const DialogTemplate kOwner = {138, 0x0809, u"Dialog", 0, 0, 186, 90, u"MS Shell Dlg", 8, 400,
                               kStylePopup | kStyleCaption | kStyleSystemMenu | kDialogStyleModalFrame, 0,
                               kOwnerControls};

// Runs the dialog with a script that starts once the window is up: the script timer's first tick.
int RunScripted(GtkWindowService& service, const DialogTemplate& dialog, ScriptedEvents& events,
                const std::function<void(WindowHandle)>& script, WindowHandle owner = WindowHandle::None) {
  // The handlers installed below refer to these two locals, so an events object that has been
  // through here must not be used for a second run.
  WindowHandle window = WindowHandle::None;
  bool started = false;
  // The old handler is copied before it is replaced and captured by value. A wrapper that called
  // events.init itself would call itself without end.
  auto init = events.init;
  events.init = [&, init](WindowHandle w) {
    window = w;
    // Started during initialisation, when the handle is first known. The tick can be delivered
    // only by a running loop, so the script starts inside the modal loop and not in the middle of
    // the dialog's creation.
    service.StartTimer(w, kScriptTimer, 10);
    return init(w);
  };
  auto timer = events.timer;
  events.timer = [&, timer](std::uint32_t id) {
    // Ticks of the test's own timers pass through unchanged.
    if (id != kScriptTimer) {
      timer(id);
      return;
    }
    // The timer goes on ticking every 10 ms, and scripts pump the loop themselves, so further
    // ticks arrive while the script is still running. The flag is set before the call so that such
    // a nested tick does not start the script again.
    if (started) return;
    started = true;
    script(window);
    // A script that failed before ending its dialog must not leave the test waiting.
    if (const WindowState* state = service.Find(window); state != nullptr && !state->ended) {
      service.EndDialog(window, kScriptLeftDialogOpen);
    }
  };
  return service.RunModal(dialog, owner, events);
}

struct Rect {
  int x, y, width, height;
};

// The numbers mean something only after GTK has laid the window out, so callers wait for the
// window to be mapped, or pump the loop after a change, before they ask.
Rect AllocationOf(GtkWidget* widget) {
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  return Rect{allocation.x, allocation.y, allocation.width, allocation.height};
}

TEST(GtkWindowServiceTest, ControlsArePlacedFromDialogUnitsThroughTheFontsBaseUnits) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  ScriptedEvents events;
  const int result = RunScripted(*service, kDialog, events, [&](WindowHandle w) {
    GtkWindow* window = service->NativeWindow(w);
    ASSERT_TRUE(PumpUntil([&] { return Mapped(window); }));
    // Being mapped is not the end of it: layout and any move by the window manager may still be
    // waiting in the event queue.
    PumpFor(100);
    const BaseUnits units = service->NativeUnits(w);
    // The 8-point desktop sans: a few pixels per unit at any common resolution.
    EXPECT_GE(units.width, 4);
    EXPECT_LE(units.width, 20);
    EXPECT_GE(units.height, 9);
    EXPECT_LE(units.height, 40);
    for (const ControlTemplate& control : kControls) {
      GtkWidget* widget = service->NativeControl(w, control.id);
      // Ends the script here when the control is missing, since the allocation below needs a real
      // widget.
      ASSERT_NE(widget, nullptr) << control.id;
      const Rect placed = AllocationOf(widget);
      EXPECT_EQ(placed.x, HorizontalPixels(control.x, units)) << control.id;
      EXPECT_EQ(placed.y, VerticalPixels(control.y, units)) << control.id;
      // Position and size are converted separately. The width is the rounded 172 units of a
      // control, not the distance between its two rounded edges, which could differ by a pixel.
      EXPECT_EQ(placed.width, HorizontalPixels(control.width, units)) << control.id;
      EXPECT_EQ(placed.height, VerticalPixels(control.height, units)) << control.id;
    }
    // The window's child is measured instead of the window, so that decorations drawn as part of
    // the window do not count towards the template's size.
    GtkWidget* client = gtk_bin_get_child(GTK_BIN(window));
    EXPECT_EQ(gtk_widget_get_allocated_width(client), HorizontalPixels(186, units));
    EXPECT_EQ(gtk_widget_get_allocated_height(client), VerticalPixels(81, units));

    // The font is the template's size.
    PangoContext* context = gtk_widget_get_pango_context(service->NativeControl(w, 1007));
    const PangoFontDescription* font = pango_context_get_font_description(context);
    // Pango counts font sizes in 1/1024 of a point, so 8 points are 8192.
    EXPECT_EQ(pango_font_description_get_size(font), 8 * PANGO_SCALE);

    EXPECT_STREQ(gtk_window_get_title(window), "Quenby");
    EXPECT_EQ(LabelText(service->NativeControl(w, 2)), "Cancel");
    EXPECT_EQ(LabelText(service->NativeControl(w, 1007)), "Filename");
    // Control 1007 has the centre style and 1015 does not; GTK expresses this as the share of free
    // space to the left of the text, a half against none.
    EXPECT_FLOAT_EQ(gtk_label_get_xalign(GTK_LABEL(service->NativeControl(w, 1007))), 0.5f);
    EXPECT_FLOAT_EQ(gtk_label_get_xalign(GTK_LABEL(service->NativeControl(w, 1015))), 0.0f);
    EXPECT_FALSE(gtk_window_get_resizable(window));
    EXPECT_TRUE(gtk_window_get_modal(window));
    EXPECT_EQ(gtk_window_get_focus(window), service->NativeControl(w, 2)) << "the first control has the focus";

    // Centred in the work area of the primary monitor.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
    // GDK may have no primary monitor to name, in which case the first one stands in for it.
    if (monitor == nullptr) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    const PixelRect expected = CentreInWorkArea(PixelRect{area.x, area.y, area.width, area.height},
                                                HorizontalPixels(186, units), VerticalPixels(81, units));
    // A window manager may add a frame around the window; it moves the window by its border only.
    EXPECT_NEAR(x, expected.x, 12);
    // The vertical tolerance is the larger one because a title bar sits above the client area and
    // pushes it down, while the sides have a thin border at most.
    EXPECT_NEAR(y, expected.y, 40);
    service->EndDialog(w, 5);
  });
  EXPECT_EQ(result, 5);
}

TEST(GtkWindowServiceTest, TheCloseBoxFollowsTheSystemMenu) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  for (const DialogTemplate* dialog : {&kDialog, &kDialogWithSystemMenu}) {
    ScriptedEvents events;
    bool deletable = false;
    RunScripted(*service, *dialog, events, [&](WindowHandle w) {
      // Stored in a local because the window no longer exists when RunScripted returns.
      deletable = gtk_window_get_deletable(service->NativeWindow(w));
      service->EndDialog(w, 1);
    });
    EXPECT_EQ(deletable, (dialog->style & kStyleSystemMenu) != 0);
  }
}

TEST(GtkWindowServiceTest, AWindowIsShownOnlyWhenThePositionHandlerLetsTheShowThrough) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  ScriptedEvents events;
  // With this set the scripted position handler turns each show down. The modal loop still runs,
  // and so does the script timer, with nothing on the screen.
  events.mayShow = false;
  const int result = RunScripted(*service, kDialog, events, [&](WindowHandle w) {
    GtkWindow* window = service->NativeWindow(w);
    EXPECT_EQ(events.showsSeen, 1) << "the modal loop's own first showing";
    // A show that slipped through would become visible only after the loop had run for a while, so
    // the check waits before it trusts the absence.
    PumpFor(300);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
    service->ShowWindow(w, kShowCommandShow);
    PumpFor(300);
    EXPECT_FALSE(Mapped(window)) << "turned down again";
    // Two requests so far: the modal loop's own and the explicit one above. A refused show is not
    // remembered or retried, so the count stands still between requests.
    EXPECT_EQ(events.showsSeen, 2);
    events.mayShow = true;
    // The same call as before now succeeds, so the handler is asked anew for each show and an
    // earlier refusal does not stick.
    service->ShowWindow(w, kShowCommandShow);
    EXPECT_TRUE(PumpUntil([&] { return Mapped(window); }));
    service->ShowWindow(w, kShowCommandHide);
    EXPECT_TRUE(PumpUntil([&] { return !Mapped(window); }));
    service->EndDialog(w, 9);
  });
  EXPECT_EQ(result, 9);
}

TEST(GtkWindowServiceTest, TimersTickAtTheirPeriodUntilTheDialogEnds) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  ScriptedEvents events;
  WindowHandle window = WindowHandle::None;
  int ticks = 0;
  int otherTicks = 0;
  // Taken before the run, so the measured time includes building the window and can only be longer
  // than the five periods.
  const auto start = std::chrono::steady_clock::now();
  events.init = [&](WindowHandle w) {
    window = w;
    // Zero is an ordinary timer id. The two timers have different periods and ids to show that
    // they run side by side without disturbing each other.
    service->StartTimer(w, 0, 100);
    service->StartTimer(w, 3, 20);
    return 1;
  };
  events.timer = [&](std::uint32_t id) {
    if (id == 3) ++otherTicks;
    // The id is tested first, so ticks of timer 3 do not count. The fifth tick ends the run, and a
    // sixth would trip the check below.
    if (id == 0 && ++ticks == 5) service->EndDialog(window, 42);
    if (ticks > 5) ADD_FAILURE() << "a tick after the end";
  };
  EXPECT_EQ(service->RunModal(kDialog, WindowHandle::None, events), 42);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ticks, 5);
  // Five periods make 500 ms; the 20 ms below that allow for timer rounding. In the same time the
  // 20 ms timer could tick about 25 times, and asking for 10 leaves room for a busy machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(480)) << "five ticks of a 100 ms timer";
  EXPECT_GE(otherTicks, 10);
  EXPECT_EQ(service->NativeWindow(window), nullptr) << "the window is gone with its run";
  // Two more periods of the slower timer. One that outlived its window would raise the count to 6
  // here and report a failure.
  PumpFor(200);  // and so are its timers
}

TEST(GtkWindowServiceTest, AWakeUpFromAnotherThreadRunsInTheModalLoop) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  ScriptedEvents events;
  WindowHandle window = WindowHandle::None;
  std::thread asker;
  int ticks = 0;
  int wakes = 0;
  bool onThisThread = false;
  events.init = [&](WindowHandle w) {
    window = w;
    // A timer far away: only the wake-up can end the run.
    service->StartTimer(w, 0, 3'600'000);
    // Started from the init handler because the handle to wake is not known earlier. The short
    // sleep gives the modal loop time to go idle, so that the request has to rouse a waiting loop.
    asker = std::thread([service, w] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      service->RequestWake(w);
    });
    return 1;
  };
  const std::thread::id self = std::this_thread::get_id();
  events.timer = [&](std::uint32_t) { ++ticks; };
  events.wake = [&] {
    ++wakes;
    // The handler touches plain variables without a lock, which is sound only if it runs on the
    // thread of the loop. This records whether it does.
    onThisThread = std::this_thread::get_id() == self;
    service->EndDialog(window, 9);
  };
  EXPECT_EQ(service->RunModal(kDialog, WindowHandle::None, events), 9);
  // The thread must be joined before its object goes out of scope, or the program would terminate.
  asker.join();
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(onThisThread);
  EXPECT_EQ(ticks, 0);
}

TEST(GtkWindowServiceTest, ABurstOfWakeUpsIsOneAndNoneReachesAWindowThatIsGone) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  ScriptedEvents events;
  int wakes = 0;
  events.wake = [&] { ++wakes; };
  WindowHandle window = WindowHandle::None;
  RunScripted(*service, kDialog, events, [&](WindowHandle w) {
    window = w;
    std::thread asker([service, w] {
      // The loop's thread is blocked in join below while these are made, so none can be delivered
      // in between. All 100000 must therefore collapse into a single pending wake-up.
      for (int i = 0; i < 100000; ++i) service->RequestWake(w);
    });
    asker.join();
    PumpFor(100);
    EXPECT_EQ(wakes, 1) << "the requests came while the loop was busy";
    // This request is still pending when the dialog ends on the next line but one, since the loop
    // does not run in between. It must be dropped with the dialog.
    std::thread lastAsker([service, w] { service->RequestWake(w); });
    lastAsker.join();
    service->EndDialog(w, 1);
  });
  // The wake-up asked for just before the end, and more after it, find no dialog.
  std::thread lateAsker([service, window] {
    // The handle is stale by now. Requests for it have to be ignored, whichever thread makes them.
    for (int i = 0; i < 1000; ++i) service->RequestWake(window);
  });
  lateAsker.join();
  // Gives anything left in the queue a chance to run before the count is checked again.
  PumpFor(100);
  EXPECT_EQ(wakes, 1);
}

TEST(GtkWindowServiceTest, EscapeACloseRequestAndTheCancelButtonAllReachTheCancelCommand) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  // Each input is a function of the service and the handle, so one loop body can put all three
  // through the same steps.
  const std::vector<std::pair<const char*, std::function<void(GtkWindowService&, WindowHandle)>>> inputs = {
      {"Escape", [](GtkWindowService& s, WindowHandle w) { PressKey(s.NativeWindow(w), GDK_KEY_Escape); }},
      {"close request", [](GtkWindowService& s, WindowHandle w) { RequestClose(s.NativeWindow(w)); }},
      {"click", [](GtkWindowService& s, WindowHandle w) { Click(s.NativeControl(w, 2)); }},
  };
  for (const auto& [name, input] : inputs) {
    ScriptedEvents events;
    std::vector<std::uint16_t> commands;
    WindowHandle window = WindowHandle::None;
    // The window is set by the script before it sends any input, so the handle is valid by the
    // time a command arrives.
    events.command = [&](std::uint16_t id) {
      commands.push_back(id);
      service->EndDialog(window, 3);
    };
    const int result = RunScripted(*service, kDialog, events, [&](WindowHandle w) {
      window = w;
      ASSERT_TRUE(PumpUntil([&] { return Mapped(service->NativeWindow(w)); }));
      PumpFor(50);
      input(*service, w);
      // Another press after the end reaches nobody.
      PumpUntil([&] { return !commands.empty(); });
      // RunModal cannot return while the script is still running inside it, so the window may well
      // still be there after the end. The input is repeated only if it is.
      if (service->NativeWindow(w) != nullptr) input(*service, w);
      PumpFor(100);
    });
    EXPECT_EQ(result, 3) << name;
    // Exactly one entry: the first input produced the command and the repeated one produced
    // nothing.
    EXPECT_EQ(commands, std::vector<std::uint16_t>{kCommandCancel}) << name;
  }
}

TEST(GtkWindowServiceTest, AHiddenDialogHearsNoCancelFromTheKeyboardOrACloseRequest) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  ScriptedEvents events;
  events.mayShow = false;
  int commands = 0;
  events.command = [&](std::uint16_t) { ++commands; };
  RunScripted(*service, kDialog, events, [&](WindowHandle w) {
    GtkWindow* window = service->NativeWindow(w);
    // Realizing creates the underlying GDK window without showing it, so that the events sent
    // below have a window to be addressed to.
    gtk_widget_realize(GTK_WIDGET(window));
    RequestClose(window);
    PressKey(window, GDK_KEY_Escape);
    PumpFor(200);
    service->EndDialog(w, 1);
  });
  EXPECT_EQ(commands, 0);
}

TEST(GtkWindowServiceTest, TextsBarsAndNonLatinScriptsReachTheWidgets) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  ScriptedEvents events;
  RunScripted(*service, kDialog, events, [&](WindowHandle w) {
    // Covers accented Latin, Greek, right-to-left Hebrew, Japanese, a character outside the basic
    // plane, which takes two UTF-16 units and four UTF-8 bytes, and the empty text, which must
    // clear what the round before left.
    const std::u16string texts[] = {
        u"Kommunikation mit dem Server läuft",
        u"Σύνδεση με τον διακομιστή",
        u"מתקשר עם השרת",
        u"サーバーと通信中",
        u"Orrery \U0001F30D",
        u"",
    };
    for (const std::u16string& text : texts) {
      service->SetCaption(w, text);
      service->SetControlText(w, 1015, text);
      service->SetControlText(w, 2, text);
      EXPECT_EQ(gtk_window_get_title(service->NativeWindow(w)), ToUtf8(text));
      EXPECT_EQ(LabelText(service->NativeControl(w, 1015)), ToUtf8(text));
      EXPECT_EQ(LabelText(service->NativeControl(w, 2)), ToUtf8(text));
    }
    GtkProgressBar* bar = GTK_PROGRESS_BAR(service->NativeControl(w, 1006));
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.0);
    service->SetProgressPosition(w, 1006, 25);
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.25) << "a new bar's range is 0..100";
    service->SetProgressRange(w, 1006, 0, 1000);
    // The same position 25 is now read against 1000 instead of 100.
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.025) << "the position stays as the range changes";
    // The upper end lies below the lower one. Plain division would give 25 / -2 = -12.5, which is
    // no fraction, so the bar must show empty.
    service->SetProgressRange(w, 1006, 0, -2);
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.0);
    service->EndDialog(w, 1);
  });
}

TEST(GtkWindowServiceTest, AOneLineTextTooWideForItsControlTakesTheRoomBesideIt) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  ScriptedEvents events;
  RunScripted(*service, kDialog, events, [&](WindowHandle w) {
    ASSERT_TRUE(PumpUntil([&] { return Mapped(service->NativeWindow(w)); }));
    const BaseUnits units = service->NativeUnits(w);
    const int client = HorizontalPixels(186, units);
    // Left-aligned at 7,43, 85 wide: it may grow to the right edge of the dialog, no further.
    service->SetControlText(w, 1015, u"Communicating with server, a little more text");
    PumpFor(100);
    Rect left = AllocationOf(service->NativeControl(w, 1015));
    EXPECT_EQ(left.x, HorizontalPixels(7, units));
    EXPECT_GT(left.width, HorizontalPixels(85, units));
    // The two checks together leave room for any font: the label has to grow past its 85 units but
    // must not cross the client edge.
    EXPECT_LE(left.x + left.width, client);
    // Two hundred wide letters cannot fit at any font size in use, so the label must end exactly
    // at the edge.
    service->SetControlText(w, 1015, std::u16string(200, u'W'));
    PumpFor(100);
    left = AllocationOf(service->NativeControl(w, 1015));
    EXPECT_EQ(left.x + left.width, client) << "cut at the edge, with an ellipsis";
    service->SetControlText(w, 1015, u"Short");
    PumpFor(100);
    // The width is worked out from the template each time, not from the width the long text had
    // reached, so a short text shrinks the label again.
    EXPECT_EQ(AllocationOf(service->NativeControl(w, 1015)).width, HorizontalPixels(85, units)) << "back to its own";
    // Centred across the dialog at 7 from either edge: it grows evenly, to the edges at most.
    service->SetControlText(w, 1007, std::u16string(200, u'W'));
    PumpFor(100);
    const Rect centred = AllocationOf(service->NativeControl(w, 1007));
    EXPECT_EQ(centred.x, 0);
    // In units this is 7 + 172 + 7 = 186, the whole dialog. It is added up from separately rounded
    // parts, which can differ by a pixel from 186 units converted at once.
    EXPECT_EQ(centred.width, HorizontalPixels(172, units) + 2 * HorizontalPixels(7, units));
    service->EndDialog(w, 1);
  });
}

TEST(GtkWindowServiceTest, ARightToLeftDesktopDoesNotMirrorTheTemplate) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  // The default direction belongs to the whole process, so it is set back at the end of the test
  // for those that follow.
  gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
  ScriptedEvents events;
  RunScripted(*service, kDialog, events, [&](WindowHandle w) {
    ASSERT_TRUE(PumpUntil([&] { return Mapped(service->NativeWindow(w)); }));
    PumpFor(100);
    const BaseUnits units = service->NativeUnits(w);
    EXPECT_EQ(AllocationOf(service->NativeControl(w, 2)).x, HorizontalPixels(68, units));
    // This is the check that tells a mirrored layout apart. Mirrored, this label would start at
    // 186 - 7 - 85 = 94, while the Cancel button sits in the middle and would stay at 186 - 68 -
    // 50 = 68.
    EXPECT_EQ(AllocationOf(service->NativeControl(w, 1015)).x, HorizontalPixels(7, units));
    EXPECT_EQ(gtk_widget_get_direction(service->NativeControl(w, 1015)), GTK_TEXT_DIR_LTR);
    service->EndDialog(w, 1);
  });
  gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);
}

TEST(GtkWindowServiceTest, AFaceThatIsNotInstalledFallsBackToTheDesktopSans) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  auto unitsWith = [&](const char16_t* face) {
    const DialogTemplate dialog = {130, 0x0809, u"Quenby", 0, 0, 186, 81, face, 8, 400, kDialogStyle, 0, kControls};
    ScriptedEvents events;
    // Starts at zero, so a script that did not get to read the units fails the lower bound at the
    // end.
    BaseUnits units{0, 0};
    RunScripted(*service, dialog, events, [&](WindowHandle w) {
      units = service->NativeUnits(w);
      service->EndDialog(w, 1);
    });
    return units;
  };
  // The quotes and the backslash would break a name pasted unescaped into quoted text, and the
  // trailing number could be taken for a size by Pango's font description parser.
  const BaseUnits missing = unitsWith(u"No Such Face \"Quoted\" \\ 1");
  const BaseUnits sans = unitsWith(u"Sans");
  EXPECT_EQ(missing.width, sans.width);
  EXPECT_EQ(missing.height, sans.height);
  EXPECT_GE(missing.width, 4);
}

TEST(GtkWindowServiceTest, TheIconListHoldsEverySizeOfTheIcon) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  // Two images per size as the application icon has them; the 32-bit one is used.
  static std::uint8_t bgra[16 * 16 * 4];
  static std::uint8_t indices[32 * 32];
  // Shared by the 16 and 32 pixel palette images; the smaller one uses the first 256 entries.
  static std::uint8_t mask[32 * 32];
  static std::uint32_t palette[256];
  for (std::size_t i = 0; i < sizeof bgra; i += 4) {
    bgra[i] = 0x10;      // B
    bgra[i + 1] = 0x20;  // G
    bgra[i + 2] = 0x30;  // R
    bgra[i + 3] = 0x80;  // A
  }
  // Palette entries are 0x00RRGGBB, so this one is red AA, green BB, blue CC.
  palette[1] = 0x00AABBCC;
  for (std::size_t i = 0; i < sizeof indices; ++i) {
    indices[i] = 1;
    // A mask value of 0 makes the pixel transparent and 1 makes it opaque. Only the first pixel is
    // masked out, so its neighbour shows the plain colour.
    mask[i] = i == 0 ? 0 : 1;
  }
  static const IconImage images[] = {
      {16, 8, indices, palette, mask},
      {16, 32, bgra, nullptr, nullptr},
      {32, 8, indices, palette, mask},
  };
  static const IconResource icon{128, images};
  ScriptedEvents events;
  RunScripted(*service, kDialog, events, [&](WindowHandle w) {
    service->SetIcon(w, &icon, true);
    // Set with both values of the flag, yet the list must hold each size once and not twice.
    service->SetIcon(w, &icon, false);
    GList* list = gtk_window_get_icon_list(service->NativeWindow(w));
    std::vector<int> sizes;
    for (GList* item = list; item != nullptr; item = item->next) {
      GdkPixbuf* pixbuf = GDK_PIXBUF(item->data);
      const int size = gdk_pixbuf_get_width(pixbuf);
      sizes.push_back(size);
      const guchar* pixel = gdk_pixbuf_get_pixels(pixbuf);
      if (size == 16) {
        // The source bytes 10 20 30 80 are in blue, green, red, alpha order; a pixbuf wants red
        // first, so the outer colours change places. The palette image of this size would give AA
        // BB CC instead.
        EXPECT_EQ((std::vector<int>{pixel[0], pixel[1], pixel[2], pixel[3]}), (std::vector<int>{0x30, 0x20, 0x10, 0x80}));
      } else {
        EXPECT_EQ(pixel[3], 0) << "masked out";
        EXPECT_EQ((std::vector<int>{pixel[4], pixel[5], pixel[6], pixel[7]}), (std::vector<int>{0xAA, 0xBB, 0xCC, 0xFF}));
      }
    }
    // The list cells belong to the caller, but the pixbufs in them do not, so only the list is
    // freed.
    g_list_free(list);
    EXPECT_EQ(sizes, (std::vector<int>{32, 16}));
    service->EndDialog(w, 1);
  });
}

TEST(GtkWindowServiceTest, TheInvisibleOwnerIsNeverShownAndOwnsDialogsAndMessageBoxes) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  const WindowHandle owner = service->CreateInvisibleOwner(kOwner);
  ASSERT_NE(owner, WindowHandle::None);
  GtkWindow* ownerWindow = service->NativeWindow(owner);
  ASSERT_NE(ownerWindow, nullptr);
  // A request that must have no effect; the checks near the end confirm that the owner stayed
  // hidden throughout.
  service->ShowWindow(owner, kShowCommandShow);
  ScriptedEvents events;
  RunScripted(*service, kDialog, events, [&](WindowHandle w) {
    EXPECT_EQ(gtk_window_get_transient_for(service->NativeWindow(w)), ownerWindow);
    ASSERT_TRUE(PumpUntil([&] { return Mapped(service->NativeWindow(w)); }));
    service->EndDialog(w, 1);
  }, owner);

  // GLib takes a plain function pointer, so the lambda below cannot capture and gets what it needs
  // through this struct. It lives on the stack, which works because the timeout removes itself
  // before the click it makes can end ShowMessageBox.
  struct Seen {
    GtkWindowService* service;
    GtkWindow* owner;
    bool ownedByIt = false;
  } seen{service, ownerWindow};
  g_timeout_add(20, [](gpointer data) -> gboolean {
    Seen& s = *static_cast<Seen*>(data);
    const GtkWindowService::MessageBoxWidgets& box = s.service->ShownMessageBox();
    // ShowMessageBox has not been called yet when the timeout is set up, so the first ticks may
    // find no box, or one not yet on the screen. They simply try again 20 ms later.
    if (box.window == nullptr || !gtk_widget_get_mapped(box.window)) return G_SOURCE_CONTINUE;
    s.ownedByIt = gtk_window_get_transient_for(GTK_WINDOW(box.window)) == s.owner;
    Click(box.ok);
    return G_SOURCE_REMOVE;
  }, &seen);
  EXPECT_EQ(service->ShowMessageBox(owner, u"orrery", u"Unable to reach server"), kCommandOk);
  EXPECT_TRUE(seen.ownedByIt);
  EXPECT_FALSE(Mapped(ownerWindow)) << "never shown";
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(ownerWindow)));
  // The owner has no modal run that would take it down, so it has to be destroyed explicitly.
  service->DestroyWindow(owner);
  EXPECT_EQ(service->NativeWindow(owner), nullptr);
}

TEST(GtkWindowServiceTest, AMessageBoxShowsItsTextUnderTheCaptionAndClosesWithOkOrEscape) {
  GtkWindowService* service;
  ASSERT_OPENED(service);
  for (const bool escape : {false, true}) {
    struct Seen {
      GtkWindowService* service;
      bool escape;
      std::string title, text, button;
      int buttons = 0;
      bool deletable = false;
    } seen{service, escape, {}, {}, {}};
    g_timeout_add(20, [](gpointer data) -> gboolean {
      Seen& s = *static_cast<Seen*>(data);
      const GtkWindowService::MessageBoxWidgets& box = s.service->ShownMessageBox();
      if (box.window == nullptr || !gtk_widget_get_mapped(box.window)) return G_SOURCE_CONTINUE;
      // Copied into strings, because the widgets that own these texts are gone when ShowMessageBox
      // returns.
      s.title = gtk_window_get_title(GTK_WINDOW(box.window));
      s.text = gtk_label_get_text(GTK_LABEL(box.text));
      s.button = LabelText(box.ok);
      // Counts what shares a container with the OK button, to show that it stands alone.
      GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(box.ok)));
      s.buttons = static_cast<int>(g_list_length(children));
      g_list_free(children);
      testing::SaveScreenshot(GTK_WINDOW(box.window), "message-box");
      if (s.escape) {
        PressKey(GTK_WINDOW(box.window), GDK_KEY_Escape);
      } else {
        Click(box.ok);
      }
      return G_SOURCE_REMOVE;
    }, &seen);
    // Both ways of closing give the OK answer: a box with a single button has no separate result
    // for Escape.
    EXPECT_EQ(service->ShowMessageBox(WindowHandle::None, u"orrery", u"Failed to load Brindle.DLL"), kCommandOk);
    EXPECT_EQ(seen.title, "orrery");
    EXPECT_EQ(seen.text, "Failed to load Brindle.DLL");
    EXPECT_EQ(seen.button, "OK");
    EXPECT_EQ(seen.buttons, 1);
    EXPECT_EQ(service->ShownMessageBox().window, nullptr);
  }
}

TEST(GtkWindowServiceTest, StartingTheToolkitLeavesTheProcessLocaleAlone) {
  // The numbers of the log are formatted with the C library; a decimal comma would change them.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  // Gives the environment a locale that differs from the plain "C" a program starts with, so that
  // a toolkit start that adopted it would show up as a changed name.
  g_setenv("LC_ALL", "C.UTF-8", TRUE);
  GtkWindowService* service;
  ASSERT_OPENED(service);
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}

}  // namespace
}  // namespace platform::gtk
