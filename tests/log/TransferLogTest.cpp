// The transfer log against a temporary directory and a clock the test sets:
// its time stamps, its quoting, one line per event, its one file under a
// rotation or its weekly ring, the summaries of connections without a login
// or refused at accept, and the day's size cap.
#include "log/TransferLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "log/SystemLog.h"

namespace moxf {
namespace {

using test::ReadFile;
using test::ScopedTempDir;

TEST(TransferLogFormat, TimesAreIsoWithTheirOffset) {
  const struct {
    int64_t UnixSec;
    int MSec;
    int Offset;
    const char* Expected;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00.000+00:00"},
      {1797408001, 123, 3600, "2026-12-16T09:00:01.123+01:00"},
      {1797408001, 7, -5 * 3600, "2026-12-16T03:00:01.007-05:00"},
      {1797408001, 7, -10 * 3600, "2026-12-15T22:00:01.007-10:00"},  // the day before, locally
      {1797408001, 999, 5 * 3600 + 1800, "2026-12-16T13:30:01.999+05:30"},
      {1709164800, 0, 0, "2024-02-29T00:00:00.000+00:00"},  // a leap day
      {1709251199, 0, 0, "2024-02-29T23:59:59.000+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatIsoTime({c.UnixSec, c.MSec, c.Offset}), c.Expected) << c.Expected;
}

TEST(TransferLogFormat, ClientTextIsQuotedSoThatNoClientCanForgeAField) {
  const struct {
    std::string Text;
    std::string Expected;
  } cases[] = {
      {"report.txt", "\"report.txt\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"x\" event=login-accepted", "\"x\\x22 event=login-accepted\""},
      {"C:\\dir\\f", "\"C:\\x5Cdir\\x5Cf\""},
      {"two\nlines\r", "\"two\\x0Alines\\x0D\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // printable UTF-8 stays readable
  };
  for (const auto& c : cases) EXPECT_EQ(TransferText(c.Text), c.Expected) << c.Expected;
}

class TransferLogTest : public ::testing::Test {
 protected:
  ScopedTempDir FDir;
  TWallTime Now = WallNow();  // the files' own times are real ones
  TTransferLog Log{FDir.Path(), DefaultFileSystem(), [this] { return Now; }};
  TTransferPeer Peer{"0000002a", "2001:db8:85a3::8a2e:370:7334", 50122};

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string text = ReadFile(Log.CurrentName());
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      out.push_back(text.substr(at, end - at));
    return out;
  }
  void AddDays(int ADays) { Now.UnixSec += ADays * 86400LL; }
  void AddMs(int64_t AMs) {
    const int64_t ms = Now.UnixSec * 1000 + Now.MSec + AMs;
    Now.UnixSec = ms / 1000;
    Now.MSec = static_cast<int32_t>(ms % 1000);
  }
  // The lines that hold AText.
  std::vector<std::string> LinesWith(const std::string& AText) {
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (l.find(AText) != std::string::npos) out.push_back(l);
    return out;
  }
  // The reasons of the lines of AText, in order.
  static std::vector<std::string> Reasons(const std::string& AText) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = AText.find(" reason=", at)) != std::string::npos;) {
      at += 8;
      out.push_back(AText.substr(at, AText.find('\n', at) - at));
    }
    return out;
  }
  // The sum of the counts of the refusal summaries.
  uint64_t SummedRefusals() {
    uint64_t sum = 0;
    for (const auto& l : LinesWith(" event=refused-summary "))
      sum += std::stoull(l.substr(l.find(" count=") + 7));
    return sum;
  }
};

TEST_F(TransferLogTest, EveryEventIsOneLineWithItsFields) {
  Now = {1797408001, 250, 3600};
  Log.LoginAccepted(Peer, "john", 'U');
  Log.LoginRefused(Peer, "bob", 'A', "Invalid Password");
  Log.UploadDone(Peer, "john", "Docs\\a.txt", "01_john_a.txt", 1000, 0.0125);
  Log.UploadFailed(Peer, "john", "b.bin", "02_john_b.bin.rcv", 512, "connection closed");
  Log.Delivered(Peer, "john", "/srv/u/john/c.txt", 70000, 1.5, true);
  Log.DeliveryAborted(Peer, "john", "/srv/u/john/d.txt", 1024, 0.2, "connection closed");
  Log.Closed(Peer, "john", "idle");
  const std::string head =
      "2026-12-16T09:00:01.250+01:00 sess=0000002a peer=2001:db8:85a3::8a2e:370:7334 "
      "port=50122 event=";
  const std::vector<std::string> expected = {
      head + "login-accepted account=\"john\" variant=\"U\"",
      head + "login-refused account=\"bob\" variant=\"A\" reason=\"Invalid Password\"",
      head + "upload-done account=\"john\" name=\"Docs\\x5Ca.txt\" stored=\"01_john_a.txt\" "
             "bytes=1000 seconds=0.013",
      head + "upload-failed account=\"john\" name=\"b.bin\" temp=\"02_john_b.bin.rcv\" "
             "bytes=512 reason=\"connection closed\"",
      head + "delivered account=\"john\" path=\"/srv/u/john/c.txt\" bytes=70000 "
             "seconds=1.500 deleted=yes",
      head + "delivery-aborted account=\"john\" path=\"/srv/u/john/d.txt\" bytes=1024 "
             "seconds=0.200 reason=\"connection closed\"",
      head + "closed account=\"john\" reason=idle",
  };
  EXPECT_EQ(Lines(), expected);
  EXPECT_EQ(Log.Failures(), 0u);
}

// The ring, where the system turns no log files (Windows).
TEST_F(TransferLogTest, SevenDailyFilesEachBegunAfreshAWeekLater) {
  Log.SetLayout(TTransferFiles::WeeklyRing);
  Log.Closed(Peer, "", "client");
  const std::string today = Log.CurrentName();
  {
    // Another start on the same day goes on in the same file.
    TTransferLog again(FDir.Path(), DefaultFileSystem(), [this] { return Now; });
    again.SetLayout(TTransferFiles::WeeklyRing);
    again.Closed(Peer, "", "limit");
    EXPECT_EQ(again.CurrentName(), today);
  }
  EXPECT_EQ(Lines().size(), 2u);
  AddDays(1);
  Log.Closed(Peer, "", "error");
  EXPECT_NE(Log.CurrentName(), today);
  EXPECT_EQ(Lines().size(), 1u);
  AddDays(6);  // the first day's turn again: last week's lines go
  Log.Closed(Peer, "", "shutdown");
  EXPECT_EQ(Log.CurrentName(), today);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find("reason=shutdown"), std::string::npos);
  // Names run from Sunday (1) to Saturday (7).
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i, AddDays(1)) {
    Log.Closed(Peer, "", "client");
    names.push_back(Log.CurrentName().substr(FDir.Path().size()));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Transfer1.log", "Transfer2.log", "Transfer3.log",
                                             "Transfer4.log", "Transfer5.log", "Transfer6.log",
                                             "Transfer7.log"}));
}

