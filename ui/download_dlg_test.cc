/*
 * Runs the download dialog on a scripted window service and a fake connection, and checks the
 * request it posts, its labels and bar, and the result of DoModal. The script runs inside DoModal,
 * after the request has been posted, and changes the connection's values between the ticks it
 * delivers; what the connection recorded is read afterwards. A tick writes the labels and the bar
 * position from what the previous tick read, so new sizes show up one tick late, while the range
 * and the status count at once. The fake's notifies stays false here, so a new status is noticed
 * by a tick and not by a wake-up. DownloadSpeed is also tested by itself, with a table of inputs.
 */
#include "ui/download_dlg.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/window_test_backend.h"
#include "ui/dialog_templates.h"
#include "ui/dialog_test_support.h"
#include "ui/ui_text_table.h"

namespace {

using platform::TestWindowService;
using platform::WindowHandle;

class DownloadDialogTest : public ::testing::Test {
 protected:
  // Sets the shared counter frequency from which the dialog's stopwatch works out the elapsed
  // seconds.
  void SetUp() override { Stopwatch::Initialise(); }

  // Returns a copy, so a label read before a tick can be compared with a later one. The id must
  // belong to a control of the dialog, as the lookup is dereferenced unchecked.
  std::u16string Label(TestWindowService& s, WindowHandle dialog, std::uint16_t id) {
    return std::u16string(s.Find(dialog)->FindControl(id)->Text());
  }
  // Refers to the live state of the progress bar, so fetch it again or reread it after each tick.
  const platform::ControlState& Bar(TestWindowService& s, WindowHandle dialog) {
    return *s.Find(dialog)->FindControl(IDC_DOWNLOAD_PROGRESS);
  }

  platform::ScopedTestWindowService service;
  FakeConnection connection;
};

TEST_F(DownloadDialogTest, PostsAPublicFileRequestAndShowsTheFileName) {
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    const platform::WindowState* state = s.Find(dialog);
    EXPECT_TRUE(state->visible) << "the modal loop shows it at once";
    EXPECT_EQ(std::u16string_view(state->caption), u"Quenby");
    EXPECT_EQ(Label(s, dialog, IDC_DOWNLOAD_FILENAME), u"Brindle.dll");
    EXPECT_EQ(Label(s, dialog, IDC_DOWNLOAD_SIZE), u"");
    EXPECT_EQ(Label(s, dialog, IDC_DOWNLOAD_SPEED), u"");
    EXPECT_EQ(state->bigIcon, LoadAppIcon());
    EXPECT_EQ(state->smallIcon, LoadAppIcon());
    // Guards the next line against a null timer. A failed ASSERT leaves only this script; the
    // checks after DoModal still run.
    ASSERT_NE(state->FindTimer(0), nullptr);
    EXPECT_EQ(state->FindTimer(0)->periodMs, 100u);
  });
  Tesk::CDownloadDlg dialog(u"Brindle.tmp", u"Brindle\\Brindle.dll", &connection);
  dialog.DoModal();
  EXPECT_EQ(connection.publicRequests, 1);
  EXPECT_EQ(connection.secureRequests, 0);
  EXPECT_EQ(std::u16string_view(connection.publicRequest.name), u"Brindle\\Brindle.dll");
  EXPECT_EQ(connection.publicRequest.offset, 0u);
  EXPECT_EQ(connection.localPath, u"Brindle.tmp");
  EXPECT_EQ(connection.streamed, 0);
}

struct FileLabelCase {
  const char16_t* serverPath;
  const char16_t* label;
};

class DownloadFileLabelTest : public DownloadDialogTest, public ::testing::WithParamInterface<FileLabelCase> {};

TEST_P(DownloadFileLabelTest, DropsDriveAndFolders) {
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    EXPECT_EQ(Label(s, dialog, IDC_DOWNLOAD_FILENAME), GetParam().label);
  });
  Tesk::CDownloadDlg dialog(u"local", GetParam().serverPath, &connection);
  dialog.DoModal();
}

