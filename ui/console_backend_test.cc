// The console window backend seen from outside: the probe program runs a dialog over a scripted
// connection, on a pseudo-terminal (as a user at a terminal sees it) or with pipes (as the
// end-to-end tests and log collectors see it).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/pty_process.h"

namespace {

constexpr int kTimeoutMs = 30000;
// The probe exits with 10 plus the dialog's result, so result 2 gives 12 and stays apart from 2,
// its status for wrong arguments, and from 128 plus a signal number.
const std::string kProbe = ORRERY_CONSOLE_PROBE;

int ExitFor(int dialogResult) { return 10 + dialogResult; }

class ConsoleOnTerminalTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& arguments, const std::string& backend,
             platform::PtyProcess::Options options = {}) {
    std::string error;
    ASSERT_TRUE(terminal.Start(kProbe, arguments, {{"ORRERY_UI", backend}}, options, &error)) << error;
  }
  const std::string& Screen() const { return terminal.Output(); }

  platform::PtyProcess terminal;
};

// The drawn status lines: the text after each carriage return up to the erase-to-end-of-line.
std::vector<std::string> Redraws(const std::string& output, std::size_t from = 0) {
  std::vector<std::string> lines;
  for (std::size_t at = output.find("\rQuenby", from); at != std::string::npos; at = output.find("\rQuenby", at + 1)) {
    const std::size_t end = output.find("\x1b[K", at);
    // A drawing whose erase code has not arrived yet is dropped rather than returned cut short.
    if (end == std::string::npos) break;
    lines.push_back(output.substr(at + 1, end - at - 1));
  }
  return lines;
}

// The probe prints a number for each status read, so the place of the dialog's line among these
// numbers shows on which tick it appeared.
TEST_F(ConsoleOnTerminalTest, CommunicatingDialogAppearsOnItsThirtiethTickAndCtrlCCancelsIt) {
  // No backend named: on a terminal the console backend is the default.
  Start({"comm"}, "");
  ASSERT_TRUE(terminal.WaitForText("[poll 30]", kTimeoutMs)) << Screen();
  const std::size_t shown = Screen().find("Quenby: Communicating with server");
  ASSERT_NE(shown, std::string::npos) << Screen();
  EXPECT_LT(Screen().find("[poll 29]"), shown) << "not before the 30th tick";
  EXPECT_GT(Screen().find("[poll 30]"), shown) << "the 30th tick shows before it reads the status";
  terminal.Type("\x03");
  EXPECT_EQ(terminal.Wait(kTimeoutMs), ExitFor(3)) << Screen();
  EXPECT_NE(Screen().find("result 3"), std::string::npos);
}

// Three polls are well short of the thirtieth tick, so nothing is drawn yet and Ctrl-C must still
// end the process by SIGINT, signal 2, reported as 130.
TEST_F(ConsoleOnTerminalTest, CtrlCWhileTheDialogIsHiddenKeepsItsUsualMeaning) {
  Start({"comm"}, "console");
  ASSERT_TRUE(terminal.WaitForText("[poll 3]", kTimeoutMs)) << Screen();
  terminal.Type("\x03");
  EXPECT_EQ(terminal.Wait(kTimeoutMs), 128 + 2) << "ended by the interrupt signal";
  EXPECT_EQ(Screen().find("Communicating with server"), std::string::npos);
}

TEST_F(ConsoleOnTerminalTest, ARequestAnsweredBeforeTheThirtiethTickShowsNothing) {
  Start({"comm", "12", "2"}, "console");
  EXPECT_EQ(terminal.Wait(kTimeoutMs), ExitFor(2)) << Screen();
  EXPECT_EQ(Screen().find("Quenby"), std::string::npos) << Screen();
}