// Where the system turns the logs, a rotation renames, removes or cuts the
// file under the writer: no line is lost, no hole is left, and within a
// second of it (or at once after a reload) the lines go to the file at the
// name, made anew as new files are.
TEST_F(TransferLogTest, OneFileFollowsItsNameThroughARotation) {
  if (kTransferLogRing) GTEST_SKIP() << "no rotation of the system's own turns files here";
  enum class TTurn { Rename, Remove, Truncate };
  const struct {
    const char* What;
    TTurn Turn;
    bool Reload;       // Reopen, as SIGHUP does
    int64_t AfterMs;   // before the next line
  } cases[] = {
      {"renamed", TTurn::Rename, false, TTransferLog::kNameCheckEveryMs},
      {"renamed, then a reload", TTurn::Rename, true, 0},
      {"removed", TTurn::Remove, false, TTransferLog::kNameCheckEveryMs},
      {"copied and cut short", TTurn::Truncate, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ScopedTempDir dir;
    TTransferLog log(dir.Path(), DefaultFileSystem(), [this] { return Now; });
    log.SetLayout(TTransferFiles::OneFile);
    const std::string name = dir.Path() + "Transfer.log";
    const std::string rotated = name + ".1";
    log.Closed(Peer, "john", "first");
    ASSERT_EQ(log.CurrentName(), name);
    if (c.Turn == TTurn::Rename) {
      ASSERT_EQ(std::rename(name.c_str(), rotated.c_str()), 0);
    } else if (c.Turn == TTurn::Remove) {
      ASSERT_EQ(std::remove(name.c_str()), 0);
    }
    if (c.Turn == TTurn::Truncate) {
      test::WriteFile(rotated, ReadFile(name));
      std::ofstream(name, std::ios::binary | std::ios::trunc).close();
      ASSERT_EQ(ReadFile(name), "");
    }
    if (c.Reload) log.Reopen();
    AddMs(c.AfterMs);
    log.Closed(Peer, "john", "second");
    AddMs(1);
    log.Closed(Peer, "john", "third");
    const std::string now = ReadFile(name);
    EXPECT_EQ(now.find('\0'), std::string::npos) << "a hole before the lines";
    EXPECT_EQ(Reasons(now), (std::vector<std::string>{"second", "third"})) << now;
    if (c.Turn != TTurn::Remove) {
      EXPECT_EQ(Reasons(ReadFile(rotated)), std::vector<std::string>{"first"});
    }
    const int mode = DefaultFileSystem().FileMode(name);
    ASSERT_GE(mode, 0);
    EXPECT_EQ(mode & 0137, 0) << "more open than a new file";
    EXPECT_EQ(log.Failures(), 0u);
  }
}

// Lines of many days share the one file; the day's size cap counts the
// lines of each day, also those a run before this one wrote that day.
TEST_F(TransferLogTest, OneFileHoldsTheLinesOfSeveralDaysEachUnderItsOwnCap) {
  if (kTransferLogRing) GTEST_SKIP() << "the ring keeps each day's lines apart here";
  Log.SetLayout(TTransferFiles::OneFile);
  const TWallTime today = Now;
  AddDays(-2);
  Log.Closed(Peer, "", "client");
  const int64_t line = static_cast<int64_t>(ReadFile(Log.CurrentName()).size());
  Log.SetMaxFileBytes(3 * line);
  for (int i = 0; i < 4; ++i) Log.Closed(Peer, "", "client");  // the last two held back
  AddDays(1);
  for (int i = 0; i < 4; ++i) Log.Closed(Peer, "", "idle");  // the last one held back
  Now = today;
  const auto start = [this, line] {
    auto log = std::make_unique<TTransferLog>(FDir.Path(), DefaultFileSystem(),
                                              [this] { return Now; });
    log->SetLayout(TTransferFiles::OneFile);
    log->SetMaxFileBytes(3 * line);
    return log;
  };
  start()->Closed(Peer, "", "limit");  // the earlier days' lines take none of today's room
  AddMs(1000);
  start()->Closed(Peer, "", "limit");
  {
    auto again = start();  // two of today's lines are there: room for one more
    AddMs(1000);
    again->Closed(Peer, "", "limit");
    again->Closed(Peer, "", "limit");
  }
  EXPECT_EQ(test::ListNames(FDir.Path()), std::vector<std::string>{"Transfer.log"});
  std::map<std::string, std::vector<std::string>> days;  // events by date
  for (const auto& l : Lines()) {
    const size_t event = l.find("event=");
    days[l.substr(0, 10)].push_back(l.substr(event, l.find(' ', event) - event));
  }
  const std::string closed = "event=closed";
  const auto day = [](TWallTime ATime, int ADays) {
    ATime.UnixSec += ADays * 86400LL;
    return FormatIsoTime(ATime).substr(0, 10);
  };
  EXPECT_EQ(days, (std::map<std::string, std::vector<std::string>>{
                      {day(today, -2), {closed, closed, closed}},
                      {day(today, -1), {"event=log-capped", closed, closed, closed}},
                      {day(today, 0), {closed, closed, closed}}}));
}

TEST_F(TransferLogTest, ALineThatCannotBeWrittenIsCountedNotThrown) {
  TTransferLog nowhere(FDir.Path() + "missing/", DefaultFileSystem(), [this] { return Now; });
  EXPECT_NO_THROW(nowhere.LoginAccepted(Peer, "john", 'U'));
  EXPECT_NO_THROW(nowhere.Closed(Peer, "john", "client"));
  EXPECT_EQ(nowhere.Failures(), 2u);
  // Once the directory is there, lines arrive again.
  test::MakeDirs(FDir.Path() + "missing/");
  nowhere.Closed(Peer, "john", "client");
  EXPECT_EQ(nowhere.Failures(), 2u);
  EXPECT_NE(ReadFile(nowhere.CurrentName()).find("event=closed"), std::string::npos);
}

// A transfer log that cannot be written is told at once, then at most once
// a minute with the lines lost meanwhile; the idle sweep's WriteSummaries
// tells what waits, and the stop tells the rest.
TEST_F(TransferLogTest, LinesThatCannotBeWrittenAreToldAtOnceThenOnceAMinute) {
  TTransferLog nowhere(FDir.Path() + "missing/", DefaultFileSystem(), [this] { return Now; });
  std::vector<std::string> reports;
  int64_t tick = 5000;
  nowhere.SetFailureReport([&](const std::string& AText) { reports.push_back(AText); },
                           [&] { return tick; });
  nowhere.Closed(Peer, "john", "client");
  ASSERT_EQ(reports.size(), 1u);
  const std::string head = "Transfer log failure: Cannot open file " + nowhere.CurrentName() + ": ";
  const std::string tail = " (1 line(s) lost)";
  EXPECT_EQ(reports[0].find(head), 0u) << reports[0];
  ASSERT_GT(reports[0].size(), head.size() + tail.size()) << "no reason given";
  EXPECT_EQ(reports[0].substr(reports[0].size() - tail.size()), tail);
  // The report, up to its count, with the system's reason.
  const std::string reason = reports[0].substr(0, reports[0].size() - tail.size() + 2);
  // Each row: how far the tick moves, the lines then written (-1: the idle
  // sweep, -2: the stop), and the report due by then (empty: none).
  const struct {
    int64_t Advance;
    int Lines;
    std::string Report;
  } steps[] = {
      {1000, 2, ""},
      {58999, 1, ""},  // just under a minute after the first report
      {1, -1, reason + "3 line(s) lost since the last report)"},
      {30000, 1, ""},
      {30000, 1, reason + "2 line(s) lost since the last report)"},
      {1000, 1, ""},
      {0, -2, reason + "1 line(s) lost since the last report)"},
      {0, -2, ""},
  };
  std::vector<std::string> expected = reports;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.Report);
    tick += s.Advance;
    if (s.Lines == -1) nowhere.WriteSummaries(false);
    if (s.Lines == -2) nowhere.WriteSummaries(true);
    for (int i = 0; i < s.Lines; ++i) nowhere.LoginAccepted(Peer, "john", 'U');
    if (!s.Report.empty()) expected.push_back(s.Report);
    EXPECT_EQ(reports, expected);
  }
  EXPECT_EQ(nowhere.Failures(), 7u);
}

