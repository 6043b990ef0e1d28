// build/bin/orrery: the launcher. This main routine stands in for the window framework's: it runs
// the application object's start-up once and ends the process when that returns. The exit status
// tells whether the portal ran: 0 when the portal library was called, 1 when start-up ended without it.
#include "launcher/client_app.h"
#include "platform/program_main.h"

int ProgramMain(int, char**) {
  // The one application object, made before start-up runs and destroyed when the process ends.
  static CClientApp theApp;
  theApp.InitInstance();
  return theApp.PortalRan() ? 0 : 1;
}
