/*
 * Carries the launcher through its one run: InitInstance sets up the connection, moves into the
 * data folder, creates a hidden window, opens the log, updates the library where it can, then
 * loads it and calls its entry. A missing folder, a failed update or an unusable library ends the
 * run early, and once the window exists it is destroyed first. Every path returns 0, so portalRan
 * is what marks a run whose entry was called and returned.
 */
#include "launcher/client_app.h"

#include <cstdio>
#include <string>

#include "connection/server_connection.h"
#include "launcher/hidden_app_dlg.h"
#include "launcher/startup_settings.h"
#include "platform/dynamic_library.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "support/crc32.h"
#include "support/file_utils.h"
#include "support/registry_store.h"
#include "support/stopwatch.h"
#include "transport/socket_wrapper.h"
#include "ui/message_box.h"

CClientApp::CClientApp() {
  SetRegBasePath(RegRootMachine, kRegistryBasePath);
  SetRegBasePath(RegRootUser, kRegistryBasePath);
  SetSocketBufferSizes(8192, 65536);
}

// The connection was given a pointer to log, so it goes first, while log still exists. After a
// full run it is already empty and the reset does nothing.
CClientApp::~CClientApp() { connection.reset(); }

const char* CClientApp::GetBuildDate() { return __DATE__; }
const char* CClientApp::GetBuildTime() { return __TIME__; }

int CClientApp::InitInstance() {
  CWinApp::InitInstance();
  StartWinsock();
  BuildCrc32Table();
  Stopwatch::Initialise();
  connection = std::make_unique<ServerConnection>(DefaultServerHost().c_str(), kUpdateServerPort);
  connection->SetLog(&log);

  // An uninstall run skips the registry servers and the update, loads the library already in the
  // folder, and shows no box if that fails.
  const bool uninstall = HasUninstallSwitch(platform::ProcessCommandLine());

  // The log opens once the hidden window exists; the lines written before that are dropped.
  char16_t baseFolder[kMaxPathUnits];
  char16_t dataFolder[kMaxPathUnits];
  if (!platform::CommonAppDataFolder(baseFolder, kMaxPathUnits) || !ChooseDataFolder(baseFolder, dataFolder)) {
    ShowMessageBox(u"Missing program data folder");
    log.Write(u"SHGetFolderPath failed to retrieve CSIDL_COMMON_APPDATA\n");
    return 0;
  }
  // Relative file names resolve in dataFolder from here on, so this comes before the log is
  // opened.
  if (platform::ChangeWorkingDirectory(dataFolder) != platform::FileError::None) {
    ShowMessageBox(u"Failed to set working directory");
    log.Write(u"SetCurrentDirectory failed with %s\n", dataFolder);
    return 0;
  }

  CHiddenAppDlg hiddenWindow;
  hiddenWindow.Create();
  SetMainWindow(hiddenWindow.GetSafeHwnd());
  auto destroyHiddenWindow = [&hiddenWindow] {
    hiddenWindow.DestroyWindow();
    SetMainWindow(WindowHandle::None);
  };

  char buildLine[128];
  std::snprintf(buildLine, sizeof buildLine, "Exe Built: %s - %s\n", GetBuildDate(), GetBuildTime());
  log.Open(kLogFileName, AnsiToWide(buildLine), true);
  log.Write(u"Client started");

  if (!uninstall) {
    for (const RegistryServer& server : ReadRegistryServerList()) {
      connection->AddServer(server.address, server.port);
    }
  }
  connection->SelectServer();

  // The two zeros differ in meaning: 0 from the first call lets the update go ahead, 0 from the
  // second means it failed. Any other value from the first skips the update and goes on to the
  // library already on disk.
  if (!uninstall && CheckServerReachable() == 0 && UpdatePublicFile(kLibraryFileName, kServerLibraryPath) == 0) {
    log.Write(u"Error when checking file is up to date (The DLL). Client ended\n");
    destroyHiddenWindow();
    return 0;
  }

  // By its full path in the data folder: the system's library search never gets a say.
  const std::u16string libraryPath = std::u16string(dataFolder) + platform::kPathSeparator + kLibraryFileName;
  platform::LoadedLibrary* library = platform::LoadLibraryAt(libraryPath.c_str());
  const platform::LibraryEntry entry = platform::FindLibraryEntry(library, kLibraryEntryName);
  if (entry == nullptr) {
    // A library without the entry cannot be run; it is treated as one that cannot be loaded.
    platform::UnloadLibrary(library);
    if (!uninstall) ShowMessageBox(u"Failed to load Brindle.DLL");
    log.Write(u"Failed to load DLL. Client ended\n");
    destroyHiddenWindow();
    return 0;
  }

  log.Write(u"Client ended - running DLL\n");
  log.Close();
  entry();
  portalRan = true;

  // The connection goes before StopWinsock, while its sockets can still be closed, and the library
  // is unloaded only once entry has returned.
  connection.reset();
  platform::UnloadLibrary(library);
  StopWinsock();
  destroyHiddenWindow();
  return 0;
}