// A write that fails loses every line of what it carried: a batch counts
// each of its lines, in the report and in Failures (the metrics' count).
TEST_F(TransferLogTest, AFailedWriteCountsEveryLineItCarried) {
  test::TFaultFileSystem fs;
  TTransferLog log(FDir.Path(), fs, [this] { return Now; });
  std::vector<std::string> reports;
  log.SetFailureReport([&](const std::string& AText) { reports.push_back(AText); });
  log.Closed(Peer, "john", "client");  // opens the file
  fs.FailAt(test::TFaultFileSystem::kWrite, 1, ENOSPC);
  {
    TTransferLog::TBatch batch(&log);
    for (int i = 0; i < 3; ++i) log.Delivered(Peer, "john", "/u/f", 10, 0.1, true);
  }
  EXPECT_EQ(log.Failures(), 3u);
  EXPECT_EQ(reports, std::vector<std::string>{"Transfer log failure: Cannot write file " +
                                              log.CurrentName() +
                                              ": " + std::strerror(ENOSPC) +
                                              " (3 line(s) lost)"});
  // The file is opened afresh, and lines arrive again.
  log.Closed(Peer, "john", "idle");
  EXPECT_EQ(log.Failures(), 3u);
  const std::string text = ReadFile(log.CurrentName());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// The day's file is there from the start, so that a watcher (fail2ban)
// finds it before the first event; when it cannot be made, that is told.
TEST_F(TransferLogTest, OpenNowMakesTheDaysFileBeforeAnyEvent) {
  const struct {
    const char* Sub;
    bool Made;
  } cases[] = {{"", true}, {"missing/", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sub);
    TTransferLog log(FDir.Path() + c.Sub, DefaultFileSystem(), [this] { return Now; });
    std::vector<std::string> reports;
    log.SetFailureReport([&](const std::string& AText) { reports.push_back(AText); });
    log.OpenNow();
    EXPECT_EQ(test::PathExists(log.CurrentName()), c.Made);
    EXPECT_EQ(log.Failures(), 0u);
    if (c.Made) {
      EXPECT_EQ(ReadFile(log.CurrentName()), "");
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].find("Transfer log failure: Cannot open file " + log.CurrentName() + ": "),
                0u)
          << reports[0];
      EXPECT_NE(reports[0].find(" (0 line(s) lost)"), std::string::npos) << reports[0];
    }
  }
}

