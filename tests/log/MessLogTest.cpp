// The message log against a temporary directory, a file system that fails
// chosen calls and a clock the test sets.
#include "log/MessLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "TestUtil.h"
#include "platform/ServiceHost.h"

namespace moxf {
namespace {

using test::ReadFile;
using test::ScopedTempDir;
using test::TFaultFileSystem;
using test::WriteFile;

// The time defaults to noon, well away from midnight, so a test that names only a date cannot slip
// into the neighbouring day's log file.
TDateTime At(int AYear, int AMonth, int ADay, int AHour = 12, int AMin = 0, int ASec = 0,
             int AMSec = 0) {
  TDateParts p;
  p.Year = AYear, p.Month = AMonth, p.Day = ADay;
  p.Hour = AHour, p.Min = AMin, p.Sec = ASec, p.MSec = AMSec;
  return EncodeDateTime(p);
}

const TDateTime kTuesday = At(2024, 6, 4, 9, 30);  // 4 June 2024 was a Tuesday
// One millisecond past midnight, the day after kTuesday. Setting FNow to it makes the next
// write-out cross a day boundary, which moves a weekly ring from file number 3 to number 4.
const TDateTime kWednesday = At(2024, 6, 5, 0, 0, 0, 1);

// The 21 dots fill the width of a stamp: "14:03:07.125 05/06/24" is 12 + 1 + 8 characters, so
// header and log lines have their " - " in the same column.
std::string Header() { return std::string(21, '.') + " - " + VersionText() + "\r\n"; }
// Expected lines get their stamp from FormatLogStamp itself, so these comparisons do not check the
// stamp's layout. The literal stamp in StartLineCarriesConstructionTimeWhicheverWriteOutTakesIt
// does.
std::string Line(TDateTime AAt, const std::string& AText) {
  return FormatLogStamp(AAt) + " - " + AText + "\r\n";
}

// Splits at CR LF pairs only, so a lone CR or LF stays inside its line. Empty text gives no lines,
// and a last line without its CR LF is not returned but fails the calling test.
std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t crlf; (crlf = AText.find("\r\n", start)) != std::string::npos; start = crlf + 2)
    lines.push_back(AText.substr(start, crlf - start));
  EXPECT_EQ(start, AText.size()) << "text after the last CR LF";
  return lines;
}

class MessLogTest : public ::testing::Test {
 protected:
  // The lambda reads FNow through this at each call, so assigning FNow in a test moves the time of
  // a log that already exists.
  TNowFn Clock() {
    return [this] { return FNow; };
  }
  // Sums the calls of every kind of operation. A result of 0 shows that the log did not touch the
  // file system at all, not even to look at or delete a file.
  int FileCalls() {
    int n = 0;
    for (int op = 0; op < TFaultFileSystem::kOpCount; ++op)
      n += FFs.Calls(static_cast<TFaultFileSystem::TOp>(op));
    return n;
  }
  // The settings the service uses: delete old, weekly ring, header always.
  std::unique_ptr<TMessLog> ServiceLog() {
    // The four flags are, in order: delete old, put a day number in the name, use the day of the
    // month instead of the weekday, and write the header only into a new file. This overload also
    // brings the "Start Log" and "End Log" lines. The one that takes a start line text leaves both
    // out when that text is empty.
    return std::make_unique<TMessLog>(FDir / "FServer.log", true, true, false, false, FFs,
                                      Clock());
  }

  // Logs are locals of the test bodies, so they are destroyed before these members. The last
  // write-out in a log's destructor can therefore still use the directory, the file system and the
  // clock.
  ScopedTempDir FDir;
  TFaultFileSystem FFs;
  TDateTime FNow = kTuesday;
};

