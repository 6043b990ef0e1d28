/*
 * Picks the window backend of the process. Current returns the override if one is set, else the
 * service that Chosen builds once from ORRERY_UI and keeps. A name that is unknown or cannot be
 * used is reported, and the choice then falls through to the desktop, the console and last the
 * silent backend.
 */
#include "platform/window_service.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/console_port.h"
#include "platform/window_backends.h"
#include "platform/window_test_backend.h"

namespace platform {

namespace {

// The release store and acquire load pair up, so a thread that sees the pointer also sees the
// service built before it was set.
std::atomic<WindowService*> overridden{nullptr};

WindowService& Chosen() {
  // Initialised once even if several threads arrive together, and not deleted, so the reference
  // stays valid until the process ends.
  static WindowService* const chosen = [] () -> WindowService* {
    const char* setting = std::getenv("ORRERY_UI");
    const std::string_view name = setting != nullptr ? setting : "";
    if (name == "test") return new TestWindowService();
    if (name == "none") return new RealtimeWindowService();
    if (name == "console") return new ConsoleWindowService(StandardErrorIsTerminal());
    // Only a named backend needs the desktop's name; the default choice loads the desktop backend
    // only when there is a display.
    const char* desktop = name.empty() ? nullptr : DesktopWindowBackendName();
    const bool desktopAsked = desktop != nullptr && name == desktop;
    if (!name.empty() && !desktopAsked) {
      ConsoleWrite("ORRERY_UI: no window backend \"" + std::string(name) + "\" in this build (there are none, console" +
                   (desktop != nullptr ? ", " + std::string(desktop) : std::string()) + " and test); using the default\n");
    }
    std::string problem;
    if (WindowService* service = OpenDesktopWindowService(problem)) return service;
    // A failed desktop is reported only if it was asked for by name; otherwise the next choice is
    // taken quietly.
    if (desktopAsked) {
      ConsoleWrite("ORRERY_UI: the " + std::string(name) + " window backend cannot be used (" + problem +
                   "); using the default\n");
    }
    if (StandardErrorIsTerminal()) return new ConsoleWindowService(true);
    return new RealtimeWindowService();
  }();
  return *chosen;
}

}  // namespace

WindowService& WindowService::Current() {
  WindowService* service = overridden.load(std::memory_order_acquire);
  return service != nullptr ? *service : Chosen();
}

void WindowService::Override(WindowService* service) { overridden.store(service, std::memory_order_release); }

}  // namespace platform
