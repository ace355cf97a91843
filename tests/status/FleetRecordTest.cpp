// The fleet record: what its events make of an account, what its files keep
// across a crash and a fold, how instances merge, what it refuses to
// record, and the outbox scan of the views.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestUtil.h"
#include "fleet/FleetRecord.h"
#include "fleet/FleetView.h"

namespace moxf::test {
namespace {

constexpr int64_t kNoon = 1797595200;  // an hour's start, 2026-12-18 12:00 UTC

TAccountEvent Event(TAccountEventKind AKind, const std::string& AAccount, int64_t AAt,
                    const std::string& ASession = "s1", int64_t ABytes = 0,
                    const std::string& AName = {}) {
  TAccountEvent e;
  e.Kind = AKind;
  e.UnixSec = AAt;
  e.Account = AAccount;
  e.Session = ASession;
  e.Address = "192.0.2.7";
  e.Letter = 'D';
  e.Name = AName;
  e.Bytes = ABytes;
  return e;
}

using K = TAccountEventKind;

// The record in a temporary data directory whose UsersDir holds the
// accounts the test names.
class FleetRecordTest : public ::testing::Test {
 protected:
  FleetRecordTest() {
    for (const char* a : {"alpha", "beta", "with space%-"}) MakeDirs(Dir / ("MoxUsers/" + std::string(a)));
  }
  TFleetRecordOptions Options() {
    TFleetRecordOptions o;
    o.Dir = Dir.Path();
    o.Instance = "host-2066";
    o.UsersDir = Dir / "MoxUsers/";
    o.FlushMs = 20;
    o.Failure = [this](const std::string& AText) { Failures.push_back(AText); };
    return o;
  }
  TFleetState Load(const std::string& ABase) {
    TFleetState state;
    uint64_t gen;
    std::string why;
    EXPECT_TRUE(LoadFleetFiles(DefaultFileSystem(), ABase, state, gen, why)) << why;
    return state;
  }