// Add returns the line's index in the buffer, or -1 when it wrote out. With a limit of 3 the start
// line has index 0, "a" gets 1, "b" is the third line and triggers the write-out, and "c" and "d"
// start again at 0 and 1. Zero or a negative limit means that Add does not write out by count.
TEST_F(MessLogTest, MaxLinesDecidesWhenAddWritesOut) {
  struct TCase {
    int MaxLines;
    std::vector<int> Results;  // of Add("a") .. Add("d"), after the buffered start line
    size_t LinesInFile;        // start line and added lines written by then
  };
  const TCase cases[] = {
      {0, {1, 2, 3, 4}, 0},
      {-3, {1, 2, 3, 4}, 0},
      {1, {-1, -1, -1, -1}, 5},
      {3, {1, -1, 0, 1}, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.MaxLines);
    // Declared before the log so that it is destroyed after it: the log's destructor still writes
    // the remaining lines and "End Log" into this directory.
    ScopedTempDir dir;
    const std::string path = dir / "run.log";
    const TDateTime start = FNow;
    TMessLog log(path, false, false, false, true, FFs, Clock());
    log.SetMaxLines(c.MaxLines);
    std::string expected = Header() + Line(start, "Start Log");
    const char* texts[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
      // A TDateTime counts in days, so this moves the clock by one millisecond and gives each line
      // a stamp of its own.
      FNow += 1 / kMSecPerDay;
      expected += Line(FNow, texts[i]);
      EXPECT_EQ(log.Add(texts[i]), c.Results[i]) << texts[i];
      // A write-out by Add has the line in the file when Add returns.
      if (c.Results[i] == -1) {
        EXPECT_EQ(ReadFile(path), expected) << texts[i];
      }
    }
    if (c.LinesInFile == 0) {
      EXPECT_FALSE(test::PathExists(path));
    } else {
      EXPECT_EQ(SplitLines(ReadFile(path)).size(), 1 + c.LinesInFile);
    }
    // Five lines exist in all, the start line and four added ones. Whatever is not in the file
    // must still be in the buffer: for a limit of 3 that is 5 - 3 = 2.
    EXPECT_EQ(log.BufferedCount(), 5 - c.LinesInFile);
  }
}

// The start line is stamped when the log is built, but reaches the file only with the first
// write-out. Each case moves the clock on in between, so a stamp taken at write-out time would
// show 15:00 instead of 14:03:07.125.
TEST_F(MessLogTest, StartLineCarriesConstructionTimeWhicheverWriteOutTakesIt) {
  const TDateTime built = At(2024, 6, 5, 14, 3, 7, 125);
  const TDateTime later = At(2024, 6, 5, 15, 0);
  enum TTrigger { kAddAtOne, kFlush, kDestructor };
  struct TCase {
    TTrigger Trigger;
    std::string LastLine;
  };
  const TCase cases[] = {{kAddAtOne, "first"}, {kFlush, "flushed"}, {kDestructor, "End Log"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.LastLine);
    ScopedTempDir dir;
    const std::string path = dir / "s.log";
    FNow = built;
    {
      // The inner scope ends the log before the file is read. In the kDestructor case nothing else
      // writes it.
      TMessLog log(path, false, false, false, true, FFs, Clock());
      FNow = later;
      EXPECT_FALSE(test::PathExists(path)) << "the start line waits in the buffer";
      if (c.Trigger == kAddAtOne) {
        log.SetMaxLines(1);
        log.Add("first");
      } else if (c.Trigger == kFlush) {
        log.Flush("flushed");
      }
      if (c.Trigger != kDestructor) {
        EXPECT_EQ(log.BufferedCount(), 0u);
      }
    }
    // "End Log" comes from the destructor in all three cases. It is added here only where LastLine
    // is not already that line.
    EXPECT_EQ(ReadFile(path),
              Header() + "14:03:07.125 05/06/24 - Start Log\r\n" + Line(later, c.LastLine) +
                  (c.Trigger == kDestructor ? "" : Line(later, "End Log")));
  }
}

