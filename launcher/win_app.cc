/*
 * Start-up calls the window service for its effect alone, ignoring any result.
 */
#include "launcher/win_app.h"

#include "platform/window_service.h"

int CWinApp::InitInstance() {
  platform::WindowService::Current();
  return 1;
}
