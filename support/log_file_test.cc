/*
 * Runs LogFile against real files and compares the whole content afterwards. The fixture replaces
 * the process-wide clock with a fixed one, so expected lines can be spelled out, and restores it
 * after each test. Content can be read while a log is still open because every entry is flushed
 * before the call returns.
 */
#include "support/log_file.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/file_utils.h"
#include "support/scratch_folder_for_test.h"

namespace {

// Day and month differ, which exposes a swapped order, and the single-digit fields expose missing
// zero padding. It is a plain function because the time source is a function pointer.
platform::CalendarTime FebruaryFirst() { return {2011, 2, 1, 9, 5, 3}; }

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Ready());
    LogFile::SetTimeSourceForTest(&FebruaryFirst);
    path_ = scratch_.File(u"LogFile.txt");
  }
  // The time source is static, so without this reset the fixed clock would leak into later tests
  // of the program.
  void TearDown() override { LogFile::SetTimeSourceForTest(nullptr); }

  std::string Content() const { return ScratchFolder::ReadAll(path_); }

  ScratchFolder scratch_;
  std::u16string path_;
};

constexpr const char* kStamp = "[01/02/2011 09:05:03] ";

TEST_F(LogFileTest, LinesCarryTheStampTheMessageAndANewline) {
  LogFile log;
  EXPECT_FALSE(log.IsOpen());
  log.Open(path_.c_str(), u"Exe Built: Jan  1 2024 - 10:00:00 %d %s", false);
  EXPECT_TRUE(log.IsOpen());
  log.Write(u"Client started");
  log.Write(u"Recvd download response (File Size = %d)", 4096);
  // %d reads the 32 bits as signed: 0xCBF43926 is 3421780262, and subtracting 4294967296 gives the
  // expected -873187034.
  log.Write(u"CRC = %d, %s", 0xCBF43926u, u"Brindle\\Brindle.dll");
  log.Write(u"Received file in %.1f seconds", 2.34);
  // The message's own newline is kept and the log adds another, hence the empty line in the
  // expected content.
  log.Write(u"Client ended - running DLL\n");
  log.Write(u"Path caf\u00E9");
  const std::string s = kStamp;
  // The first entry is taken literally: its percent signs are not conversions.
  EXPECT_EQ(Content(), s + "Exe Built: Jan  1 2024 - 10:00:00 %d %s\n" + s + "Client started\n" + s +
                           "Recvd download response (File Size = 4096)\n" + s + "CRC = -873187034, Brindle\\Brindle.dll\n" +
                           s + "Received file in 2.3 seconds\n" + s + "Client ended - running DLL\n\n" + s +
                           "Path caf\xC3\xA9\n");
}

TEST_F(LogFileTest, RealTimeStampHasTheFixedShape) {
  LogFile::SetTimeSourceForTest(nullptr);
  LogFile log;
  log.Open(path_.c_str(), u"first", false);
  const std::string line = Content();
  ASSERT_EQ(line.size(), std::string("[dd/mm/yyyy hh:mm:ss] first\n").size()) << line;
  const std::string shape = "[dd/mm/yyyy hh:mm:ss] ";
  // Letters in the shape stand for digits; everything else must match exactly. The year occupies
  // positions 7 to 10, after "[dd/mm/".
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] >= 'a' && shape[i] <= 'z') {
      EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
    } else {
      EXPECT_EQ(line[i], shape[i]) << line;
    }
  }
  const platform::CalendarTime now = platform::LocalTime();
  EXPECT_EQ(std::stoi(line.substr(7, 4)), now.year);
}

// The inner scopes matter: each log's destructor closes the file before the next log opens it.
TEST_F(LogFileTest, AppendKeepsEarlierRunsAndTruncateEmptiesThem) {
  {
    LogFile first;
    first.Open(path_.c_str(), u"run 1", true);
    first.Write(u"one");
  }
  {
    LogFile second;
    second.Open(path_.c_str(), u"run 2", true);
  }
  const std::string s = kStamp;
  EXPECT_EQ(Content(), s + "run 1\n" + s + "one\n" + s + "run 2\n");
  LogFile third;
  third.Open(path_.c_str(), u"run 3", false);
  EXPECT_EQ(Content(), s + "run 3\n");
}

