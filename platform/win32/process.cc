/*
 * Gives the program its own command line, path, environment and shared data folder, and runs child
 * programs whose output it captures. ChildProcess::Start builds the environment block and command
 * line and starts the child with two pipes, each drained by a reader thread into State. Callers
 * see that text only through the copies Publish makes during waits and polls. Ended notes the exit
 * status, closes the process handle and joins the readers, and the destructor kills a child that
 * is still running.
 */
#include "platform/process.h"

#include <shlobj.h>
#include <windows.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/file_system.h"
#include "platform/text_encoding.h"

namespace platform {

namespace {

std::wstring Wide(std::string_view utf8) {
  const std::u16string text = FromUtf8(utf8);
  return std::wstring(text.begin(), text.end());
}

std::u16string FromWide(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Trailing separators go, except the one of a drive's root ("C:\").
std::u16string WithoutTrailingSeparators(std::u16string path) {
  while (path.size() > 1 && IsSeparator(path.back()) && !(path.size() == 3 && path[1] == u':')) path.pop_back();
  return path;
}

bool IsDirectory(const std::u16string& path) { return QueryPathKind(path) == PathKind::Directory; }

// One argument quoted as the C library's command-line parser reads it back: backslashes are
// literal except before a quote, where they and the quote are escaped.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Two backslashes before a quote become 2 * 2 + 1 = 5 and then the quote; before any other
    // character the two stay as they are.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::string SystemMessage(DWORD code) {
  return "Windows error " + std::to_string(code);
}

}  // namespace

std::u16string ProcessCommandLine() {
  const wchar_t* line = GetCommandLineW();
  if (line == nullptr) return {};
  std::u16string text = FromWide(line);
  while (!text.empty() && text.back() == u' ') text.pop_back();
  return text;
}

std::u16string ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // A path that does not fit is cut and the length returned equals the buffer size, so only a
    // smaller length means a whole path. The buffer doubles from 260 up to 33280 units before
    // giving up.
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return FromWide(std::wstring_view(buffer.data(), length));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::u16string ExecutableBaseName() {
  std::u16string name = ExecutablePath();
  const std::size_t separator = name.find_last_of(u"\\/");
  if (separator != std::u16string::npos) name.erase(0, separator + 1);
  const std::u16string_view ending = u".exe";
  if (name.size() > ending.size()) {
    std::u16string tail = name.substr(name.size() - ending.size());
    for (char16_t& c : tail) {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    if (tail == ending) name.resize(name.size() - ending.size());
  }
  return name;
}

std::optional<std::string> EnvironmentValue(const char* name) {
  if (name == nullptr || name[0] == '\0') return std::nullopt;
  const std::wstring wideName = Wide(name);
  std::wstring buffer(256, L'\0');
  for (;;) {
    // A length of 0 means either an empty value or a failure; clearing the error first keeps a
    // stale code from making an empty value look missing.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < buffer.size()) return ToUtf8(FromWide(std::wstring_view(buffer.data(), length)));
    // When the buffer is too small the length returned counts the terminator: a value of 3000
    // units asks for 3001, and the next call returns 3000. The loop also covers a value that grows
    // between the calls.
    buffer.resize(length);
  }
}

// Returns 1 on success and 0 on failure or for a name that is null, empty or holds an equals sign.
// A null value removes the variable, an empty one keeps it with no text.
int SetEnvironmentValue(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0' || std::string_view(name).find('=') != std::string_view::npos) return 0;
  const std::wstring wideName = Wide(name);
  const std::wstring wideValue = value != nullptr ? Wide(value) : std::wstring();
  return SetEnvironmentVariableW(wideName.c_str(), value != nullptr ? wideValue.c_str() : nullptr) ? 1 : 0;
}

int CommonAppDataFolder(char16_t* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  out[0] = 0;
  std::u16string path;
  const std::optional<std::string> configured = EnvironmentValue("ORRERY_COMMON_APPDATA");
  if (configured && !configured->empty()) {
    path = FromUtf8(*configured);
    if (!IsAbsolutePath(path)) path = CurrentWorkingDirectory() + u"\\" + path;
  } else {
    wchar_t folder[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) {
      return 0;
    }
    path = FromWide(folder);
  }
  path = WithoutTrailingSeparators(path);
  // The capacity must hold the terminator too, so 260 units take a path of at most 259. The test
  // comes before the folder is made, so a refused path leaves nothing on disk.
  if (path.find(u'\0') != std::u16string::npos || path.size() + 1 > capacity) return 0;
  // Only the last component is made; the system's folder exists already.
  if (!IsDirectory(path) && CreateFolder(path) != FileError::None && !IsDirectory(path)) return 0;
  if (!IsDirectory(path)) return 0;
  path.copy(out, path.size());
  out[path.size()] = 0;
  return 1;
}

// Each pipe is read by a thread of its own, so that a child that fills one pipe while the caller
// waits on the other never stalls.
struct ChildProcess::State {
  // Non-null from a successful Start until Ended sees the exit, so it tells whether there is a
  // child to wait for or stop.
  HANDLE process = nullptr;
  DWORD id = 0;
  // Guards out and err, which the readers append to while Publish copies them; the accessors read
  // the Seen texts without it.
  std::mutex lock;
  std::string out;
  std::string err;
  std::string outSeen;
  std::string errSeen;
  std::thread outReader;
  std::thread errReader;
  int exitStatus = -1;

  // Owns the pipe and closes it at the end. ReadFile blocks outside the lock, so a silent child
  // does not hold up Publish; it fails once the last write handle is closed, which ends the loop.
  void Read(HANDLE pipe, std::string& sink) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      const std::lock_guard<std::mutex> guard(lock);
      sink.append(buffer, got);
    }
    CloseHandle(pipe);
  }