TEST_F(TransferLogTest, ABatchWritesItsThreadsLinesTogetherWhenItEnds) {
  Log.Closed(Peer, "first", "client");
  {
    TTransferLog::TBatch batch(&Log);
    Log.Delivered(Peer, "john", "/h/a", 1, 0.1, true);
    Log.Delivered(Peer, "john", "/h/b", 2, 0.1, true);
    // Another thread's line is not held by this thread's batch.
    std::thread([&] { Log.Closed(Peer, "other", "client"); }).join();
    ASSERT_EQ(Lines().size(), 2u) << "the batch's lines wait for its end";
  }
  Log.Closed(Peer, "last", "client");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  const char* order[] = {"account=\"first\"", "account=\"other\"", "path=\"/h/a\"",
                         "path=\"/h/b\"", "account=\"last\""};
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find(order[i]), std::string::npos) << lines[i];
}

// Each close reason of the table has its own word, in a closed line and
// in the summary of connections without a login, where each is counted
// apart, in the table's order.
TEST_F(TransferLogTest, EveryCloseReasonIsToldByItsOwnWord) {
  Now = {1797408001, 0, 0};
  std::string expected = " count=" + std::to_string(kCloseReasons.size());
  std::vector<std::string> words;
  for (const auto& row : kCloseReasons) {
    SCOPED_TRACE(row.Text);
    ASSERT_NE(std::string(row.Text), "");
    EXPECT_EQ(std::count(words.begin(), words.end(), row.Text), 0) << "a word told twice";
    words.push_back(row.Text);
    TCloseReason read = TCloseReason::ByClient;
    ASSERT_TRUE(CloseReasonOf(row.Text, read));
    EXPECT_EQ(read, row.Reason);
    EXPECT_STREQ(CloseReasonText(row.Reason), row.Text);
    Log.Closed(Peer, "john", row.Reason);
    Log.ClosedWithoutLogin(row.Reason);
    expected += std::string(" ") + row.Text + "=1";
  }
  EXPECT_EQ(Reasons(ReadFile(Log.CurrentName())), words);
  Log.WriteSummaries(true);
  const auto summary = LinesWith(" event=unauthenticated-closed ");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find(expected + " since="), std::string::npos) << summary[0];
}

