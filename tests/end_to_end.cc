/*
 * Runs the launcher and its servers as real child processes and judges them by exit status,
 * captured output, files on disk and the launcher's log. SetUp lays out the folders, the key pair
 * and the registry location first, because the other helpers write into them. The usual path is to
 * put a library in the served folder, start a server, pass its address to a launcher run and read
 * the log back. Servers stay in servers_ for the life of the fixture, so their logs can still be
 * read after TearDown has killed them.
 */
#include "tests/end_to_end.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>

#include "launcher/startup_settings.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "support/crc32.h"
#include "support/registry_store.h"
#include "support/utf16.h"

namespace end_to_end {

namespace {

// An unset variable and an empty one both read as empty text.
std::string Setting(const char* name) { return platform::EnvironmentValue(name).value_or(""); }

// Year first and zero-padded, the 14 digits sort as text in the order of time, which CheckedLog
// relies on when it compares stamps.
std::string StampNow() {
  const platform::CalendarTime t = platform::LocalTime();
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

// Runs a short helper program to its end; true when it exits with 0.
bool RunTool(const std::string& program, const std::vector<std::string>& arguments, std::string* output = nullptr) {
  platform::ChildProcess child;
  std::string error;
  // Failures are recorded as non-fatal, so the caller keeps running and has to stop by the
  // returned value, as Publisher's constructor does.
  if (!child.Start(program, arguments, {}, "", &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  const int status = child.Wait(60000);
  if (output != nullptr) *output = child.StandardOutput();
  if (status != 0) ADD_FAILURE() << program << " failed (" << status << "): " << child.StandardError();
  return status == 0;
}

}  // namespace

// The environment variable wins over the path compiled in, so the same test program can run
// against programs built elsewhere.
std::string BuiltProgram(const std::string& name) {
  return platform::EnvironmentValue("ORRERY_BIN").value_or(ORRERY_BUILT_BIN) + "/" + name;
}

std::string PortalVariant(const std::string& name) {
  return platform::EnvironmentValue("ORRERY_PORTAL_VARIANTS").value_or(ORRERY_BUILT_PORTAL_VARIANTS) + "/" + name;
}

// Takes the first match in PATH order. Without a match it still returns a path under /usr/bin, so
// a missing tool shows up later, when RunTool tries to start it.
std::string ProgramInPath(const std::string& name) {
  std::string path = Setting("PATH");
  if (path.empty()) path = "/usr/bin:/bin";
  std::size_t start = 0;
  // At the last entry find gives npos, which min turns into the size, so start ends one past it
  // and the loop stops: for "/a:/b" start goes 0, 3, 6 against a size of 5.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string candidate = path.substr(start, end - start) + "/" + name;
    if (FileExists(candidate)) return candidate;
    start = end + 1;
  }
  return "/usr/bin/" + name;
}

std::string ReadFile(const std::string& path) { return ScratchFolder::ReadAll(FromUtf8(path)); }
bool WriteFile(const std::string& path, const std::string& bytes) { return ScratchFolder::WriteAll(FromUtf8(path), bytes); }
bool FileExists(const std::string& path) { return platform::QueryPathKind(FromUtf8(path)) == platform::PathKind::File; }

std::uint32_t Crc32Of(const std::string& bytes) {
  return Crc32OfBuffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// A CRC with its highest bit set comes out negative: 0xFFFFFFFF gives -1.
std::string SignedCrcText(std::uint32_t crc) { return std::to_string(static_cast<std::int32_t>(crc)); }

std::string CrcLine(std::uint32_t server, std::uint32_t client) {
  return "Public File (" + kServed + "): Server CRC = " + SignedCrcText(server) + "; Client CRC = " + SignedCrcText(client);
}

// Appends 0, 1, 2 and so on, recomputing the CRC over the whole text each time, until the bit is
// as wanted. Bytes that already fit come back unchanged.
std::string WithCrcHighBit(std::string bytes, bool set) {
  for (int filler = 0; ((Crc32Of(bytes) & 0x80000000u) != 0) != set; ++filler) {
    bytes.push_back(static_cast<char>(filler));
  }
  return bytes;
}

// The folder has to exist already. A failing tool, or output without the expected point, leaves
// publicKey_ empty, and Ready() is then false.
Publisher::Publisher(const std::string& folder) : openssl_(ProgramInPath("openssl")), keyFile_(folder + "/publisher.pem") {
  const std::string publicFile = folder + "/publisher.pub.der";
  if (!RunTool(openssl_, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", keyFile_})) return;
  if (!RunTool(openssl_, {"pkey", "-in", keyFile_, "-pubout", "-outform", "DER", "-out", publicFile})) return;
  // With the curve given by name this form is 91 bytes long, so the point starts at byte 26 with
  // 0x04, the mark of an uncompressed point.
  const std::string der = ReadFile(publicFile);
  // The DER form of a P-256 public key ends in the 65 bytes of its uncompressed point.
  if (der.size() >= 65 && der[der.size() - 65] == '\x04') publicKey_ = der.substr(der.size() - 65);
}

// The signature covers the bytes the file holds at this moment; rewriting the file afterwards
// calls for a new one.
bool Publisher::Sign(const std::string& file, const std::string& signatureFile) const {
  return RunTool(openssl_, {"dgst", "-sha256", "-sign", keyFile_, "-out", signatureFile, file});
}

// Tries up to 20 neighbouring hosts, moving on only when the server says its address is in use;
// another failure ends the search at once. HostFor gives at most 189, so a search from there ends
// at 208 and stays below the two dead addresses.
bool ServerProcess::Start(int host, const std::string& folder, const std::vector<std::string>& options,
                          std::string* error) {
  for (int attempt = 0; attempt < 20; ++attempt, ++host) {
    address_ = "127.0.4." + std::to_string(host);
    std::vector<std::string> arguments = {"--listen", address_, "--port", "60003", "--idle-timeout", "30"};
    // Extra options go between the fixed ones and the folder, which stays the last argument.
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(folder);
    // A new object per attempt starts with no captured text, so the search for "address in use"
    // cannot find the message of the attempt before.
    process_ = std::make_unique<platform::ChildProcess>();
    if (!process_->Start(BuiltProgram("orrery-server"), arguments, {}, "", error)) return false;
    // Waiting for the server's own message keeps a launcher from connecting before the server
    // listens.
    if (process_->WaitForErrorText("listening on " + address_, 30000)) return true;
    if (process_->StandardError().find("address in use") == std::string::npos) break;
  }
  if (error != nullptr) *error = "orrery-server did not start: " + process_->StandardError();
  return false;
}

std::string StoreServerEntry(std::uint32_t addressNetworkOrder, std::uint16_t port) {
  // Bytes 6 and 7 keep this filler. Port 60003 is 0xEA63 and is stored as 63 EA.
  std::string entry(8, '\xEE');
  std::memcpy(entry.data(), &addressNetworkOrder, 4);
  entry[4] = static_cast<char>(port & 0xFF);
  entry[5] = static_cast<char>(port >> 8);
  return entry;
}

std::uint32_t ServerProcess::AddressNetworkOrder() const {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(address_.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                 static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

// False at once when no process has been made yet. Passing the size of an earlier Log() as from
// skips text already seen.
bool ServerProcess::WaitForLog(const std::string& text, int timeoutMs, std::size_t from) {
  return process_ && process_->WaitForErrorText(text, timeoutMs, from);
}

const std::string& ServerProcess::Log() {
  static const std::string nothing;
  if (!process_) return nothing;
  // Takes in what the server has written since the last wait; without this the text could be out
  // of date.
  process_->CollectOutput(20);
  return process_->StandardError();
}

// Waits after the kill so that the process has ended before the caller goes on. process_ is kept,
// because TearDown reads the log afterwards.
void ServerProcess::Kill() {
  if (!process_) return;
  process_->Kill();
  process_->Wait(10000);
}

void LauncherTest::SetUp() {
  ASSERT_TRUE(root_.Ready());
  ASSERT_TRUE(FileExists(BuiltProgram("orrery"))) << BuiltProgram("orrery");
  ASSERT_TRUE(FileExists(PortalVariant("Brindle-edition2.dll"))) << PortalVariant("Brindle-edition2.dll");
  // Taken before a launcher can run, as CheckedLog rejects entries stamped earlier than this.
  startStamp_ = StampNow();
  common_ = root_.PathUtf8(u"common");
  registry_ = root_.PathUtf8(u"registry");
  served_ = root_.PathUtf8(u"served");
  home_ = root_.PathUtf8(u"home");
  // Parents come before children: served before served/Brindle. The data folder under common is
  // not made here; InstallLocal makes it when a test wants a copy there.
  for (const char16_t* name : {u"common", u"registry", u"served", u"served/Brindle", u"home", u"publisher"}) {
    root_.Folder(name);
  }
  // Needs its folder from the loop above. The key pair is new for each test and is not in the
  // store until TrustPublisher puts it there.
  publisher_.emplace(root_.PathUtf8(u"publisher"));
  ASSERT_TRUE(publisher_->Ready());
  // Points this process at the registry folder that StartLauncher also hands to the launcher, so
  // both work on the same store.
  ASSERT_EQ(platform::SetEnvironmentValue("ORRERY_REGISTRY_DIR", registry_.c_str()), 1);
  SetRegBasePath(RegRootMachine, kRegistryBasePath);
  SetRegBasePath(RegRootUser, kRegistryBasePath);
}

// GoogleTest calls this even after a fatal failure in SetUp, so servers_ may be empty. Each server
// is killed before its log is searched, so a report written late is still seen.
void LauncherTest::TearDown() {
  for (auto& server : servers_) {
    server->Kill();
    for (const char* report : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error: "}) {
      EXPECT_EQ(server->Log().find(report), std::string::npos) << server->Log();
    }
  }
  platform::SetEnvironmentValue("ORRERY_REGISTRY_DIR", nullptr);
}

// Works only inside a running test, as current_test_info() is null elsewhere. Results run from 10
// to 189: a hash with remainder 170 gives 180 for n = 0 and, as 207 wraps to 27, 37 for n = 1. The
// step of 37 is larger than the 20 hosts Start may try, which keeps the ranges of consecutive
// servers apart.
int LauncherTest::HostFor(int n) const {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::size_t hash = std::hash<std::string>()(std::string(info->test_suite_name()) + "." + info->name());
  return 10 + static_cast<int>((hash + static_cast<std::size_t>(n) * 37) % 180);
}

ServerProcess& LauncherTest::StartServer(const std::vector<std::string>& options, const std::string& folder) {
  auto server = std::make_unique<ServerProcess>();
  std::string error;
  const bool started = server->Start(HostFor(static_cast<int>(servers_.size())), folder.empty() ? served_ : folder,
                                     options, &error);
  EXPECT_TRUE(started) << error;
  // A server that failed to start is stored too, so the returned reference is valid either way.
  // The vector holds pointers, so references handed out earlier survive its growth.
  servers_.push_back(std::move(server));
  return *servers_.back();
}

std::string LauncherTest::ServedLibraryPath(const std::string& folder) const {
  return (folder.empty() ? served_ : folder) + "/Brindle/Brindle.dll";
}

// Signing comes after the write because the signature covers the file's contents. With sign false,
// a .sig left by an earlier call stays in place.
void LauncherTest::Serve(const std::string& bytes, bool sign, const std::string& folder) {
  const std::string path = ServedLibraryPath(folder);
  ASSERT_TRUE(WriteFile(path, bytes));
  if (sign) {
    ASSERT_TRUE(publisher_->Sign(path, path + ".sig"));
  }
}

void LauncherTest::InstallLocal(const std::string& bytes) {
  platform::CreateFolder(FromUtf8(DataFolder()));
  ASSERT_TRUE(WriteFile(LocalLibrary(), bytes));
}

std::string LauncherTest::LocalLibrary() const { return DataFolder() + "/Brindle.dll"; }

void LauncherTest::TrustPublisher() { WriteStoreBinary(u"PublisherKey", publisher_->PublicKey()); }

void LauncherTest::WriteStoreBinary(const char16_t* name, const std::string& bytes) {
  WriteRegBinary(RegRootMachine, u"", name, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

void LauncherTest::WriteStoreDword(const char16_t* name, std::uint32_t value) {
  WriteRegDword(RegRootMachine, u"", name, value);
}

// HOME and the XDG folders move under this test's root along with the rest, which keeps the run
// apart from the user's own files. An absent commonFolder means common_, while an empty one is
// passed on as it is.
bool LauncherTest::StartLauncher(platform::ChildProcess& child, const std::string& server,
                                 const std::vector<std::string>& arguments, const std::string& ui,
                                 const std::optional<std::string>& commonFolder) {
  std::string error;
  const bool started = child.Start(BuiltProgram("orrery"), arguments,
                                   {{"ORRERY_COMMON_APPDATA", commonFolder.value_or(common_)},
                                    {"ORRERY_REGISTRY_DIR", registry_},
                                    {"ORRERY_SERVER", server},
                                    {"ORRERY_UI", ui},
                                    {"ORRERY_KEY_DIR", home_ + "/keys"},
                                    {"HOME", home_},
                                    {"XDG_DATA_HOME", home_ + "/data"},
                                    {"XDG_CONFIG_HOME", home_ + "/config"}},
                                   root_.RootUtf8(), &error);
  EXPECT_TRUE(started) << error;
  return started;
}

// The caller serves offered beforehand; here it only yields the expected CRC. The log is read
// whole, so a successful download earlier in the same test would fail the last check.
ServerProcess& LauncherTest::ExpectUpdateRefused(const std::string& installed, const std::string& offered,
                                                 const std::string& reason) {
  InstallLocal(installed);
  ServerProcess& server = StartServer();
  const RunResult run = RunLauncher(server.Address());
  // A refused update is not a failed run: the launcher shows one box, runs the installed copy and
  // exits with 0.
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran);
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Error downloading Brindle files"}) << run.err;
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), installed));
  EXPECT_FALSE(FileExists(DataFolder() + "/Brindle.tmp"));
  EXPECT_FALSE(FileExists(DataFolder() + "/Brindle.sig"));
  const std::vector<std::string> messages = LogMessages();
  EXPECT_TRUE(InOrder(messages, {"Download finished. Local CRC = " + SignedCrcText(Crc32Of(offered)),
                                 "Signature check failed (" + kServed + "): " + reason,
                                 "Download error (" + kServed + ")", "Client ended - running DLL"}));
  EXPECT_FALSE(Contains(messages, "downloaded successfully"));
  return server;
}

RunResult LauncherTest::RunLauncher(const std::string& server, const std::vector<std::string>& arguments,
                                    const std::optional<std::string>& commonFolder) {
  platform::ChildProcess child;
  // The empty result keeps its exit status of -1, so a test that expects 0 fails as well.
  if (!StartLauncher(child, server, arguments, "none", commonFolder)) return {};
  return Finish(child);
}

RunResult LauncherTest::Finish(platform::ChildProcess& child, int timeoutMs) {
  RunResult result;
  result.exitStatus = child.Wait(timeoutMs);
  // -1 stands for a run that did not end in time. The second wait lets the killed process end
  // before its output is read, and the result keeps the -1.
  if (result.exitStatus == -1) {
    child.Kill();
    child.Wait(10000);
    ADD_FAILURE() << "the launcher did not end within " << timeoutMs << " ms";
  }
  result.out = PlainLines(child.StandardOutput());
  result.err = PlainLines(child.StandardError());
  // Under the sanitizer builds a report in the launcher fails the test, whatever its exit status.
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "runtime error: "}) {
    EXPECT_EQ(result.err.find(report), std::string::npos) << result.err;
  }
  return result;
}

bool LauncherTest::WaitForLogText(platform::ChildProcess& child, const std::string& text, int timeoutMs) {
  // The product is formed in 64 bits; in 32 bits it would overflow above 2147 ms.
  const std::int64_t deadline = platform::MonotonicNanoseconds() + std::int64_t{timeoutMs} * 1000000;
  while (platform::MonotonicNanoseconds() < deadline) {
    if (ReadFile(LogPath()).find(text) != std::string::npos) return true;
    // Paces the loop and takes in the child's output meanwhile. When it returns false the wait is
    // over, and one last read catches text written after the read above.
    if (!child.CollectOutput(2)) return ReadFile(LogPath()).find(text) != std::string::npos;
  }
  return false;
}

// Use a server that has not answered another launcher yet: its log is searched from the start, so
// an older "CRC " line would end that wait too early.
void LauncherTest::WaitForTheSecondQuery(platform::ChildProcess& launcher, ServerProcess& server) {
  ASSERT_TRUE(launcher.WaitForErrorText("Communicating with server", 60000)) << launcher.StandardError();
  ASSERT_TRUE(server.WaitForLog("CRC ", 60000));
  // Both queries show the same text, so the last wait looks only past this point; otherwise the
  // first dialog would satisfy it at once.
  const std::size_t mark = launcher.StandardError().size();
  ASSERT_TRUE(launcher.WaitForErrorText("Communicating with server", 60000, mark)) << launcher.StandardError();
}

// Call this when the launcher has ended or is idle: endStamp is taken before the file is read, so
// an entry written in between could be later than it. Failed checks are non-fatal, and the lines
// are returned all the same.
std::vector<LogLine> LauncherTest::CheckedLog() {
  const std::string endStamp = StampNow();
  const std::string text = ReadFile(LogPath());
  std::vector<LogLine> lines;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the log ends in the middle of a line";
  static const std::regex stamped(R"(\[(\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d)\] (.+))");
  std::size_t start = 0;
  // Carries the rule from one line to the next: true while the entry just read still needs its
  // empty line.
  bool emptyExpected = false;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.empty()) {
      EXPECT_TRUE(emptyExpected) << "an empty line after '" << (lines.empty() ? "" : lines.back().message) << "'";
      emptyExpected = false;
      lines.push_back({"", true});
      continue;
    }
    // lines.back() exists here whenever the check fails, because the flag is set only just before
    // an entry is stored.
    EXPECT_FALSE(emptyExpected) << "no empty line after '" << lines.back().message << "'";
    std::smatch match;
    if (!std::regex_match(line, match, stamped)) {
      ADD_FAILURE() << "a log line without its time stamp (or cut): '" << line << "'";
      // Kept whole as its own message, so the lines after it are still checked and the caller can
      // see it.
      lines.push_back({line, false});
      continue;
    }
    // The log puts the day first, so the groups are joined as year, month, day, then the time, to
    // match the form StampNow gives.
    const std::string stamp = match[3].str() + match[2].str() + match[1].str() + match[4].str() + match[5].str() + match[6].str();
    EXPECT_LE(startStamp_, stamp) << line;
    EXPECT_LE(stamp, endStamp) << line;
    const std::string message = match[7].str();
    // The launcher's entries that carry a newline of their own are followed by an empty line.
    emptyExpected = message.starts_with("Exe Built: ") || message == "Client ended - running DLL" ||
                    message.ends_with("Client ended") || message.ends_with("CSIDL_COMMON_APPDATA") ||
                    message.starts_with("SetCurrentDirectory failed with ");
    lines.push_back({message, false});
  }
  EXPECT_FALSE(emptyExpected) << "the log's last entry lacks its empty line";
  return lines;
}

// Runs all of CheckedLog's checks on each call, so a malformed log fails the test here too.
std::vector<std::string> LauncherTest::LogMessages() {
  std::vector<std::string> messages;
  for (const LogLine& line : CheckedLog()) {
    if (!line.empty) messages.push_back(line.message);
  }
  return messages;
}

::testing::AssertionResult InOrder(const std::vector<std::string>& messages, const std::vector<std::string>& lines) {
  // One pass with an index to the next expected line, compared whole. Messages a, b, c against a,
  // c move it to 1, stay, then 2, a success; against c, a it stops at 1 and names a. A line
  // expected twice needs two messages.
  std::size_t next = 0;
  for (const std::string& message : messages) {
    if (next < lines.size() && message == lines[next]) ++next;
  }
  if (next == lines.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const std::string& message : messages) all += "  " + message + "\n";
  return ::testing::AssertionFailure() << "missing or out of order: '" << lines[next] << "' in the log:\n" << all;
}

// Matches part of a message, unlike InOrder, which wants the full text.
bool Contains(const std::vector<std::string>& messages, const std::string& text) {
  for (const std::string& message : messages) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual.size() << " bytes with CRC " << Crc32Of(actual) << " instead of "
                                       << expected.size() << " bytes with CRC " << Crc32Of(expected);
}

std::vector<std::string> Boxes(const std::string& standardError) {
  std::vector<std::string> boxes;
  std::size_t start = 0;
  while (start < standardError.size()) {
    std::size_t end = standardError.find('\n', start);
    if (end == std::string::npos) end = standardError.size();
    const std::string_view line(standardError.data() + start, end - start);
    // The prefix is 8 characters long and is cut off: "orrery: A" gives "A". A box text with line
    // breaks yields only its first line, as the others lack the prefix.
    if (line.starts_with("orrery: ")) boxes.emplace_back(line.substr(8));
    start = end + 1;
  }
  return boxes;
}

}  // namespace end_to_end