// The last slash of either kind counts, and a drive goes even without one, as in C:file.bin.
// Folders are cut before the dot is looked for, so folder.d\\noext gives noext. The last dot
// splits notes.tar.gz into notes.tar and .gz, which are joined again; a path that ends in a slash
// gives an empty label.
INSTANTIATE_TEST_SUITE_P(
    Paths, DownloadFileLabelTest,
    ::testing::Values(FileLabelCase{u"Brindle.dll", u"Brindle.dll"}, FileLabelCase{u"README", u"README"},
                      FileLabelCase{u"games/chess/board.pak", u"board.pak"},
                      FileLabelCase{u"Brindle\\sub/notes.tar.gz", u"notes.tar.gz"},
                      FileLabelCase{u"C:\\Data\\file.bin", u"file.bin"}, FileLabelCase{u"C:file.bin", u"file.bin"},
                      FileLabelCase{u"folder.d\\noext", u"noext"}, FileLabelCase{u"folder\\", u""},
                      FileLabelCase{u"", u""}));

// Received bytes, total and the elapsed seconds the stopwatch reports.
TEST_F(DownloadDialogTest, LabelsAndBarShowTheLastTicksValuesWhileTheRangeIsCurrent) {
  // Declared before the script, which needs the dialog to move its stopwatch's mark.
  Tesk::CDownloadDlg dialog(u"local", u"file.bin", &connection);
  service->SetScript([&](TestWindowService& s, WindowHandle window) {
    connection.fileSize = 5000;
    connection.receivedBytes = 1000;
    s.Tick(window, 0);
    // The dialog starts with both counts at 0 and writes them before it reads the connection; 1000
    // and 5000 are only stored by this tick.
    EXPECT_EQ(Label(s, window, IDC_DOWNLOAD_SIZE), u"0 / 0 Kb");
    EXPECT_EQ(Label(s, window, IDC_DOWNLOAD_SPEED), u"0 Kb/s");
    EXPECT_EQ(Bar(s, window).position, 0);
    EXPECT_EQ(Bar(s, window).rangeLow, 0);
    EXPECT_EQ(Bar(s, window).rangeHigh, 5000);

    connection.receivedBytes = 5000;
    connection.fileSize = 6000;
    // Moves the start mark back so that about 2 s seem to have passed, without waiting. It is done
    // again before each measured tick, because the real clock runs on.
    dialog.StopwatchForTest().SetMark(Stopwatch::ReadCounter() - 2'000'000'000);
    s.Tick(window, 0);
    // Shows the pair read by the first tick: 1000 >> 10 is 0 and 5000 >> 10 is 4, while the range
    // below already has the new total of 6000.
    EXPECT_EQ(Label(s, window, IDC_DOWNLOAD_SIZE), u"0 / 4 Kb");
    EXPECT_EQ(Bar(s, window).position, 1000);
    EXPECT_EQ(Bar(s, window).rangeHigh, 6000);

    connection.fileSize = 5000;
    dialog.StopwatchForTest().SetMark(Stopwatch::ReadCounter() - 2'000'000'000);
    s.Tick(window, 0);
    // 5000 bytes in 2.0 s: 2500 bytes per second, 2 whole KiB.
    EXPECT_EQ(Label(s, window, IDC_DOWNLOAD_SIZE), u"4 / 5 Kb");
    // Leaves room for a slow run: 5000 bytes give 2 whole KiB per second for any elapsed time from
    // just over 1.63 s up to 2.44 s.
    EXPECT_EQ(Label(s, window, IDC_DOWNLOAD_SPEED), u"2 Kb/s");
    EXPECT_EQ(Bar(s, window).position, 5000);
    EXPECT_EQ(Bar(s, window).rangeHigh, 5000);

    dialog.StopwatchForTest().SetMark(Stopwatch::ReadCounter() - 2'000'000'000);
    connection.status = 1;
    s.Tick(window, 0);
    // The tick that sees the end still shows the values of the tick before.
    EXPECT_EQ(Label(s, window, IDC_DOWNLOAD_SIZE), u"4 / 4 Kb");
    EXPECT_EQ(Label(s, window, IDC_DOWNLOAD_SPEED), u"2 Kb/s");
    EXPECT_TRUE(s.Find(window)->ended);
  });
  EXPECT_EQ(dialog.DoModal(), 1);
}

struct ResultCase {
  std::uint32_t status;
  int result;
};

class DownloadResultTest : public DownloadDialogTest, public ::testing::WithParamInterface<ResultCase> {};

// Status 0 keeps the dialog running, 1 ends it with 1 and any other value with 0. None of these
// ends may withdraw the request, so Cancel is not called.
TEST_P(DownloadResultTest, EndsOnTheFirstNonZeroStatus) {
  int ticks = 0;
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    for (; ticks < 5 && s.Tick(dialog, 0); ++ticks) {
    }
    // The tick that reads this status is still delivered and raises the count from 5 to 6; the
    // next one finds the dialog ended and returns false, which stops the loop.
    connection.status = GetParam().status;
    while (s.Tick(dialog, 0)) ++ticks;
  });
  Tesk::CDownloadDlg dialog(u"local", u"file.bin", &connection);
  EXPECT_EQ(dialog.DoModal(), GetParam().result);
  EXPECT_EQ(ticks, 6) << "five pending ticks and the one that sees the status";
  EXPECT_EQ(connection.cancels, 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, DownloadResultTest,
                         ::testing::Values(ResultCase{1, 1}, ResultCase{2, 0}, ResultCase{3, 0}, ResultCase{7, 0}));

TEST_F(DownloadDialogTest, CancelWithdrawsTheRequestAndAnswersZero) {
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    s.Tick(dialog, 0);
    // 2 is the cancel command's id, also used for the button's label below.
    EXPECT_TRUE(s.Press(dialog, 2));
    EXPECT_FALSE(s.Tick(dialog, 0)) << "nothing reaches an ended dialog";
  });
  Tesk::CDownloadDlg dialog(u"local", u"file.bin", &connection);
  EXPECT_EQ(dialog.DoModal(), 0);
  EXPECT_EQ(connection.cancels, 1);
}