// The bar has 20 cells, so 9216 of 10240 KiB, nine tenths, fills 18 of them. A result of 0 from
// rfind means the line starts with the text; the speed's figure is left open and just its unit
// checked.
TEST_F(ConsoleOnTerminalTest, TheDownloadLineIsRedrawnInPlace) {
  Start({"download", "20"}, "console");
  EXPECT_EQ(terminal.Wait(kTimeoutMs), ExitFor(1)) << Screen();
  const std::vector<std::string> lines = Redraws(Screen());
  ASSERT_GE(lines.size(), 10u) << Screen();
  EXPECT_EQ(lines.front(), "Quenby: Brindle.dll  [--------------------]");
  // Poll 20 ends it; the labels and bar still show poll 18's 9216 KiB of 10240.
  EXPECT_EQ(lines.back().rfind("Quenby: Brindle.dll  [##################--]  9216 / 10240 Kb  ", 0), 0u)
      << lines.back();
  EXPECT_EQ(lines.back().substr(lines.back().size() - 5), " Kb/s");
  const std::size_t first = Screen().find("\rQuenby");
  const std::size_t last = Screen().rfind("\x1b[K");
  EXPECT_GT(Screen().find('\n', first), last) << "one line, finished only when the dialog ends";
}

// Without a finish poll the scripted status stays 0, so the dialog cannot end by itself;
// [cancelled] shows that Ctrl-C also reached the connection.
TEST_F(ConsoleOnTerminalTest, CtrlCCancelsTheDownload) {
  Start({"download"}, "console");
  ASSERT_TRUE(terminal.WaitForText("Kb/s", kTimeoutMs)) << Screen();
  terminal.Type("\x03");
  EXPECT_EQ(terminal.Wait(kTimeoutMs), ExitFor(0)) << Screen();
  EXPECT_NE(Screen().find("[cancelled]"), std::string::npos);
}

TEST_F(ConsoleOnTerminalTest, ALineDrawnAfterAResizeFitsTheNewWidth) {
  Start({"download"}, "console");
  ASSERT_TRUE(terminal.WaitForText("Kb/s", kTimeoutMs)) << Screen();
  terminal.Resize(24, 30);
  const std::size_t resized = Screen().size();
  ASSERT_TRUE(terminal.WaitForText("\rQuenby", kTimeoutMs, resized)) << Screen();
  // The first drawing after the resize may still have been made for the old width, so the check
  // starts at the one after it.
  ASSERT_TRUE(terminal.WaitForText("\rQuenby", kTimeoutMs, Screen().find("\rQuenby", resized) + 1));
  const std::vector<std::string> after = Redraws(Screen(), Screen().find("\rQuenby", resized) + 1);
  ASSERT_FALSE(after.empty());
  // One of the 30 columns stays free. A line that wrapped could not be redrawn in place, as a
  // carriage return goes back only to the start of the current row.
  for (const std::string& line : after) EXPECT_LE(line.size(), 29u) << line;
  terminal.Type("\x03");
  EXPECT_EQ(terminal.Wait(kTimeoutMs), ExitFor(0)) << Screen();
}

// Closing the terminal sends a hangup signal, which by default ends the process; ignoring it
// leaves the failing writes as the thing under test. The dialog must still go on to poll 25 and
// result 1.
TEST_F(ConsoleOnTerminalTest, ATerminalClosedWhileDrawingDoesNotStopTheDialog) {
  platform::PtyProcess::Options options;
  options.ignoreHangup = true;
  Start({"download", "25"}, "console", options);
  ASSERT_TRUE(terminal.WaitForText("Kb/s", kTimeoutMs)) << Screen();
  terminal.CloseTerminal();
  EXPECT_EQ(terminal.Wait(kTimeoutMs), ExitFor(1));
}

// A write to a pipe without a reader raises SIGPIPE, which by default ends the process. The result
// line goes to standard output, so it can still be read on the terminal.
TEST_F(ConsoleOnTerminalTest, AClosedPipeOnStandardErrorIsNoReasonToDie) {
  platform::PtyProcess::Options options;
  options.errorToBrokenPipe = true;
  Start({"download", "8"}, "console", options);
  EXPECT_EQ(terminal.Wait(kTimeoutMs), ExitFor(1)) << Screen();
  EXPECT_NE(Screen().find("result 1"), std::string::npos);
}

TEST_F(ConsoleOnTerminalTest, AMessageBoxWaitsForEnterWhenInputIsATerminal) {
  Start({"message", "Missing program data folder"}, "console");
  ASSERT_TRUE(terminal.WaitForText("orrery_console_probe: Missing program data folder\r\n", kTimeoutMs)) << Screen();
  // This wait is meant to run out, so it gets a short limit of its own instead of kTimeoutMs.
  EXPECT_FALSE(terminal.WaitForText("result", 300)) << "returned without Enter";
  terminal.Type("\r");
  EXPECT_EQ(terminal.Wait(kTimeoutMs), ExitFor(1)) << Screen();
}

class ConsoleThroughPipesTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& arguments, std::optional<std::string> backend) {
    std::string error;
    ASSERT_TRUE(child.Start(kProbe, arguments, {{"ORRERY_UI", backend}}, "", &error)) << error;
  }

  platform::ChildProcess child;
};

// The line must be seen before the interrupt is sent, since an interrupt is a cancel for a shown
// dialog but not for a hidden one.
TEST_F(ConsoleThroughPipesTest, AnInterruptCancelsAShownDialogWhenConsoleIsNamed) {
  Start({"comm"}, "console");
  ASSERT_TRUE(child.WaitForErrorText("Quenby: Communicating with server\n", kTimeoutMs)) << child.StandardError();
  child.Interrupt();
  EXPECT_EQ(child.Wait(kTimeoutMs), ExitFor(3));
  EXPECT_EQ(child.StandardError().find('\r'), std::string::npos) << "no in-place drawing into a pipe";
}

TEST_F(ConsoleThroughPipesTest, TheDownloadWritesALineAtMostAboutOnceASecond) {
  const auto start = std::chrono::steady_clock::now();
  Start({"download", "30"}, "console");
  ASSERT_EQ(child.Wait(kTimeoutMs), ExitFor(1));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string& err = child.StandardError();
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(err.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 2u) << err;
  // The 2 leaves room for a first and a last line besides one a second: a run of 3.4 seconds may
  // write 5 lines, but not 6.
  EXPECT_LE(static_cast<double>(lines.size()), seconds + 2.0) << err;
  EXPECT_EQ(lines.front(), "Quenby: Brindle.dll  [--------------------]");
  // The prefix stops after 17 marks without the closing bracket, so a bar with 17 or more of its
  // 20 cells filled passes.
  EXPECT_EQ(lines.back().rfind("Quenby: Brindle.dll  [#################", 0), 0u) << "the last state is written";
}

// 35 polls carry the dialog past the thirtieth tick, where the console backend would show it, so
// the silence is not due to an early answer.
TEST_F(ConsoleThroughPipesTest, WithoutATerminalTheDefaultShowsNothing) {
  Start({"comm", "35"}, std::nullopt);
  EXPECT_EQ(child.Wait(kTimeoutMs), ExitFor(1));
  EXPECT_EQ(child.StandardError(), "");
}

// Calls child.Start itself because the fixture's Start sets one variable and this test needs two.
// The [poll n] lines go to standard output and stay out of the comparison.
TEST_F(ConsoleThroughPipesTest, TheTraceNamesEveryTickThatWasDelivered) {
  std::string error;
  ASSERT_TRUE(child.Start(kProbe, {"comm", "5"}, {{"ORRERY_UI", "none"}, {"ORRERY_UI_TRACE", "1"}}, "", &error))
      << error;
  EXPECT_EQ(child.Wait(kTimeoutMs), ExitFor(1));
  EXPECT_EQ(child.StandardError(), "ui: tick 0\nui: tick 0\nui: tick 0\nui: tick 0\nui: tick 0\n")
      << "the status leaves 0 on the fifth poll";
}

// No Enter is sent: without a terminal the box must return by itself with result 1, and the none
// backend must print the text too.
TEST_F(ConsoleThroughPipesTest, MessageBoxesArePrintedAsOneLine) {
  for (const char* backend : {"none", "console"}) {
    platform::ChildProcess box;
    std::string error;
    ASSERT_TRUE(box.Start(kProbe, {"message", "Failed to set working directory"}, {{"ORRERY_UI", backend}}, "", &error));
    EXPECT_EQ(box.Wait(kTimeoutMs), ExitFor(1)) << backend;
    EXPECT_EQ(box.StandardError(), "orrery_console_probe: Failed to set working directory\n") << backend;
  }
}

TEST_F(ConsoleThroughPipesTest, AnUnknownBackendIsNamedAndTheDefaultUsed) {
  Start({"message", "text"}, "motif");
  EXPECT_EQ(child.Wait(kTimeoutMs), ExitFor(1));
  EXPECT_NE(child.StandardError().find("ORRERY_UI: no window backend \"motif\""), std::string::npos);
  EXPECT_NE(child.StandardError().find("orrery_console_probe: text\n"), std::string::npos);
}

}  // namespace