  ScopedTempDir Dir;
  std::vector<std::string> Failures;
};

TEST_F(FleetRecordTest, EventsMakeTheLastOfEachKindAndTheCountsOfTheirWindows) {
  TFleetState s;
  // Two files of one delivery add up; a later delivery starts afresh.
  s.Apply(Event(K::LoginAccepted, "alpha", kNoon - 100 * 86400));  // past the 90 days
  s.Apply(Event(K::LoginRefused, "alpha", kNoon - 25 * 3600));     // past the 24 hours
  s.Apply(Event(K::LoginAccepted, "alpha", kNoon));
  s.Apply(Event(K::Delivered, "alpha", kNoon + 1, "s1", 100));
  s.Apply(Event(K::Delivered, "alpha", kNoon + 2, "s1", 50));
  s.Apply(Event(K::LoginRefused, "alpha", kNoon + 3, "s2"));
  s.Apply(Event(K::UploadStored, "alpha", kNoon + 4, "s3", 7, "01_alpha_x"));
  s.Apply(Event(K::UploadFailed, "alpha", kNoon + 5, "s3"));
  s.Apply(Event(K::DeliveryFailed, "alpha", kNoon + 6, "s3"));
  // An event that arrives late does not replace a newer "last".
  s.Apply(Event(K::UploadStored, "alpha", kNoon - 60, "s0", 9, "00_alpha_old"));

  const TFleetView v = MakeFleetView(s, {}, kNoon + 60, 0);
  ASSERT_EQ(v.Rows.size(), 1u);
  const TFleetRow& r = v.Rows[0];
  EXPECT_EQ(r.Record.LoginAt, kNoon);
  EXPECT_EQ(r.Record.LoginAddress, "192.0.2.7");
  EXPECT_EQ(r.Record.DeliveryFiles, 2);
  EXPECT_EQ(r.Record.DeliveryBytes, 150);
  EXPECT_EQ(r.Record.UploadName, "01_alpha_x");
  EXPECT_EQ(r.Record.UploadBytes, 7);
  EXPECT_EQ(r.Refused24, 1);
  EXPECT_EQ(r.Failed24, 2);
  ASSERT_EQ(r.Record.Days.size(), 2u);  // yesterday's refusal and today; 100 days ago is gone
  EXPECT_EQ(r.Record.Days[1].Logins, 1);
  EXPECT_EQ(r.Record.Days[1].Uploads, 2);
  EXPECT_EQ(r.Record.Days[1].Deliveries, 2);

  s.Apply(Event(K::Delivered, "alpha", kNoon + 600, "s9", 5));
  EXPECT_EQ(s.Accounts()["alpha"].DeliveryFiles, 1);
  EXPECT_EQ(s.Accounts()["alpha"].DeliveryBytes, 5);
}

TEST_F(FleetRecordTest, InstancesMergeTheLatestOfEachAndTheSumOfTheCounts) {
  TFleetState a, b;
  a.Apply(Event(K::LoginAccepted, "alpha", kNoon));
  a.Apply(Event(K::UploadStored, "alpha", kNoon + 10, "s1", 3, "late"));
  b.Apply(Event(K::LoginAccepted, "alpha", kNoon + 5));
  b.Apply(Event(K::UploadStored, "alpha", kNoon + 6, "s2", 4, "early"));
  b.Apply(Event(K::LoginAccepted, "beta", kNoon + 7));
  a.Merge(b);
  const TAccountRecord& r = a.Accounts()["alpha"];
  EXPECT_EQ(r.LoginAt, kNoon + 5);
  EXPECT_EQ(r.UploadName, "late");
  ASSERT_EQ(r.Days.size(), 1u);
  EXPECT_EQ(r.Days[0].Logins, 2);
  EXPECT_EQ(r.Days[0].Uploads, 2);
  EXPECT_EQ(a.Accounts().count("beta"), 1u);
  ASSERT_EQ(a.Syncs().size(), 1u);
  EXPECT_EQ(a.Syncs()[0].second, 3u);
}

// What a crash leaves: the snapshot and the journal as they are between two
// flushes, with the last append cut part way. Every whole line counts once,
// the cut one not at all; and a journal the fold has already taken in (a
// crash between the snapshot and the new journal) is not counted twice.
TEST_F(FleetRecordTest, ACrashKeepsEveryWholeLineOnceAndDropsACutOne) {
  {
    TFleetRecord record(DefaultFileSystem(), Options());
    std::string why;
    ASSERT_TRUE(record.Start(why)) << why;
    record.Post(Event(K::LoginAccepted, "alpha", kNoon));
    record.Post(Event(K::UploadStored, "with space%-", kNoon + 1, "s1", 5, "01 odd%name-"));
    record.FlushNow();
    record.Post(Event(K::LoginAccepted, "beta", kNoon + 2));
    record.FlushNow();
    // The files as a crash now would leave them.
    MakeDirs(Dir / "crash");
    for (const std::string ext : {".rec", ".journal"})
      WriteFile(Dir / ("crash/fleet-host-2066" + ext), ReadFile(Dir / ("fleet-host-2066" + ext)));
  }
  const std::string cut = JournalLine(Event(K::LoginAccepted, "alpha", kNoon + 3));
  WriteFile(Dir / "crash/fleet-host-2066.journal",
            ReadFile(Dir / "crash/fleet-host-2066.journal") + cut.substr(0, cut.size() / 2));
  TFleetState s = Load(Dir / "crash/fleet-host-2066");
  EXPECT_EQ(s.Accounts()["alpha"].LoginAt, kNoon);
  EXPECT_EQ(s.Accounts()["beta"].LoginAt, kNoon + 2);
  EXPECT_EQ(s.Accounts()["with space%-"].UploadName, "01 odd%name-");
  EXPECT_EQ(s.Accounts()["alpha"].Days[0].Logins, 1);

  // The stop folded everything into the snapshot; the old journal beside
  // it (of the generation before) must be left out.
  const std::string journal = ReadFile(Dir / "crash/fleet-host-2066.journal");
  WriteFile(Dir / "fleet-host-2066.journal", journal);
  TFleetState folded = Load(Dir / "fleet-host-2066");
  EXPECT_EQ(folded.Accounts()["alpha"].Days[0].Logins, 1);
  EXPECT_EQ(folded.Accounts()["beta"].Days[0].Logins, 1);

  // A restart goes on from what was kept.
  TFleetRecord again(DefaultFileSystem(), Options());
  std::string why;
  ASSERT_TRUE(again.Start(why)) << why;
  again.Post(Event(K::LoginAccepted, "alpha", kNoon + 100));
  again.FlushNow();
  const TFleetState now = again.Copy();
  EXPECT_EQ(now.Accounts().at("alpha").Days[0].Logins, 2);
  EXPECT_EQ(now.Accounts().at("beta").LoginAt, kNoon + 2);
  EXPECT_TRUE(Failures.empty());
}

TEST_F(FleetRecordTest, NamesWithoutAHomeDirectoryAreNeverRecorded) {
  TFleetRecord record(DefaultFileSystem(), Options());
  std::string why;
  ASSERT_TRUE(record.Start(why)) << why;
  // A guesser's names, and names that would leave the users directory.
  for (const char* name : {"nosuch", "..", ".", "alpha/../beta", "", "../MoxUsers/alpha"})
    record.Post(Event(K::LoginRefused, name, kNoon));
  record.Post(Event(K::LoginRefused, "alpha", kNoon));
  record.FlushNow();
  const TFleetState s = record.Copy();
  ASSERT_EQ(s.Accounts().size(), 1u);
  EXPECT_EQ(s.Accounts().count("alpha"), 1u);
}

TEST_F(FleetRecordTest, AFullQueueDropsAndCountsWithoutWaiting) {
  TFleetRecordOptions o = Options();
  o.QueueCapacity = 2;
  o.FlushMs = 60000;  // nothing is taken meanwhile
  TFleetRecord record(DefaultFileSystem(), o);
  std::string why;
  ASSERT_TRUE(record.Start(why)) << why;
  for (int i = 0; i < 5; ++i) record.Post(Event(K::LoginAccepted, "alpha", kNoon + i));
  EXPECT_EQ(record.Dropped(), 3u);
  record.FlushNow();
  EXPECT_EQ(record.Copy().Accounts().at("alpha").Days[0].Logins, 2);
}

TEST_F(FleetRecordTest, AFailedAppendIsToldOnceAndTheNextFoldKeepsTheEvents) {
  TFaultFileSystem fs;
  TFleetRecord record(fs, Options());
  std::string why;
  ASSERT_TRUE(record.Start(why)) << why;
  fs.FailAt(TFaultFileSystem::kSync, 1);  // the journal's flush
  record.Post(Event(K::LoginAccepted, "alpha", kNoon));
  record.FlushNow();
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_NE(Failures[0].find("fleet-host-2066.journal"), std::string::npos) << Failures[0];
  // The fold that followed holds the event.
  EXPECT_EQ(Load(Dir / "fleet-host-2066").Accounts()["alpha"].LoginAt, kNoon);
}

TEST_F(FleetRecordTest, TheScanCountsHomeFilesAndCommandLinesWithoutTheServersOwnFiles) {
  const std::string home = Dir / "MoxUsers/alpha/";
  WriteFile(home + "a.txt", "12345");
  WriteFile(home + "b.txt", "123");
  WriteFile(home + ".moxfserv-rewrite.tmp", "xx");
  MakeDirs(home + "sub");
  WriteFile(Dir / "elsewhere.csv", "1234567");
  WriteFile(home + "command.upd", "\"" + Dir / "elsewhere.csv" + "\",x\r\n" + Dir / "missing" +
                                      "\r\n\r\n" + home + "a.txt\r\n");
  // An old file decides the oldest.
  std::filesystem::last_write_time(home + "b.txt",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(50));
  const auto scan = ScanOutboxes(DefaultFileSystem(), Dir / "MoxUsers/");
  ASSERT_EQ(scan.size(), 3u);
  const TWaiting& w = scan.at("alpha");
  EXPECT_TRUE(w.Home);
  EXPECT_EQ(w.Files, 2);
  EXPECT_EQ(w.Bytes, 8);
  EXPECT_EQ(w.Lines, 3);
  EXPECT_EQ(w.LineBytes, 7);  // a home file a line names is counted with the home files
  TDirEntry b;
  ASSERT_TRUE(DefaultFileSystem().Stat(home + "b.txt", b));
  EXPECT_EQ(w.Oldest(), b.ModifiedNs / 1000000000);
  EXPECT_EQ(scan.at("beta").TotalFiles(), 0);
  // One account alone, and a name that would leave the directory.
  EXPECT_EQ(ScanOutboxes(DefaultFileSystem(), Dir / "MoxUsers/", "beta").size(), 1u);
  EXPECT_TRUE(ScanOutboxes(DefaultFileSystem(), Dir / "MoxUsers/", "..").empty());
}

TEST_F(FleetRecordTest, TheViewPutsTheLongestUnseenFirstAndNeverSeenBeforeAll) {
  TFleetState s;
  s.Apply(Event(K::LoginAccepted, "alpha", kNoon));
  s.Apply(Event(K::LoginAccepted, "beta", kNoon - 3600));
  std::map<std::string, TWaiting> waiting;
  waiting["gamma"].Home = true;
  waiting["alpha"].Home = true;
  const TFleetView v = MakeFleetView(s, waiting, kNoon + 60, 0);
  std::vector<std::string> order;
  for (const auto& r : v.Rows) order.push_back(r.Account);
  EXPECT_EQ(order, (std::vector<std::string>{"gamma", "beta", "alpha"}));
}

}  // namespace
}  // namespace moxf::test