// A service whose log writes only at a threshold of one line still has its
// start line on disk while it runs: WriteBuffered puts it there at once, and
// a file that cannot be made is counted and told, not thrown.
TEST_F(MessLogTest, WriteBufferedPutsTheStartLineOnDiskAtOnce) {
  const struct {
    const char* Name;
    bool CreateFails;
  } cases[] = {{"writable", false}, {"create fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears the failure set up for an earlier case, as FFs is shared by the whole test while the
    // directory and the log are new each time.
    FFs.Reset();
    ScopedTempDir dir;
    const std::string path = dir / "FServer.log";
    const TDateTime built = FNow;
    TMessLog log(path, false, false, false, true, FFs, Clock());
    log.SetMaxLines(1);
    std::vector<std::string> reports;
    log.SetFailureReport([&](const std::string& AText) { reports.push_back(AText); });
    // Without the fifth argument only that one call fails, so the Add further down can create the
    // file.
    if (c.CreateFails) FFs.FailAt(TFaultFileSystem::kCreate, 1, EACCES);
    // WriteBuffered handles a failed open as Add does, by counting and reporting it. Flush and
    // Close throw it at the caller.
    EXPECT_NO_THROW(log.WriteBuffered());
    if (!c.CreateFails) {
      EXPECT_EQ(ReadFile(path), Header() + Line(built, "Start Log"));
      EXPECT_EQ(log.BufferedCount(), 0u);
      EXPECT_EQ(log.FailureCount(), 0);
      EXPECT_TRUE(reports.empty());
      continue;
    }
    EXPECT_FALSE(test::PathExists(path));
    EXPECT_EQ(log.FailureCount(), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("Cannot create file " + path), std::string::npos) << reports[0];
    // The line waits for the next write-out, which loses nothing.
    log.Add("next");
    EXPECT_EQ(ReadFile(path), Header() + Line(built, "Start Log") + Line(FNow, "next"));
  }
}

TEST_F(MessLogTest, TextIsWrittenByteForByteAndEveryLineEndsWithCrLf) {
  const std::string path = FDir / "b.log";
  // The nul is appended as a single char because a string built from a literal would end at it.
  // The lone LF and CR and the invalid UTF-8 bytes must reach the file unchanged: Add does no
  // escaping, which is the work of LogSafe.
  const std::string text = std::string("two\nlines\r and \x80\xFF and a nul ") + '\0' + " end";
  TMessLog log(path, "", false, false, false, true, FFs, Clock());
  log.Add(text);
  log.Flush("");
  EXPECT_EQ(ReadFile(path), Header() + FormatLogStamp(FNow) + " - " + text + "\r\n");
}

TEST_F(MessLogTest, DebugAddWhileOffTouchesNothing) {
  const std::string path = FDir / "d.log";
  TMessLog log(path, false, false, false, true, FFs, Clock());
  log.SetMaxLines(1);
  // Debug output is off until it is switched on. As -1 is also what a line that was written out
  // returns, the result alone proves nothing, and the buffer count and the file calls below settle
  // it.
  EXPECT_EQ(log.DebugAdd("hidden"), -1);
  EXPECT_EQ(log.BufferedCount(), 1u);  // the start line only
  EXPECT_EQ(FileCalls(), 0);
  EXPECT_FALSE(test::PathExists(path));

  log.SetDebugEnabled(true);
  // With debug on, DebugAdd behaves like Add: the limit of one line is reached, and the waiting
  // start line goes out ahead of this one.
  EXPECT_EQ(log.DebugAdd("shown"), -1);
  EXPECT_EQ(ReadFile(path), Header() + Line(FNow, "Start Log") + Line(FNow, "shown"));
}

// With an empty start line the buffer is empty, so Flush("") has nothing to write and must not
// even open the file. The header stays due and goes out with the first real line.
TEST_F(MessLogTest, EmptyFlushTouchesNoFileAndLeavesHeaderPending) {
  const std::string path = FDir / "e.log";
  WriteFile(path, "old\r\n");
  // Header into an existing file too, so a pending header is visible.
  TMessLog log(path, "", false, false, false, false, FFs, Clock());
  log.Flush("");
  EXPECT_EQ(FileCalls(), 0);
  EXPECT_EQ(ReadFile(path), "old\r\n");

  log.Flush("final");
  EXPECT_EQ(ReadFile(path), "old\r\n" + Header() + Line(FNow, "final"));
}

// Deleting last week's file belongs to the first write-out of the new day, not to the passing of
// midnight. With nothing to write, the old Wednesday file stays and no Tuesday file is made.
TEST_F(MessLogTest, EmptyFlushAfterDayChangeDeletesNothing) {
  const std::string wednesday = FDir / "FServer4.log";
  WriteFile(wednesday, "last wednesday\r\n");
  TMessLog log(FDir / "FServer.log", "", true, true, false, false, FFs, Clock());
  FNow = kWednesday;
  log.Flush("");
  EXPECT_EQ(ReadFile(wednesday), "last wednesday\r\n");
  EXPECT_EQ(test::ListNames(FDir.Path()), std::vector<std::string>{"FServer4.log"});
}

// A non-empty argument to Flush is a line of its own and is enough to open the file, even when the
// buffer is empty.
TEST_F(MessLogTest, FlushWithOnlyAFinalLineWritesHeaderAndLine) {
  const std::string path = FDir / "f.log";
  TMessLog log(path, "", false, false, false, true, FFs, Clock());
  log.Flush("only");
  EXPECT_EQ(ReadFile(path), Header() + Line(FNow, "only"));
}

// Walks one log over midnight. The file of the day on which the log was built is continued, even
// though it holds last week's text, so that a restart does not wipe the day's log. A file entered
// by a day change is emptied first.
TEST_F(MessLogTest, ServiceRingContinuesTodayAndBeginsTomorrowAfresh) {
  const std::string tuesday = FDir / "FServer3.log", wednesday = FDir / "FServer4.log";
  WriteFile(tuesday, "last tuesday\r\n");
  WriteFile(wednesday, "last wednesday\r\n");
  const TDateTime built = FNow;
  auto log = ServiceLog();
  EXPECT_EQ(log->CurrentName(), tuesday);
  EXPECT_EQ(ReadFile(tuesday), "last tuesday\r\n") << "construction deletes nothing";

  log->SetMaxLines(1);
  // Sets the clock and keeps the same value for the expected line.
  const TDateTime t1 = FNow = At(2024, 6, 4, 10, 0);
  log->Add("tue");
  // The header lands in the middle of an existing file because this log writes it always, not only
  // into a new one.
  const std::string tuesdayText =
      "last tuesday\r\n" + Header() + Line(built, "Start Log") + Line(t1, "tue");
  EXPECT_EQ(ReadFile(tuesday), tuesdayText);

  // A line added before midnight and written after it goes to the new day's file.
  log->SetMaxLines(0);
  const TDateTime t2 = FNow = At(2024, 6, 4, 23, 59, 59, 999);
  log->Add("before midnight");
  FNow = kWednesday;
  // The file is chosen by the time of the write-out, while each line keeps the stamp of its own
  // Add. So 23:59:59.999 stands in Wednesday's file.
  log->Flush("after midnight");
  EXPECT_EQ(log->CurrentName(), wednesday);
  EXPECT_EQ(ReadFile(wednesday),
            Header() + Line(t2, "before midnight") + Line(kWednesday, "after midnight"));
  EXPECT_EQ(ReadFile(tuesday), tuesdayText);
  EXPECT_EQ(test::ListNames(FDir.Path()),
            (std::vector<std::string>{"FServer3.log", "FServer4.log"}));
}

// On a day change the old file is deleted. If that fails, it is renamed to ".del" after an earlier
// ".del" is removed, and if that fails too, the new lines are appended to it. The log goes on in
// each case, and Flush does not throw.
TEST_F(MessLogTest, DayChangeMovesAnUndeletableFileAside) {
  struct TCase {
    const char* Name;
    bool DeleteFails, RenameFails;
    std::string Kept;   // FServer4.log before today's lines
    std::string Aside;  // FServer4.log.del afterwards
  };
  const TCase cases[] = {
      {"deleted", false, false, "", "older\r\n"},
      {"moved aside", true, false, "", "last wednesday\r\n"},
      {"left in place", true, true, "last wednesday\r\n", "older\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedTempDir dir;
    TFaultFileSystem fs;
    const std::string wednesday = dir / "FServer4.log";
    WriteFile(wednesday, "last wednesday\r\n");
    WriteFile(wednesday + ".del", "older\r\n");
    FNow = kTuesday;
    TMessLog log(dir / "FServer.log", true, true, false, false, fs, Clock());
    FNow = kWednesday;
    // Once: the old ".del" can still go. Sticky: nothing in the directory can.
    if (c.DeleteFails) fs.FailAt(TFaultFileSystem::kDelete, 1, EACCES, c.RenameFails);
    if (c.RenameFails) fs.FailAt(TFaultFileSystem::kRename, 1, EACCES, true);
    EXPECT_NO_THROW(log.Flush("wed"));
    EXPECT_EQ(ReadFile(wednesday),
              c.Kept + Header() + Line(kTuesday, "Start Log") + Line(kWednesday, "wed"));
    EXPECT_EQ(ReadFile(wednesday + ".del"), c.Aside);
    fs.Reset();
  }
}

// Without a day number there is no day change, so DeleteOld acts in the constructor. If the old
// file is kept, HeaderIfNew decides: true appends the lines straight after the old text, false
// puts a header between them.
TEST_F(MessLogTest, WithoutRotationDeleteOldAndHeaderIfNewDecideTheStart) {
  struct TCase {
    bool DeleteOld, HeaderIfNew;
    bool KeptAtConstruction;
    std::string Before;  // what precedes the new lines after the first write-out
  };
  const std::string old = "old\r\n";
  const TCase cases[] = {
      {true, true, false, Header()},
      {true, false, false, Header()},
      {false, true, true, old},
      {false, false, true, old + Header()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "DeleteOld " << c.DeleteOld << " HeaderIfNew "
                                      << c.HeaderIfNew);
    ScopedTempDir dir;
    const std::string path = dir / "plain.log";
    WriteFile(path, old);
    TMessLog log(path, c.DeleteOld, false, false, c.HeaderIfNew, FFs, Clock());
    EXPECT_EQ(log.CurrentName(), path);
    EXPECT_EQ(test::PathExists(path), c.KeptAtConstruction);
    log.Flush("x");
    EXPECT_EQ(ReadFile(path), c.Before + Line(FNow, "Start Log") + Line(FNow, "x"));
    // The header is due once: later write-outs only append.
    log.Flush("y");
    EXPECT_EQ(ReadFile(path),
              c.Before + Line(FNow, "Start Log") + Line(FNow, "x") + Line(FNow, "y"));
  }
}

// The weekday counts from Sunday as 1 to Saturday as 7. The number goes before the last dot of the
// file name, so "x.y.log" becomes "x.y3.log". Without an extension it goes at the end, and a dot
// in a directory name does not count.
TEST_F(MessLogTest, DayNumberGoesBetweenNameAndExtension) {
  struct TCase {
    std::string Name;
    bool DayOfMonth;
    TDateTime Date;
    std::string Current;
  };
  const TCase cases[] = {
      {"FServer.log", false, kTuesday, "FServer3.log"},
      {"FServer.log", false, At(2024, 6, 2), "FServer1.log"},  // Sunday
      {"FServer.log", false, At(2024, 6, 8), "FServer7.log"},  // Saturday
      {"FServer.log", true, At(2024, 6, 25), "FServer25.log"},
      {"Log", false, kTuesday, "Log3"},
      {"x.y.log", false, kTuesday, "x.y3.log"},
      {"a.dir/Log", false, kTuesday, "a.dir/Log3"},
  };
  test::MakeDirs(FDir / "a.dir");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FNow = c.Date;
    TMessLog log(FDir / c.Name, false, true, c.DayOfMonth, true, FFs, Clock());
    EXPECT_EQ(log.CurrentName(), FDir / c.Current);
    // The start line is in the buffer, so here an empty Flush does create the file, under the
    // numbered name.
    log.Flush("");
    EXPECT_TRUE(test::PathExists(FDir / c.Current));
  }
}

TEST_F(MessLogTest, RelativeAndEmptyNamesResolveAgainstTheCurrentDirectory) {
  // Puts the working directory back on every way out of the test, including a failed assertion. As
  // a local it also runs before FDir is destroyed, so the process is no longer inside the
  // directory by then.
  struct TRestoreCwd {
    std::filesystem::path Saved = std::filesystem::current_path();
    ~TRestoreCwd() { std::filesystem::current_path(Saved); }
  } restore;
  std::filesystem::current_path(FDir.Path());
  // Read back from the system rather than taken from FDir, because the temporary path may lead
  // through a symbolic link and then differ in text from the resolved one.
  const std::string cwd = std::filesystem::current_path().string();

  TMessLog unnamed("", false, false, false, true, FFs, Clock());
  EXPECT_EQ(unnamed.CurrentName(), cwd + "/Messages.log");
  unnamed.Flush("");
  EXPECT_TRUE(test::PathExists(FDir / "Messages.log"));

  TMessLog relative("sub.log", false, false, false, true, FFs, Clock());
  EXPECT_EQ(relative.CurrentName(), cwd + "/sub.log");
}

TEST(MessLogVersion, HeaderTextEndsWithTheFourVersionNumbers) {
  // With the "+ 0" a version macro that is defined but empty still gives an expression, and the
  // number 0.
  const std::string numbers = "   Version - " + std::to_string(MOXF_VERSION_MAJOR + 0) + "." +
                              std::to_string(MOXF_VERSION_MINOR + 0) + "." +
                              std::to_string(MOXF_VERSION_PATCH + 0) + "." +
                              std::to_string(MOXF_VERSION_TWEAK + 0) + ".";
  EXPECT_EQ(VersionText(), ProgramPath() + numbers);
  EXPECT_FALSE(ProgramPath().empty());
}

// A missing file is opened through kCreate, an existing one through kOpenAppend, and each has its
// own message. Either failure must leave both lines and the pending header for the next attempt.
TEST_F(MessLogTest, OpenFailureKeepsLinesAndHeaderForTheNextWriteOut) {
  struct TCase {
    bool Exists;
    TFaultFileSystem::TOp Op;
    std::string Message;
  };
  const TCase cases[] = {{false, TFaultFileSystem::kCreate, "Cannot create file "},
                         {true, TFaultFileSystem::kOpenAppend, "Cannot open file "}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    ScopedTempDir dir;
    const std::string path = dir / "o.log";
    const std::string old = c.Exists ? "old\r\n" : "";
    if (c.Exists) WriteFile(path, old);
    const TDateTime t0 = FNow = kTuesday;
    TMessLog log(path, false, false, false, false, FFs, Clock());
    log.SetMaxLines(2);
    std::vector<std::string> reports;
    log.SetFailureReport([&](const std::string& AText) { reports.push_back(AText); });
    FFs.FailAt(c.Op, 1, EACCES);
    const TDateTime t1 = FNow += 1 / kMSecPerDay;
    // Nothing is thrown at the caller: the failure is counted and told.
    EXPECT_NO_THROW(EXPECT_EQ(log.Add("a"), -1));
    EXPECT_EQ(log.FailureCount(), 1);
    EXPECT_EQ(reports, std::vector<std::string>{"Message log failure: " + c.Message + path +
                                                ": Permission denied (1 failed write-out(s), "
                                                "0 dropped line(s))"});
    EXPECT_EQ(log.BufferedCount(), 2u);
    EXPECT_EQ(ReadFile(path), old);

    const TDateTime t2 = FNow += 1 / kMSecPerDay;
    // The buffer is past its limit of 2, so the very next Add tries again and writes all three
    // lines with their original stamps.
    EXPECT_EQ(log.Add("b"), -1);
    EXPECT_EQ(ReadFile(path),
              old + Header() + Line(t0, "Start Log") + Line(t1, "a") + Line(t2, "b"));
    EXPECT_EQ(log.BufferedCount(), 0u);
    FFs.Reset();
  }
}

// Flush throws when it cannot open the file, but by then its final line is in the buffer with the
// stamp of that call. The later Flush(""), a millisecond on, writes it with t1.
TEST_F(MessLogTest, FlushThatCannotOpenKeepsItsFinalLineForTheNextWriteOut) {
  const std::string path = FDir / "f.log";
  const TDateTime t0 = FNow = kTuesday;
  TMessLog log(path, false, false, false, false, FFs, Clock());
  FFs.FailAt(TFaultFileSystem::kCreate, 1, EACCES);
  const TDateTime t1 = FNow += 1 / kMSecPerDay;
  EXPECT_THROW(log.Flush("Exception - ReadBytes: reset"), std::runtime_error);
  FNow += 1 / kMSecPerDay;
  log.Flush("");
  EXPECT_EQ(ReadFile(path),
            Header() + Line(t0, "Start Log") + Line(t1, "Exception - ReadBytes: reset"));
}

TEST_F(MessLogTest, FailedWriteOfOneLineIsNotRetried) {
  const std::string path = FDir / "w.log";
  TMessLog log(path, false, false, false, true, FFs, Clock());
  // The header is write 1, the start line write 2 and "next" write 3, so exactly one line is lost.
  // Unlike a failed open, this does not make Flush throw, and the lines after it are still
  // written.
  FFs.FailAt(TFaultFileSystem::kWrite, 2);  // the start line, after the header
  EXPECT_NO_THROW(log.Flush("next"));
  EXPECT_EQ(log.BufferedCount(), 0u);
  EXPECT_EQ(ReadFile(path), Header() + Line(FNow, "next"));
  EXPECT_EQ(log.FailureCount(), 1) << "counted, though not retried";
}

// The report uses a millisecond counter of its own, apart from the clock that stamps the lines.
// The first failure is told at once, later ones are gathered until kReportEveryMs has passed since
// that report.
TEST_F(MessLogTest, FailuresAreToldAtOnceThenAtMostOnceAMinuteAndTheRestAtClose) {
  const std::string path = FDir / "r.log";
  int64_t tick = 5000;
  std::vector<std::string> reports;
  TMessLog log(path, false, false, false, true, FFs, Clock());
  log.SetMaxLines(1);
  log.SetFailureReport([&](const std::string& AText) { reports.push_back(AText); },
                       [&] { return tick; });
  FFs.FailAt(TFaultFileSystem::kCreate, 1, EACCES, true);
  const std::string reason = "Message log failure: Cannot create file " + path +
                             ": Permission denied (";
  // Each row: how far the clock moves, then how many lines are added, and
  // the report that must have come by then (empty: none).
  const struct {
    int64_t Advance;
    int Adds;
    std::string Report;
  } steps[] = {
      {0, 1, reason + "1 failed write-out(s), 0 dropped line(s))"},
      {1000, 3, ""},
      {TMessLog::kReportEveryMs - 1001, 1, ""},  // 59 999 ms after the first report
      {1, 1, reason + "5 failed write-out(s), 0 dropped line(s) since the last report)"},
      {30000, 2, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Advance);
    tick += step.Advance;
    reports.clear();
    for (int i = 0; i < step.Adds; ++i) EXPECT_NO_THROW(log.Add("line"));
    EXPECT_EQ(reports, step.Report.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{step.Report});
  }
  // Close tells what is still untold at once, whatever the clock says, and
  // still throws its own failure at the owner.
  reports.clear();
  EXPECT_THROW(log.Close(), std::runtime_error);
  EXPECT_EQ(reports, std::vector<std::string>{
                         reason + "2 failed write-out(s), 0 dropped line(s) since the last report)"});
  // The rows add 1 + 3 + 1 + 1 + 2 = 8 failures. The failure of Close itself goes to the caller as
  // an exception and is not counted.
  EXPECT_EQ(log.FailureCount(), 8);
}

TEST_F(MessLogTest, BufferIsBoundedWhileTheFileCannotBeWritten) {
  const std::string path = FDir / "b.log";
  TMessLog log(path, false, false, false, true, FFs, Clock());
  log.SetMaxLines(1);
  FFs.FailAt(TFaultFileSystem::kCreate, 1, ENOSPC, true);
  const size_t cap = TMessLog::kMaxBufferedLines;
  // Adds cap + 4 lines on top of the start line. The oldest cap lines stay, the start line and n1
  // to n(cap - 1), and the five newest are dropped.
  for (size_t i = 1; i < cap + 5; ++i) log.Add("n" + std::to_string(i));  // the start line is 0
  EXPECT_EQ(log.BufferedCount(), cap);
  EXPECT_EQ(log.DroppedCount(), 5);
  // Once the file can be written again the kept lines go out in order, and
  // the line that finds the buffer full is dropped too.
  FFs.Reset();
  // A full buffer drops the line but still tries to write out, otherwise the log could never
  // recover.
  EXPECT_EQ(log.Add("late"), -1);
  EXPECT_EQ(log.BufferedCount(), 0u);
  EXPECT_EQ(log.DroppedCount(), 6);
  const auto lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), cap + 1);  // the header and every kept line
  EXPECT_EQ(lines[1], FormatLogStamp(FNow) + " - Start Log");
  EXPECT_EQ(lines[cap], FormatLogStamp(FNow) + " - n" + std::to_string(cap - 1));
}