TEST_F(TransferLogTest, ConnectionsWithoutALoginAreSummedUpAtMostOnceAMinute) {
  Now = {1797408001, 0, 0};
  const TWallTime first = Now;
  for (const char* reason : {"client", "client", "limit", "client"}) Log.ClosedWithoutLogin(reason);
  Now.UnixSec += 30;
  Log.ClosedWithoutLogin("idle");
  Log.WriteSummaries(false);
  EXPECT_TRUE(Lines().empty()) << "no line before the minute is over";
  Now.UnixSec += 30;
  Log.ClosedWithoutLogin("error");  // the minute is over: this one brings the line
  Now.UnixSec += 1;
  Log.ClosedWithoutLogin("client");
  Log.WriteSummaries(false);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], "2026-12-16T08:01:01.000+00:00 event=unauthenticated-closed count=6 "
                        "client=3 idle=1 limit=1 error=1 since=" + FormatIsoTime(first));
  Now.UnixSec += 120;
  Log.WriteSummaries(false);  // the sweep: the next minute is over
  Log.WriteSummaries(true);   // nothing left to tell
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_EQ(Lines()[1], "2026-12-16T08:03:02.000+00:00 event=unauthenticated-closed count=1 "
                        "client=1 since=2026-12-16T08:01:02.000+00:00");
  Log.ClosedWithoutLogin("shutdown");
  Log.WriteSummaries(true);  // the stop tells what is left at once
  ASSERT_EQ(Lines().size(), 3u);
  EXPECT_NE(Lines()[2].find("count=1 shutdown=1 "), std::string::npos) << Lines()[2];
}

