// The end-to-end test bench: runs build/bin/orrery as a child process, in a private common data
// folder and registry store, against orrery-server processes on loopback addresses 127.0.4.x, with
// portal libraries signed by a publisher key made with the openssl tool. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/scratch_folder_for_test.h"

namespace end_to_end {

// A program of the build (build/bin), a portal test library, a program found in PATH.
std::string BuiltProgram(const std::string& name);
std::string PortalVariant(const std::string& name);
std::string ProgramInPath(const std::string& name);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
std::uint32_t Crc32Of(const std::string& bytes);
// The CRC as the log prints it: a signed decimal.
std::string SignedCrcText(std::uint32_t crc);
// The bytes with a few bytes appended so that their CRC has its highest bit set (or clear); a
// shared library still loads with bytes after its end.
std::string WithCrcHighBit(std::string bytes, bool set);

// A P-256 publisher key pair made with `openssl genpkey -algorithm EC`; signs with
// `openssl dgst -sha256 -sign`, as the publishing instructions say.
class Publisher {
 public:
  explicit Publisher(const std::string& folder);
  bool Ready() const { return publicKey_.size() == 65; }
  // The 65 bytes of the public key's uncompressed point.
  const std::string& PublicKey() const { return publicKey_; }
  // Writes the detached DER signature of file into signatureFile.
  bool Sign(const std::string& file, const std::string& signatureFile) const;

 private:
  std::string openssl_;
  std::string keyFile_;
  std::string publicKey_;
};

// One orrery-server process on 127.0.4.host:60003 (or the next free host if that one is in use).
class ServerProcess {
 public:
  bool Start(int host, const std::string& folder, const std::vector<std::string>& options, std::string* error);
  const std::string& Address() const { return address_; }
  std::uint32_t AddressNetworkOrder() const;
  // Waits until the server's log holds text at or after byte from.
  bool WaitForLog(const std::string& text, int timeoutMs, std::size_t from = 0);
  // Everything the server logged so far (collected while waiting on it).
  const std::string& Log();
  // Ends the server at once, as a crash or a pulled cable would.
  void Kill();

 private:
  std::unique_ptr<platform::ChildProcess> process_;
  std::string address_;
};

// One 8-byte entry of the store's server list: the address as it travels, the port little-endian,
// two ignored bytes.
std::string StoreServerEntry(std::uint32_t addressNetworkOrder, std::uint16_t port);

// Loopback addresses that no test ever listens on: a connection to them is refused.
inline constexpr const char* kDeadAddress = "127.0.4.250";
inline constexpr const char* kOtherDeadAddress = "127.0.4.251";

struct LogLine {
  std::string message;  // without the time stamp; empty for an empty line
  bool empty;
};

struct RunResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// One test's world: folders, the publisher, the servers and the launcher runs.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A loopback host number for this test's n-th server, spread by the test's name.
  int HostFor(int n) const;
  // Starts a server for the served folder (or another folder) with extra options.
  ServerProcess& StartServer(const std::vector<std::string>& options = {}, const std::string& folder = "");

  // The portal library the server offers, signed by the publisher unless told otherwise.
  void Serve(const std::string& bytes, bool sign = true, const std::string& folder = "");
  // The copy already in the data folder (made under <common>/Brindle).
  void InstallLocal(const std::string& bytes);
  std::string LocalLibrary() const;
  std::string DataFolder() const { return common_ + "/Brindle"; }
  std::string LogPath() const { return DataFolder() + "/LogFile.txt"; }
  std::string ServedLibraryPath(const std::string& folder = "") const;
  // Installs the publisher's public key as the store value PublisherKey.
  void TrustPublisher();
  // Values of the launcher's machine store (HKLM\Software\Haldenworks\Orrery); the Windows
  // edition's tests write them into the real registry instead.
  virtual void WriteStoreBinary(const char16_t* name, const std::string& bytes);
  virtual void WriteStoreDword(const char16_t* name, std::uint32_t value);

  // Starts the launcher with the given arguments and window backend; the default server is
  // `server` (an address) and the common folder this test's unless one is given.
  virtual bool StartLauncher(platform::ChildProcess& child, const std::string& server,
                             const std::vector<std::string>& arguments = {}, const std::string& ui = "none",
                             const std::optional<std::string>& commonFolder = std::nullopt);
  RunResult RunLauncher(const std::string& server, const std::vector<std::string>& arguments = {},
                        const std::optional<std::string>& commonFolder = std::nullopt);
  RunResult Finish(platform::ChildProcess& child, int timeoutMs = 120000);
  // The launcher's output as the tests compare it; an edition whose programs end their lines in
  // CR LF makes them plain newlines here.
  virtual std::string PlainLines(std::string text) const { return text; }
  // Waits while the launcher runs until its log holds text.
  bool WaitForLogText(platform::ChildProcess& child, const std::string& text, int timeoutMs);
  // Waits while the launcher runs on the console backend until the dialog of its second query to
  // the server shows; the server's answer to the first has been taken by then.
  void WaitForTheSecondQuery(platform::ChildProcess& launcher, ServerProcess& server);

  // The log, checked: every line whole with a time stamp of this test's run, empty lines only
  // after the entries that end in a newline of their own.
  std::vector<LogLine> CheckedLog();
  // The messages of the log's stamped lines, in order.
  std::vector<std::string> LogMessages();
  // Runs the launcher with installed (a copy of portal edition 1) in the data folder against a new
  // server of what is served, offered: the update must be refused for the reason given, and
  // installed must run.
  ServerProcess& ExpectUpdateRefused(const std::string& installed, const std::string& offered, const std::string& reason);

  ScratchFolder root_;
  std::string common_;
  std::string registry_;
  std::string served_;
  std::string home_;
  std::optional<Publisher> publisher_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  std::string startStamp_;
};

// True when the lines appear in messages in this order (others may come between them).
::testing::AssertionResult InOrder(const std::vector<std::string>& messages, const std::vector<std::string>& lines);
bool Contains(const std::vector<std::string>& messages, const std::string& text);
// Compares file contents, naming sizes and CRCs instead of printing the bytes.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);
// The message boxes that the "none" window backend wrote to standard error, in order, by their
// texts (other diagnostics on standard error are left out).
std::vector<std::string> Boxes(const std::string& standardError);

// The portal library as the launcher names it in the log, and its log line of the two CRCs.
inline const std::string kServed = "Brindle\\Brindle.dll";
std::string CrcLine(std::uint32_t server, std::uint32_t client);

// The portal's own words on standard output.
inline constexpr const char* kEdition1Ran = "Brindle portal edition 1: the portal runs\n";
inline constexpr const char* kEdition2Ran = "Brindle portal edition 2: the portal runs\n";

}  // namespace end_to_end