// AddNow neither waits for a line limit nor looks at the debug switch. A line it could not write
// stays buffered and goes out before the next one.
TEST_F(MessLogTest, AddNowWritesWhateverDebugSaysAndNeverThrows) {
  const std::string path = FDir / "n.log";
  TMessLog log(path, false, false, false, true, FFs, Clock());
  log.SetDebugEnabled(false);
  FFs.FailAt(TFaultFileSystem::kCreate, 1, EACCES);
  EXPECT_NO_THROW(log.AddNow("first"));
  EXPECT_EQ(log.FailureCount(), 1);
  EXPECT_FALSE(test::PathExists(path));
  log.AddNow("second");
  EXPECT_EQ(ReadFile(path),
            Header() + Line(FNow, "Start Log") + Line(FNow, "first") + Line(FNow, "second"));
}

TEST_F(MessLogTest, CloseWritesTheLastLinesOnceAndEndsLogging) {
  struct TCase {
    const char* StartLine;
    std::string Tail;
  };
  // The end line is tied to the start line: a log with an empty start line closes without "End
  // Log".
  const TCase cases[] = {{"Start Log", Line(kTuesday, "Start Log") + Line(kTuesday, "a") +
                                           Line(kTuesday, "End Log")},
                         {"", Line(kTuesday, "a")}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.StartLine);
    ScopedTempDir dir;
    const std::string path = dir / "c.log";
    {
      TMessLog log(path, c.StartLine, false, false, false, true, FFs, Clock());
      log.Add("a");
      log.Close();
      EXPECT_EQ(ReadFile(path), Header() + c.Tail);
      // With a limit of one line an open log would write at once, so an unchanged file shows that
      // Close has ended the logging.
      log.SetMaxLines(1);
      EXPECT_EQ(log.Add("late"), -1);
      log.Flush("late flush");
      log.Close();
    }
    EXPECT_EQ(ReadFile(path), Header() + c.Tail) << "nothing after Close, nor at destruction";
  }
}