// Past the day's cap only the lines that belong to no login are held back:
// a flood of anonymous connections cannot silence the clients that logged
// in, nor the refused logins fail2ban reads, nor the server's own events.
TEST_F(TransferLogTest, PastTheDaysCapOnlyLinesOfNoLoginAreHeldBack) {
  Log.SetLayout(TTransferFiles::WeeklyRing);  // each day's lines in a file of their own
  Now = {1797408001, 0, 0};
  for (int i = 0; i < 3; ++i) Log.Closed(Peer, "", "client");
  const size_t written = Lines().size();
  Log.SetMaxFileBytes(static_cast<int64_t>(test::ReadFile(Log.CurrentName()).size()));
  for (int i = 0; i < 10; ++i) Log.Closed(Peer, "", "client");
  // One line at once (held back), two counted for the summary.
  for (int i = 0; i < 3; ++i) Log.RefusedAtAccept("192.0.2.9", 40000, TAcceptRefusal::Limit);
  Log.ClosedWithoutLogin("client");
  Log.LoginRefused(Peer, "bob", 'A', "Invalid Password");
  Log.LoginAccepted(Peer, "john", 'U');
  Log.UploadDone(Peer, "john", "a.txt", "01_john_a.txt", 1000, 0.5);
  {
    TTransferLog::TBatch batch(&Log);
    Log.Delivered(Peer, "john", "/h/a", 1, 0.1, true);
    Log.Closed(Peer, "", "client");  // held back, and holds back none of the batch
    Log.Delivered(Peer, "john", "/h/b", 1, 0.1, true);
  }
  Log.Write(Peer, "hook", " stored=\"01_john_a.txt\" result=exit status=0", TLineOf::Login);
  Log.Write(Peer, "login-busy", " account=\"bob\"");  // of no login unless said: held back
  Log.Closed(Peer, "john", "client");
  Log.ServerEvent("reload", " result=ok");
  const std::vector<std::string> kept = {
      "event=login-refused account=\"bob\"", "event=login-accepted account=\"john\"",
      "event=upload-done account=\"john\"",  "path=\"/h/a\"",
      "path=\"/h/b\"",                       "event=hook ",
      "event=closed account=\"john\"",       "event=reload result=ok"};
  auto lines = Lines();
  ASSERT_EQ(lines.size(), written + kept.size());
  for (size_t i = 0; i < kept.size(); ++i)
    EXPECT_NE(lines[written + i].find(kept[i]), std::string::npos) << lines[written + i];
  // A minute after the first line held back, the next one brings the count.
  Now.UnixSec += 60;
  Log.Closed(Peer, "", "client");
  lines = Lines();
  ASSERT_EQ(lines.size(), written + kept.size() + 1);
  EXPECT_EQ(lines.back(), "2026-12-16T08:01:01.000+00:00 event=log-capped dropped=14 "
                          "since=2026-12-16T08:00:01.000+00:00");
  // The summaries now due are held back in turn, and told in the day's own
  // file when the next day begins; the new day's file has room again.
  Log.WriteSummaries(false);
  EXPECT_EQ(Lines().size(), written + kept.size() + 1);
  const std::string yesterday = Log.CurrentName();
  AddDays(1);
  Log.Closed(Peer, "", "idle");
  const std::string old = test::ReadFile(yesterday);
  EXPECT_NE(old.find("event=log-capped dropped=2 since=2026-12-16T08:01:01.000+00:00\n"),
            std::string::npos)
      << old;
  EXPECT_EQ(old.find("192.0.2.9"), std::string::npos) << old;
  EXPECT_EQ(old.find("event=unauthenticated-closed"), std::string::npos) << old;
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find("event=closed account=\"\" reason=idle"), std::string::npos);
}