// The bar takes signed 32-bit numbers, so sizes from 2^31 up turn negative there: 0xFFFFFFFF
// becomes -1. The labels shift the unsigned values and stay right: 0x90000000 >> 10 is 2359296 and
// 0xC0000000 >> 10 is 3145728.
TEST_F(DownloadDialogTest, AFileOfTwoGibibytesOrMoreDrivesTheBarWithNegativeNumbers) {
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    connection.fileSize = 0xC0000000u;
    connection.receivedBytes = 0x90000000u;
    s.Tick(dialog, 0);
    // Changed between the ticks to tell the two reads apart: the label still shows the first
    // total, the range already the second.
    connection.fileSize = 0xFFFFFFFFu;
    s.Tick(dialog, 0);
    EXPECT_EQ(Bar(s, dialog).rangeHigh, -1);
    EXPECT_EQ(Bar(s, dialog).position, static_cast<std::int32_t>(0x90000000u));
    EXPECT_LT(Bar(s, dialog).position, 0);
    EXPECT_EQ(Label(s, dialog, IDC_DOWNLOAD_SIZE), u"2359296 / 3145728 Kb");
  });
  Tesk::CDownloadDlg dialog(u"local", u"big.bin", &connection);
  dialog.DoModal();
}

TEST_F(DownloadDialogTest, TicksOfAnotherTimerOrWithoutTheLockChangeNothing) {
  Tesk::CDownloadDlg dialog(u"local", u"file.bin", &connection);
  connection.fileSize = 4096;
  connection.receivedBytes = 2048;
  // Set from the start, so any tick that got as far as reading the status would end the dialog too
  // early.
  connection.status = 1;
  service->SetScript([&](TestWindowService& s, WindowHandle window) {
    s.Tick(window, 3);
    {
      // The lock has to be held by another thread, since try_lock on a std::mutex the calling
      // thread already owns is undefined. The block releases it before the last tick, which must
      // succeed.
      LockHeldElsewhere held(dialog.LockForTest());
      s.Tick(window, 0);
    }
    EXPECT_FALSE(s.Find(window)->ended);
    EXPECT_EQ(connection.statusReads, 0);
    EXPECT_EQ(Label(s, window, IDC_DOWNLOAD_SIZE), u"");
    EXPECT_EQ(Bar(s, window).rangeHigh, 100) << "the range is untouched";
    s.Tick(window, 0);
  });
  EXPECT_EQ(dialog.DoModal(), 1);
}