TEST_F(MessLogTest, CloseReportsAFailedLastWriteOutAndTheDestructorDoesNotRetry) {
  const std::string path = FDir / "x.log";
  {
    TMessLog log(path, false, false, false, true, FFs, Clock());
    FFs.FailAt(TFaultFileSystem::kCreate, 1, EACCES, true);
    try {
      log.Close();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // The exception carries only the action and the path. The system's reason, such as
      // "Permission denied", is in the failure report.
      EXPECT_EQ(e.what(), "Cannot create file " + path);
    }
    EXPECT_EQ(log.Add("late"), -1);
  }
  // One create call in all: neither the late Add nor the destructor tried again. The failure is
  // sticky, but further attempts would still show in this count.
  EXPECT_EQ(FFs.Calls(TFaultFileSystem::kCreate), 1);
  EXPECT_FALSE(test::PathExists(path));
}

TEST_F(MessLogTest, DestructorSwallowsAFailedWriteOut) {
  const std::string path = FDir / "y.log";
  FFs.FailAt(TFaultFileSystem::kCreate, 1, EACCES, true);
  // An exception leaving the destructor would end the whole program, so the failure has to be
  // caught inside it. The count below shows that the write-out was really tried.
  EXPECT_NO_THROW({ TMessLog log(path, false, false, false, true, FFs, Clock()); });
  EXPECT_EQ(FFs.Calls(TFaultFileSystem::kCreate), 1);
}

