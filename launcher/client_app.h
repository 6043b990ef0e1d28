// The launcher's application object. Its start-up routine does all of the launcher's work on the
// user-interface thread: it makes the data folder the working directory, opens the log, finds the
// fastest update server, makes sure the portal library in the data folder is current and verified,
// and hands control to the library's entry BeginOrrery. The process ends when start-up returns.
#pragma once

#include <memory>

#include "launcher/win_app.h"
#include "support/log_file.h"

class ServerConnection;

class CClientApp : public CWinApp {
 public:
  CClientApp();
  ~CClientApp() override;

  // Runs start-up to its end or to the first failure; answers 0 on every path.
  int InitInstance() override;

  // Asks the server once for the library's CRC: 0 the server answered, 1 the user cancelled, 2 the
  // server could not be reached.
  int CheckServerReachable();

  // Makes localFile the server's current copy of serverPath: 1 to go on and load the library
  // (current, replaced, or the replacement failed its checks and the old copy stays), 0 to stop
  // (server unreachable, user cancelled, or download failed).
  int UpdatePublicFile(const char16_t* localFile, const char16_t* serverPath);

  // When the launcher was built, as the compiler stamps it: "Oct  7 2010" and "19:10:37".
  static const char* GetBuildDate();
  static const char* GetBuildTime();

  // True once the portal library's entry has been called and has returned.
  bool PortalRan() const { return portalRan; }

 private:
  LogFile log;
  std::unique_ptr<ServerConnection> connection;
  bool portalRan = false;
};