TEST_F(LogFileTest, ASecondOpenWhileOpenDoesNothing) {
  LogFile log;
  log.Open(path_.c_str(), u"first", true);
  // Had this call taken effect, its false for append would have emptied the file and lost "first".
  log.Open(path_.c_str(), u"again", false);
  log.Open(scratch_.File(u"other.txt").c_str(), u"elsewhere", false);
  log.Write(u"after");
  const std::string s = kStamp;
  EXPECT_EQ(Content(), s + "first\n" + s + "after\n");
  EXPECT_EQ(FileExists(scratch_.File(u"other.txt").c_str()), 0);
}

TEST_F(LogFileTest, ClosedLogsDropLinesAndCloseIsHarmless) {
  LogFile log;
  log.Write(u"before %d", 1);
  log.Close();
  log.Open(path_.c_str(), u"open", false);
  log.Close();
  log.Close();
  EXPECT_FALSE(log.IsOpen());
  log.Write(u"after");
  EXPECT_EQ(Content(), std::string(kStamp) + "open\n");
}

TEST_F(LogFileTest, UnusableFilesFailSilently) {
  const std::u16string file = scratch_.WriteFile(u"plain", "x");
  const std::u16string folder = scratch_.Folder(u"folder");
  const std::u16string places[] = {scratch_.Root() + u"/no/such/folder/LogFile.txt", file + u"/LogFile.txt", folder,
                                   u""};
  for (const std::u16string& place : places) {
    LogFile log;
    log.Open(place.c_str(), u"first", true);
    EXPECT_FALSE(log.IsOpen()) << ToUtf8(place);
    log.Write(u"dropped %s", u"line");
  }
  LogFile none;
  none.Open(nullptr, u"first", true);
  EXPECT_FALSE(none.IsOpen());
  // The same object can still be opened after a failed attempt. A null first entry still writes a
  // line, made of the stamp and an empty message.
  none.Open(path_.c_str(), nullptr, false);
  EXPECT_EQ(Content(), std::string(kStamp) + "\n");
}

TEST_F(LogFileTest, ALogDeletedWhileOpenGoesOnQuietly) {
  LogFile log;
  log.Open(path_.c_str(), u"first", true);
  ASSERT_EQ(DeleteFileAt(path_.c_str()), 1);
  // Only the name is gone; the stream stays open, so the entry is accepted without the file being
  // created again.
  log.Write(u"into the void %d", 1);
  EXPECT_TRUE(log.IsOpen());
  log.Close();
  EXPECT_EQ(FileExists(path_.c_str()), 0);
}

// Both threads write 400 lines to one log. Torn or mixed lines would lack the stamp at their start
// or spoil the counts.
TEST_F(LogFileTest, LinesFromTwoThreadsStayWhole) {
  LogFile log;
  log.Open(path_.c_str(), u"start", false);
  constexpr int kLines = 400;
  auto writer = [&log](const char16_t* who) {
    for (int i = 0; i < kLines; ++i) log.Write(u"%s line %d of a longer text to make interleaving visible", who, i);
  };
  std::thread worker(writer, u"worker");
  writer(u"interface");
  worker.join();
  log.Close();

  const std::string content = Content();
  int worker_lines = 0;
  int interface_lines = 0;
  std::size_t begin = 0;
  for (std::size_t end; (end = content.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = content.substr(begin, end - begin);
    ASSERT_EQ(line.rfind(kStamp, 0), 0u) << line;
    // Skips the "start" entry, which belongs to neither thread.
    if (line.find(" of a longer text to make interleaving visible") == std::string::npos) continue;
    (line.find("] worker line ") != std::string::npos ? worker_lines : interface_lines)++;
  }
  // The loop moves begin past each newline, so it equals the size only when the last line is
  // terminated too.
  EXPECT_EQ(begin, content.size());
  EXPECT_EQ(worker_lines, kLines);
  EXPECT_EQ(interface_lines, kLines);
}

}  // namespace