// Stamps can rise through the file only if Add reads the clock and places the line in one step
// under a lock. Otherwise a thread could take a stamp, be overtaken and add its line late.
TEST_F(MessLogTest, ConcurrentAddsLoseNothingAndKeepStampsInFileOrder) {
  constexpr int kThreads = 4, kPerThread = 300;
  std::atomic<long long> ticks{0};
  const TDateTime base = At(2024, 6, 4, 10, 0);
  const std::string path = FDir / "m.log";
  {
    // Every reading of the clock is one millisecond later than the one before.
    TMessLog log(path, "", false, false, false, true, FFs,
                 [&] { return base + static_cast<double>(ticks++) / kMSecPerDay; });
    // A small limit makes write-outs happen while other threads are adding, so both paths run
    // against each other.
    log.SetMaxLines(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kPerThread; ++i)
          log.Add("t" + std::to_string(t) + " " + std::to_string(i));
      });
    for (auto& th : threads) th.join();
    log.Flush("");
  }
  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u + kThreads * kPerThread);
  EXPECT_EQ(lines[0] + "\r\n", Header());
  std::vector<int> next(kThreads, 0);
  std::string lastStamp;
  for (size_t n = 1; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const std::string stamp = line.substr(0, 12);  // hh:nn:ss.zzz, all on one day
    // The stamps have a fixed width with leading zeros, so comparing them as text compares the
    // times. The empty lastStamp is below the first one.
    EXPECT_LT(lastStamp, stamp) << line;
    lastStamp = stamp;
    const size_t dash = line.find(" - t");
    ASSERT_NE(dash, std::string::npos) << line;
    // In "10:00:00.005 04/06/24 - t2 17" the dash is found at 21, so the thread number starts at
    // 25 and the line number after the next space, at 27.
    const int t = std::stoi(line.substr(dash + 4));
    const int i = std::stoi(line.substr(line.find(' ', dash + 4) + 1));
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Each thread's numbers must come as 0, 1, 2 and so on, so a lost, doubled or swapped line
    // shows up here.
    EXPECT_EQ(i, next[t]++) << line;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << t;
}