// The first text is cut from 70 units to the 64 of its field, and the second fills its 32 exactly.
// The streamed argument has no effect here, as RequestDownload does not take it.
TEST_F(DownloadDialogTest, BothSecureTextsAskForASecureDownloadCutToTheirFields) {
  const std::u16string longFirst(70, u'a');
  const std::u16string exactSecond(32, u'b');
  Tesk::CDownloadDlg dialog(u"out.bin", u"Secure\\Game.pak", &connection, WindowHandle::None, longFirst.c_str(),
                            exactSecond.c_str(), 1);
  dialog.DoModal();
  ASSERT_EQ(connection.secureRequests, 1);
  EXPECT_EQ(connection.publicRequests, 0);
  const DownloadRequest& request = connection.downloadRequest;
  EXPECT_EQ(request.kind, static_cast<std::uint32_t>(DownloadSecure));
  EXPECT_EQ(request.offset, 0u);
  EXPECT_EQ(std::u16string_view(request.name), u"Secure\\Game.pak");
  // Read with an explicit length because a full field has no terminator; a search for one would
  // run on past its end.
  EXPECT_EQ(std::u16string_view(request.SecureArg1, 64), std::u16string(64, u'a'));
  EXPECT_EQ(std::u16string_view(request.SecureArg2, 32), exactSecond);
  // The rest of the record keeps its defaults.
  const DownloadRequest defaults;
  EXPECT_EQ(request.version, defaults.version);
  EXPECT_EQ(request.resumeAllowed, defaults.resumeAllowed);
  EXPECT_EQ(connection.localPath, u"out.bin");
}

// Tries each text alone, with null for the other; both times the dialog must fall back to a public
// request.
TEST_F(DownloadDialogTest, OnlyOneSecureTextAsksForAPublicFile) {
  {
    Tesk::CDownloadDlg dialog(u"out.bin", u"a.bin", &connection, WindowHandle::None, u"first", nullptr, 1);
    dialog.DoModal();
  }
  {
    Tesk::CDownloadDlg dialog(u"out.bin", u"a.bin", &connection, WindowHandle::None, nullptr, u"second", 0);
    dialog.DoModal();
  }
  EXPECT_EQ(connection.secureRequests, 0);
  EXPECT_EQ(connection.publicRequests, 2);
  // The fake keeps the flag of the latest request only: the first dialog passed 1, the second 0.
  EXPECT_EQ(connection.streamed, 0);
}

TEST_F(DownloadDialogTest, TheStreamedFlagIsPassedOn) {
  Tesk::CDownloadDlg dialog(u"out.bin", u"a.bin", &connection, WindowHandle::None, nullptr, nullptr, 1);
  dialog.DoModal();
  EXPECT_EQ(connection.publicRequests, 1);
  EXPECT_EQ(connection.streamed, 1);
}