// A flood of connections refused at accept from one address: its first
// refusal is a line at once, so that it shows, and the rest of each minute
// one summary, so that the day's file grows by a line a minute however fast
// they come. A source quiet for a minute is forgotten.
TEST_F(TransferLogTest, RefusalsAtAcceptOfOneSourceAreSummedUpOnceAMinute) {
  Now = {1797408001, 0, 0};
  constexpr int kFlood = 10000;
  for (int i = 0; i < kFlood; ++i) {
    Log.RefusedAtAccept("192.0.2.9", 40000 + i % 20000, TAcceptRefusal::Penalty);
    AddMs(5);
    if (i % 1000 == 999) Log.WriteSummaries(false);  // the sweep meanwhile
  }
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].rfind("2026-12-16T08:00:01.000+00:00 sess=", 0), 0u) << Lines()[0];
  EXPECT_NE(Lines()[0].find(" peer=192.0.2.9 port=40000 event=closed account=\"\" reason=penalty"),
            std::string::npos)
      << Lines()[0];
  // Each row: seconds since the first refusal, refusals then (-1: the
  // sweep, -2: the stop), and the line that brings (empty: none).
  const struct {
    int At;
    int Refusals;
    std::string Line;
  } steps[] = {
      {60, -1, "2026-12-16T08:01:01.000+00:00 event=refused-summary peer=192.0.2.9 "
               "reason=penalty count=9999 since=2026-12-16T08:00:01.005+00:00"},
      {61, 2, ""},
      {119, -1, ""},  // the minute since the summary is not over
      {121, 1, "2026-12-16T08:02:02.000+00:00 event=refused-summary peer=192.0.2.9 "
               "reason=penalty count=3 since=2026-12-16T08:01:02.000+00:00"},
      {190, -1, ""},  // a quiet minute: forgotten
      {191, 1, " peer=192.0.2.9 port=41000 event=closed account=\"\" reason=penalty"},
      {192, 1, ""},
      {192, -2, "2026-12-16T08:03:13.000+00:00 event=refused-summary peer=192.0.2.9 "
                "reason=penalty count=1 since=2026-12-16T08:03:13.000+00:00"},
      {193, -2, ""},
  };
  size_t count = Lines().size();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.At);
    Now = {1797408001 + s.At, 0, 0};
    if (s.Refusals == -1) Log.WriteSummaries(false);
    if (s.Refusals == -2) Log.WriteSummaries(true);
    for (int i = 0; i < s.Refusals; ++i)
      Log.RefusedAtAccept("192.0.2.9", 41000, TAcceptRefusal::Penalty);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), count + (s.Line.empty() ? 0 : 1));
    if (!s.Line.empty()) {
      EXPECT_NE(lines.back().find(s.Line), std::string::npos) << lines.back();
      ++count;
    }
  }
  EXPECT_EQ(LinesWith(" event=closed ").size() + SummedRefusals(), kFlood + 5u);
  // Each reason of a source has its own line at once and its own count.
  Log.RefusedAtAccept("192.0.2.9", 41001, TAcceptRefusal::ProxyHeader);
  Log.RefusedAtAccept("192.0.2.9", 41002, TAcceptRefusal::ProxyHeader);
  Log.RefusedAtAccept("192.0.2.9", 41003, TAcceptRefusal::Limit);
  Log.WriteSummaries(true);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), count + 3);
  EXPECT_NE(lines[count].find("port=41001 event=closed account=\"\" reason=proxy-header"),
            std::string::npos);
  EXPECT_NE(lines[count + 1].find("port=41003 event=closed account=\"\" reason=limit"),
            std::string::npos);
  EXPECT_NE(
      lines[count + 2].find("event=refused-summary peer=192.0.2.9 reason=proxy-header count=1 "),
      std::string::npos);
}