TEST(MessLogText, LogSafeEscapesEveryByteThatIsNotPrintableUtf8) {
  struct TCase {
    std::string In, Out;
  };
  // Bytes are escaped one at a time, and a check restarts right after a broken start: in E2 82 C3
  // A9 the C3 cannot continue E2, so E2 and 82 are escaped and C3 A9 passes as a character. A
  // backslash is printable and passes unchanged. One literal is written in two pieces because a
  // "b" right after \x85 would be read as another hex digit.
  const TCase cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"", ""},
      {"a\r\nb", "a\\x0D\\x0Ab"},
      {std::string("\0", 1), "\\x00"},
      {"\x1f\x1b[2J", "\\x1F\\x1B[2J"},
      {"\x7f", "\\x7F"},
      {" ~\\x41", " ~\\x41"},
      // Printable multi-byte characters pass whole.
      {"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x93\xA6", "J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x93\xA6"},
      {"\xC2\xA0\xEF\xBF\xBD\xF4\x8F\xBF\xBD", "\xC2\xA0\xEF\xBF\xBD\xF4\x8F\xBF\xBD"},
      // Bytes outside a valid sequence, one by one.
      {"\x80\xA0\xFF", "\\x80\\xA0\\xFF"},
      {"\xC3", "\\xC3"},                          // cut short at the end
      {"\xC3(", "\\xC3("},                        // cut short by an ASCII byte
      {"\xE2\x82", "\\xE2\\x82"},
      {"\xC0\xAF", "\\xC0\\xAF"},                  // overlong '/'
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},          // overlong, three bytes
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},          // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", "\\xF8\\x88\\x80\\x80\\x80"},
      // C1 controls and the separators that end a line in some viewers.
      {"a\xC2\x85" "b\xC2\x9B", "a\\xC2\\x85b\\xC2\\x9B"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\xE2\\x80\\xA8\\xE2\\x80\\xA9"},
      // A broken sequence does not swallow the valid character after it.
      {"\xE2\x82\xC3\xA9", "\\xE2\\x82\xC3\xA9"},
  };
  for (const TCase& c : cases) EXPECT_EQ(LogSafe(c.In), c.Out) << c.Out;
}

TEST(MessLogText, FormatHasNoLengthLimit) {
  EXPECT_EQ(Format("%15s: %d", "10.0.0.1", -7), "       10.0.0.1: -7");
  const std::string longText(10000, 'q');
  EXPECT_EQ(Format("<%s>", longText.c_str()), "<" + longText + ">");
  EXPECT_EQ(Format("%s", ""), "");
}

}  // namespace
}  // namespace moxf