  // Copies what the readers took so far into the texts the caller sees.
  void Publish() {
    const std::lock_guard<std::mutex> guard(lock);
    outSeen = out;
    errSeen = err;
  }

  // True when no child is running, also before any Start. After an exit the readers are joined
  // before the last Publish, so the caller then sees the complete output.
  bool Ended(DWORD timeoutMs) {
    if (process == nullptr) return true;
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    exitStatus = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
    CloseHandle(process);
    process = nullptr;
    // The pipes close when the child and every process that inherited them have ended.
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
    Publish();
    return true;
  }
};

ChildProcess::ChildProcess() : state_(std::make_unique<State>()) {}

ChildProcess::~ChildProcess() {
  // The readers hold a plain pointer to State, and destroying a joinable std::thread ends the
  // program, so the child is ended and both threads are joined first.
  if (state_->process != nullptr) {
    TerminateProcess(state_->process, 1);
    state_->Ended(INFINITE);
  }
  if (state_->outReader.joinable()) state_->outReader.join();
  if (state_->errReader.joinable()) state_->errReader.join();
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<EnvironmentChange>& environment, const std::string& workingDirectory,
                         std::string* error) {
  auto fail = [error](const std::string& what, DWORD code) {
    if (error != nullptr) *error = what + ": " + SystemMessage(code);
    return false;
  };
  if (state_->process != nullptr || state_->outReader.joinable()) return fail("start", ERROR_BUSY);

  // Names compare without regard to case in a Windows environment.
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> variables;
  const auto key = [](std::wstring name) {
    for (wchar_t& c : name) c = static_cast<wchar_t>(towupper(c));
    return name;
  };
  if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text(entry);
      // The search starts at 1 because the entries for per-drive current folders begin with an
      // equals sign, as in =C:=C:\work.
      const std::size_t equals = text.find(L'=', 1);
      if (equals != std::wstring::npos) variables[key(text.substr(0, equals))] = {text.substr(0, equals), text.substr(equals + 1)};
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : environment) {
    const std::wstring wideName = Wide(name);
    if (value) {
      variables[key(wideName)] = {wideName, Wide(*value)};
    } else {
      variables.erase(key(wideName));
    }
  }
  std::wstring block;
  for (const auto& [sortKey, entry] : variables) block += entry.first + L"=" + entry.second + L'\0';
  // Each entry ends in a null and one more ends the block: A=1, null, B=2, null, null.
  block += L'\0';

  const std::wstring application = Wide(program);
  // Kept in a string that can be written, because CreateProcessW may change its command-line
  // buffer.
  std::wstring line;
  AppendQuoted(line, application);
  for (const std::string& argument : arguments) {
    line += L' ';
    AppendQuoted(line, Wide(argument));
  }

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inheritable, 0)) return fail("pipe", GetLastError());
  if (!CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
    const DWORD code = GetLastError();
    CloseHandle(outRead);
    CloseHandle(outWrite);
    return fail("pipe", code);
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                   OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION started{};
  const std::wstring folder = Wide(workingDirectory);
  // A process group of its own, so that Interrupt's break reaches the child alone.
  const BOOL created = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(),
                                      workingDirectory.empty() ? nullptr : folder.c_str(), &startup, &started);
  const DWORD code = GetLastError();
  // With the parent's copies of the write ends left open, the readers would never see the end of
  // the output and the joins in Ended would hang.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!created) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    return fail(program, code);
  }
  CloseHandle(started.hThread);
  state_->process = started.hProcess;
  state_->id = started.dwProcessId;
  State* state = state_.get();
  state_->outReader = std::thread([state, outRead] { state->Read(outRead, state->out); });
  state_->errReader = std::thread([state, errRead] { state->Read(errRead, state->err); });
  return true;
}

// Searches the standard error text from position from on, so passing its earlier size finds only
// newer text. Each round checks for the exit first, so words written just before the child ended
// are still found.
bool ChildProcess::WaitForErrorText(const std::string& text, int timeoutMs, std::size_t from) {
  const auto found = [&] {
    return state_->errSeen.size() >= from && state_->errSeen.find(text, from) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const bool ended = state_->Ended(0);
    if (!ended) state_->Publish();
    if (found()) return true;
    if (ended) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    state_->Ended(5);
  }
}

bool ChildProcess::CollectOutput(int timeoutMs) {
  if (state_->process == nullptr) return false;
  const bool ended = state_->Ended(timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0);
  if (!ended) state_->Publish();
  return !ended;
}

// The child leads its own process group, whose id is its process id. Ctrl+C is disabled in such a
// group, hence the break event.
void ChildProcess::Interrupt() {
  if (state_->process != nullptr) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, state_->id);
}

void ChildProcess::Kill() {
  if (state_->process != nullptr) TerminateProcess(state_->process, 1);
}

// Gives -1 both on a timeout and when no child was ever started; after the exit it repeats the
// stored status.
int ChildProcess::Wait(int timeoutMs) {
  if (state_->process == nullptr) return state_->exitStatus;
  if (!state_->Ended(timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0)) {
    state_->Publish();
    return -1;
  }
  return state_->exitStatus;
}

const std::string& ChildProcess::StandardOutput() const { return state_->outSeen; }
const std::string& ChildProcess::StandardError() const { return state_->errSeen; }

}  // namespace platform