TEST_F(DownloadDialogTest, AStopwatchWithoutFrequencyGivesZeroSpeed) {
  // The frequency is shared by all stopwatches, so the test sets it again with Initialise at its
  // end.
  Stopwatch::SetFrequencyForTest(0.0f);
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    connection.fileSize = 1 << 20;
    connection.receivedBytes = 1 << 19;
    s.Tick(dialog, 0);
    // The second tick is the one that counts: it computes the speed from 524288 received bytes,
    // whereas the first still has 0 bytes and would show 0 anyway.
    s.Tick(dialog, 0);
    EXPECT_EQ(Label(s, dialog, IDC_DOWNLOAD_SPEED), u"0 Kb/s");
    EXPECT_EQ(Label(s, dialog, IDC_DOWNLOAD_SIZE), u"512 / 1024 Kb");
  });
  Tesk::CDownloadDlg dialog(u"local", u"file.bin", &connection);
  dialog.DoModal();
  Stopwatch::Initialise();
}

// OnInitDialog replaces the template's caption and cancel text only when the text table is loaded,
// so the test fills the two ranges those lookups use.
TEST_F(DownloadDialogTest, ALoadedTextTableReplacesCaptionAndButton) {
  // Static because the table stores pointers to these arrays and does not get the texts
  // themselves.
  static const char16_t* const caption[] = {u"Herunterladen"};
  static const char16_t* const cancel[] = {u"Abbrechen"};
  // The table is shared by the whole program. It is copied here and written back at the end, or
  // later dialogs would show these texts.
  UiTextTable saved = *GetUiTextTable();
  GetUiTextTable()->ranges[0] = UiTextRange{1, caption, 20, 1, caption};
  GetUiTextTable()->ranges[1] = UiTextRange{1, cancel, 69, 1, cancel};
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    EXPECT_EQ(std::u16string_view(s.Find(dialog)->caption), u"Herunterladen");
    EXPECT_EQ(Label(s, dialog, 2), u"Abbrechen");
  });
  Tesk::CDownloadDlg dialog(u"local", u"file.bin", &connection);
  dialog.DoModal();
  *GetUiTextTable() = saved;
}

// The request is posted by OnInitDialog, which is not reached without a window, so the connection
// must stay untouched.
TEST_F(DownloadDialogTest, AnswersMinusOneAndPostsNothingWhenTheWindowCannotBeMade) {
  service->FailNextCreate();
  Tesk::CDownloadDlg dialog(u"local", u"file.bin", &connection);
  EXPECT_EQ(dialog.DoModal(), -1);
  EXPECT_EQ(connection.publicRequests + connection.secureRequests, 0);
}

struct SpeedCase {
  std::uint32_t bytes;
  float seconds;
  std::uint32_t speed;
};

// A quotient that is not finite gives 0; others are truncated toward zero and taken modulo 2^32.
// For 5000 bytes in -2 s the remainder is -2500, and adding 2^32 gives 4294964796. The tiny times
// are powers of two, so their quotients are exact and the wrapped values can be compared exactly.
TEST(DownloadSpeedTest, TruncatesWrapsAndTurnsNonFiniteIntoZero) {
  const SpeedCase cases[] = {
      {5000, 2.0f, 2500},
      {0, 0.0f, 0},                                            // NaN
      {5000, 0.0f, 0},                                         // +inf
      {5000, std::numeric_limits<float>::infinity(), 0},       // no counter
      {1000, 3.0f, 333},                                       // truncated
      {0xFFFFFFFFu, 0.5f, 0xFFFFFFFEu},                        // 2^33 - 2 modulo 2^32
      {5, 0x1p-31f, 0x80000000u},                              // 5 * 2^31 modulo 2^32
      {0xFFFFFFFFu, 0x1p-100f, 0},                             // far beyond 64 bits
      {5000, -2.0f, 0xFFFFFFFFu - 2499u},                      // -2500 modulo 2^32
  };
  for (const SpeedCase& c : cases) {
    // The inputs are added to the message because all rows share this one check.
    EXPECT_EQ(DownloadSpeed(c.bytes, c.seconds), c.speed) << c.bytes << " bytes in " << c.seconds << " s";
  }
}

}  // namespace
