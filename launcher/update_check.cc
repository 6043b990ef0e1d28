// The update check of the portal library: the server's CRC decides whether a new copy is fetched,
// and a fetched copy replaces the old one only when its CRC matches and the publisher's signature
// over it checks out.
#include <optional>
#include <string>

#include "connection/server_connection.h"
#include "launcher/client_app.h"
#include "launcher/startup_settings.h"
#include "support/crc32.h"
#include "support/file_utils.h"
#include "ui/comm_dlg.h"
#include "ui/download_dlg.h"
#include "ui/message_box.h"

namespace {

// Fetches the detached signature of serverPath into the file beside localFile named *.sig. Answers
// whether the download dialog reported a complete file (or could not be shown, which is not told
// apart from success).
bool FetchSignature(ServerConnection* connection, const char16_t* localFile, const char16_t* signatureServerPath,
                    char16_t (&signatureFile)[kMaxPathUnits]) {
  CopyTruncated(signatureFile, kMaxPathUnits, localFile);
  ChangeExtension(signatureFile, u"sig");
  Tesk::CDownloadDlg dialog(signatureFile, signatureServerPath, connection, WindowHandle::None, nullptr, nullptr, 0);
  return dialog.DoModal() != 0;
}

}  // namespace

int CClientApp::CheckServerReachable() {
  connection->RequestCrc(kServerLibraryPath);
  Tesk::CCommDlg dialog(connection.get());
  const int result = dialog.DoModal();
  if (result == 2) return 2;
  if (result == 3) return 1;
  return 0;
}

int CClientApp::UpdatePublicFile(const char16_t* localFile, const char16_t* serverPath) {
  std::uint32_t localCrc = 0;
  if (FileExists(localFile)) localCrc = FileCrc32(localFile);

  connection->RequestCrc(serverPath);
  int result;
  {
    Tesk::CCommDlg dialog(connection.get());
    result = dialog.DoModal();
  }
  if (result == 2) {
    ShowMessageBox(u"Unable to reach server");
    log.Write(u"Unable to reach server. Client ended\n");
    return 0;
  }
  if (result == 3) return 0;

  const std::uint32_t serverCrc = connection->GetCrcAnswer();
  log.Write(u"Public File (%s): Server CRC = %d; Client CRC = %d", serverPath, serverCrc, localCrc);
  if (localCrc != 0 && localCrc == serverCrc) return 1;

  char16_t temporaryFile[kMaxPathUnits];
  CopyTruncated(temporaryFile, kMaxPathUnits, localFile);
  ChangeExtension(temporaryFile, u"tmp");
  log.Write(u"Downloading Public File (%s)", serverPath);
  {
    Tesk::CDownloadDlg dialog(temporaryFile, serverPath, connection.get(), WindowHandle::None, nullptr, nullptr, 0);
    result = dialog.DoModal();
  }
  if (result == 0) {
    ShowMessageBox(u"Failed to download Brindle files");
    log.Write(u"Failed to download (%s). Client ended\n", serverPath);
    return 0;
  }

  const std::uint32_t downloadedCrc = FileCrc32(temporaryFile);
  log.Write(u"Download finished. Local CRC = %d", downloadedCrc);

  bool trusted = false;
  if (downloadedCrc == serverCrc) {
    // The CRC came from the same server as the file; only the publisher's signature vouches for it.
    const std::optional<PublisherKey> key = LoadPublisherKey();
    const std::u16string signatureServerPath = std::u16string(serverPath) + u".sig";
    char16_t signatureFile[kMaxPathUnits] = {};
    const bool fetched = key && FetchSignature(connection.get(), localFile, signatureServerPath.c_str(), signatureFile);
    const SignatureCheck check = CheckLibrarySignature(temporaryFile, fetched ? signatureFile : nullptr, key);
    if (signatureFile[0] != 0) DeleteFileAt(signatureFile);
    trusted = check == SignatureCheck::Verified;
    if (!trusted) log.Write(SignatureFailureLine(check), serverPath);
  }

  if (trusted) {
    log.Write(u"Public file (%s) downloaded successfully.", serverPath);
    // One rename in the data folder, synced before and after: a crash or a power loss leaves the old
    // library or the whole new one, never a part.
    RenameFileAt(temporaryFile, localFile);
  } else {
    log.Write(u"Download error (%s)", serverPath);
    ShowMessageBox(u"Error downloading Brindle files");
  }
  DeleteFileAt(temporaryFile);
  return 1;
}