// Refusals from more sources than the table holds: the sources beyond it
// have no line at once and one count together, while those in it are still
// counted apart; once they are quiet, the table has room for new ones.
TEST_F(TransferLogTest, RefusalsFromManySourcesFoldIntoABoundedTable) {
  Now = {1797408001, 0, 0};
  const size_t sources = TTransferLog::kMaxRefusalSources + 500;
  const auto address = [](size_t AAt) {
    return Format("10.%u.%u.%u", unsigned(AAt >> 16 & 255), unsigned(AAt >> 8 & 255),
                  unsigned(AAt & 255));
  };
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < sources; ++i)
      Log.RefusedAtAccept(address(i), 40000, TAcceptRefusal::Limit);
  ASSERT_EQ(Lines().size(), TTransferLog::kMaxRefusalSources) << "one line at once each";
  Now.UnixSec += 60;
  Log.WriteSummaries(false);
  const auto summaries = LinesWith(" event=refused-summary ");
  ASSERT_EQ(summaries.size(), TTransferLog::kMaxRefusalSources + 1);
  EXPECT_EQ(LinesWith(" count=2 since=").size(), TTransferLog::kMaxRefusalSources);
  EXPECT_EQ(LinesWith(" event=refused-summary peer=other reason=limit count=1500 "
                      "since=2026-12-16T08:00:01.000+00:00"),
            std::vector<std::string>{"2026-12-16T08:01:01.000+00:00 event=refused-summary "
                                     "peer=other reason=limit count=1500 "
                                     "since=2026-12-16T08:00:01.000+00:00"});
  EXPECT_EQ(TTransferLog::kMaxRefusalSources + SummedRefusals(), sources * 3);
  // A quiet minute: the table is empty again, and a source that was folded
  // away has its own line at once.
  Now.UnixSec += 60;
  Log.WriteSummaries(false);
  const size_t before = Lines().size();
  Log.RefusedAtAccept(address(sources - 1), 40001, TAcceptRefusal::Limit);
  ASSERT_EQ(Lines().size(), before + 1);
  EXPECT_NE(Lines().back().find(" peer=" + address(sources - 1) + " port=40001 event=closed "),
            std::string::npos)
      << Lines().back();
}

TEST_F(TransferLogTest, NoCapWhenTheSettingIsZero) {
  Log.SetMaxFileBytes(0);
  for (int i = 0; i < 100; ++i) Log.Closed(Peer, "", "client");
  EXPECT_EQ(Lines().size(), 100u);
}

TEST_F(TransferLogTest, LinesReachTheSystemLogQueueWithoutTheirTime) {
  std::vector<std::string> told;
  {
    TSystemLog queue([&](const std::string& AText, bool, int) {
      told.push_back(AText);
      return TEventLogResult::Written;
    });
    Log.SetSystemLog(&queue);
    Log.Closed(Peer, "john", "client");
    Log.ClosedWithoutLogin("client");
    Log.WriteSummaries(true);
    queue.Stop(TSystemLog::kStopWaitMs);
    Log.SetSystemLog(nullptr);
  }
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], "sess=0000002a peer=2001:db8:85a3::8a2e:370:7334 port=50122 event=closed "
                     "account=\"john\" reason=client");
  EXPECT_EQ(told[1].rfind("event=unauthenticated-closed count=1 client=1 since=", 0), 0u)
      << told[1];
}

}  // namespace
}  // namespace moxf
