// Deliveries from the real program that must not lose or invent data: a
// file still being written is neither sent cut nor deleted, FIFOs and
// devices neither hang nor flood a connection, "command.upd" loses the
// lines that can never be delivered, and frames of one direction sent
// during a transfer of the other break neither.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "BackOfficeWriter.h"
#include "RawClient.h"
#include "TestUtil.h"
#include "platform/FileSystem.h"

namespace moxf::test {
namespace {

class DeliveryGuardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.AddAccount("john");
    MakeDirs(Outside());
    ASSERT_TRUE(Server.Start()) << Server.StdErr();
  }
  std::string Home() const { return Server.Home("john"); }
  std::string Outside() const { return Server.Dir() + "outside/"; }

  // A delivery on a new connection as a careful client takes it: every
  // announced name is recorded, and the delivery stops at the first file
  // not in AExpected (so an endless file cannot keep the test busy). True
  // when it ended with TransferEnd; AWhy says what went wrong otherwise.
  bool Deliver(std::vector<TDelivered>& AFiles, std::string& AWhy,
               const std::vector<std::string>& AExpected) {
    TRawClient conn;
    if (!conn.Connect(Server.Port()) || !conn.LoginJohn('U')) {
      AWhy = "no login";
      return false;
    }
    TRawClient::TChecks checks;
    checks.OnAnnounce = [&AExpected](const TDelivered& AFile, std::string& AStop) {
      if (std::find(AExpected.begin(), AExpected.end(), AFile.Name) != AExpected.end())
        return true;
      AStop = "announced '" + AFile.Name + "'";
      return false;
    };
    return conn.ReceiveOutbox(512, AFiles, AWhy, 1, checks) && conn.Quiet();
  }

  // A fresh client logs in and gets its (empty) delivery at once, and the
  // server stops when asked.
  void ExpectResponsiveAndStops() {
    TRawClient fresh;
    ASSERT_TRUE(fresh.Connect(Server.Port()));
    ASSERT_TRUE(fresh.LoginJohn('O'));  // upload only: no delivery to wait for
    fresh.Send(kOutboxRequest);
    EXPECT_EQ(fresh.Next().Cmd, kTransferEnd);
    fresh.Close();
    EXPECT_EQ(Server.Stop(), 0) << "the server did not stop";
  }

  TServerProcess Server;
};

std::vector<std::string> Names(const std::vector<TDelivered>& AFiles) {
  std::vector<std::string> names;
  for (const auto& f : AFiles) names.push_back(f.Name);
  return names;
}

struct TWriterCase {
  const char* Label;
  bool Named;
  size_t First;  // bytes written before the first request
  friend void PrintTo(const TWriterCase& AC, std::ostream* AOut) { *AOut << AC.Label; }
};

class DeliveryGuardWriterE2E : public DeliveryGuardE2E,
                               public ::testing::WithParamInterface<TWriterCase> {};

// A file some process keeps appending to is left for a later request, in
// home or named in "command.upd", however much it holds so far; once the
// writer has closed it, it goes whole and only then is it deleted.
TEST_P(DeliveryGuardWriterE2E, FileBeingWrittenIsNeitherSentCutNorDeleted) {
  const TWriterCase& c = GetParam();
  const size_t kTotal = 1024 * 1024, kStep = 160 * 1024;
  const std::string path = (c.Named ? Outside() : Home()) + "growing.bin";
  const std::string line = "\"" + path + "\",1\r\n";
  const std::string data = RandomBytes(kTotal, 21);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  if (c.Named) WriteFile(Home() + "command.upd", line);
  size_t written = 0;
  auto append = [&](size_t AUpTo) {
    AUpTo = std::min(AUpTo, kTotal);
    ASSERT_EQ(::write(fd, data.data() + written, AUpTo - written),
              static_cast<ssize_t>(AUpTo - written));
    written = AUpTo;
  };
  append(c.First);
  // Each request finds the file open for writing and a little longer.
  while (written < kTotal) {
    SCOPED_TRACE(written);
    std::vector<TDelivered> got;
    std::string why;
    ASSERT_TRUE(Deliver(got, why, {})) << why;
    EXPECT_EQ(ReadFile(path).size(), written) << "the file was touched";
    if (c.Named) {
      EXPECT_EQ(ReadFile(Home() + "command.upd"), line);
    }
    append(written + kStep);
  }
  ::close(fd);
  std::vector<TDelivered> got;
  std::string why;
  ASSERT_TRUE(Deliver(got, why, {"growing.bin"})) << why;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Announced, static_cast<int32_t>(kTotal));
  EXPECT_TRUE(got[0].Data == data) << got[0].Data.size() << " bytes";
  EXPECT_TRUE(ListNames(Home()).empty());
  EXPECT_EQ(PathExists(path), c.Named);
  ASSERT_EQ(Server.Stop(), 0);
  EXPECT_NE(Server.LogText().find("growing.bin' is being written - left for the next request"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Writers, DeliveryGuardWriterE2E,
                         ::testing::Values(TWriterCase{"InHome", false, 384 * 1024},
                                           TWriterCase{"Named", true, 384 * 1024},
                                           TWriterCase{"InHomeNothingYet", false, 0}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Label); });

enum class TSpecialWhat { FifoInHome, FifoNamed, DevZeroNamed, CommandFileLinksToDevZero };

struct TSpecialCase {
  const char* Label;
  TSpecialWhat What;
  std::vector<std::string> Left;  // in home afterwards
  friend void PrintTo(const TSpecialCase& AC, std::ostream* AOut) { *AOut << AC.Label; }
};

class DeliveryGuardSpecialE2E : public DeliveryGuardE2E,
                                public ::testing::WithParamInterface<TSpecialCase> {};

// A FIFO (in home or named) or a device (named, or the command file a link
// to one) never holds a connection up and never floods it: the regular file
// beside it goes, the delivery ends at once, the server serves a fresh client
// and stops when asked.
TEST_P(DeliveryGuardSpecialE2E, NeitherHangsNorFloods) {
  const TSpecialCase& c = GetParam();
  WriteFile(Home() + "a.txt", "regular");
  switch (c.What) {
    case TSpecialWhat::FifoInHome:
      ASSERT_EQ(::mkfifo((Home() + "pipe").c_str(), 0600), 0);
      break;
    case TSpecialWhat::FifoNamed:
      ASSERT_EQ(::mkfifo((Outside() + "pipe").c_str(), 0600), 0);
      WriteFile(Home() + "command.upd", Outside() + "pipe\r\n");
      break;
    case TSpecialWhat::DevZeroNamed:
      WriteFile(Home() + "command.upd", "/dev/zero\r\n");
      break;
    case TSpecialWhat::CommandFileLinksToDevZero:
      ASSERT_EQ(::symlink("/dev/zero", (Home() + "command.upd").c_str()), 0);
      break;
  }
  std::vector<TDelivered> got;
  std::string why;
  EXPECT_TRUE(Deliver(got, why, {"a.txt"})) << why;
  EXPECT_EQ(Names(got), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(ListNames(Home()), c.Left);
  ExpectResponsiveAndStops();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DeliveryGuardSpecialE2E,
    ::testing::Values(TSpecialCase{"FifoInHome", TSpecialWhat::FifoInHome, {"pipe"}},
                      TSpecialCase{"FifoNamed", TSpecialWhat::FifoNamed, {}},
                      TSpecialCase{"DevZeroNamed", TSpecialWhat::DevZeroNamed, {}},
                      TSpecialCase{"CommandFileLinksToDevZero",
                                   TSpecialWhat::CommandFileLinksToDevZero,
                                   {"command.upd"}}),
    [](const auto& AInfo) { return std::string(AInfo.param.Label); });

// Lines naming a file that does not exist or a directory are dropped, so
// the command file goes after the delivery, whether or not anything was sent.
TEST_F(DeliveryGuardE2E, CommandFileNamingMissingFileAndDirectoryIsDeleted) {
  struct TCase {
    const char* Label;
    bool HomeFile, NamedFile;
    std::vector<std::string> Delivered;
  };
  for (const TCase& c :
       {TCase{"NothingElse", false, false, {}}, TCase{"WithAHomeFile", true, false, {"a.txt"}},
        TCase{"WithANamedFile", false, true, {"x.txt"}}}) {
    SCOPED_TRACE(c.Label);
    std::string lines = Outside() + "missing.txt\r\n" + Outside() + "\r\n";
    if (c.HomeFile) WriteFile(Home() + "a.txt", "a");
    if (c.NamedFile) {
      WriteFile(Outside() + "x.txt", "x");
      lines += Outside() + "x.txt\r\n";
    }
    WriteFile(Home() + "command.upd", lines);
    std::vector<TDelivered> got;
    std::string why;
    ASSERT_TRUE(Deliver(got, why, c.Delivered)) << why;
    EXPECT_EQ(Names(got), c.Delivered);
    EXPECT_TRUE(ListNames(Home()).empty()) << "the command file stayed";
    // A second request finds nothing left to do.
    got.clear();
    ASSERT_TRUE(Deliver(got, why, {})) << why;
  }
}

// Delivery frames ('Z', 'C') in the middle of an upload are not answered and
// leave the upload whole; the home file waiting for delivery is not touched.
TEST_F(DeliveryGuardE2E, DeliveryFramesDuringAnUploadBreakNeither) {
  const std::string home = RandomBytes(5000, 22);
  WriteFile(Home() + "waiting.bin", home);
  struct TCase {
    const char* Label;
    std::string Frames;
  };
  const std::vector<TCase> cases = {
      {"DataAck", EncodeFrame(kDataAck, std::string(1, '\0'))},
      {"DataAckAndConfirm",
       EncodeFrame(kDataAck, std::string(1, '\x01')) + EncodeFrame(kFileConfirm, Int32Bytes(512))},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.Label);
    const std::string name = "up" + std::to_string(i) + ".bin";
    const std::string data = RandomBytes(3 * 512 + 77, 23 + static_cast<unsigned>(i));
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(Server.Port()));
    ASSERT_TRUE(conn.LoginJohn('U'));
    ASSERT_TRUE(conn.StartUpload(name, static_cast<int32_t>(data.size())));
    for (int b = 0; b < 4; ++b) {
      conn.SendBytes(c.Frames);
      EXPECT_TRUE(conn.Quiet()) << "answered a delivery frame during the upload";
      TFrame f =
          conn.SendBlock(static_cast<uint8_t>(b), data.substr(static_cast<size_t>(b) * 512, 512));
      if (b < 3) {
        ASSERT_EQ(f.Cmd, kBlockAck) << "block " << b;
        continue;
      }
      ASSERT_EQ(f.Cmd, kUploadDone);
      EXPECT_EQ(f.Payload, Int32Bytes(static_cast<int32_t>(data.size())));
      EXPECT_EQ(conn.Next().Cmd, kReady);
    }
    conn.SendBytes(c.Frames);
    EXPECT_TRUE(conn.Quiet());
    std::vector<std::string> stored;
    for (const auto& n : ListNames(Server.RecvDir())) {
      if (n.ends_with("_john_" + name)) stored.push_back(n);
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(ReadFile(Server.RecvDir() + stored[0]) == data);
    EXPECT_EQ(ReadFile(Home() + "waiting.bin"), home);
  }
}

// An upload begun in the middle of a delivery ends that delivery: the
// acknowledgements and confirmations that follow neither send nor delete
// anything, the upload is stored whole, and the half-sent home file stays
// until a later delivery sends it whole.
TEST_F(DeliveryGuardE2E, UploadDuringADeliveryBreaksNeither) {
  const std::string big = RandomBytes(20 * 512 + 9, 24);
  const std::string data = RandomBytes(2 * 512 + 5, 25);
  WriteFile(Home() + "big.bin", big);
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(Server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  conn.Send(kOutboxRequest);
  ASSERT_EQ(conn.Next().Cmd, kFileAnnounce);
  for (int b = 0; b < 8; ++b) ASSERT_EQ(conn.Next().Cmd, kDataBlock) << "block " << b;
  ASSERT_TRUE(conn.Quiet());

  ASSERT_TRUE(conn.StartUpload("mid.bin", static_cast<int32_t>(data.size())));
  for (int b = 0; b < 3; ++b) {
    conn.Send(kDataAck, std::string(1, static_cast<char>(7 + b)));
    conn.Send(kFileConfirm, Int32Bytes(static_cast<int32_t>(big.size())));
    EXPECT_TRUE(conn.Quiet());
    TFrame f =
        conn.SendBlock(static_cast<uint8_t>(b), data.substr(static_cast<size_t>(b) * 512, 512));
    ASSERT_EQ(f.Cmd, b < 2 ? kBlockAck : kUploadDone) << "block " << b;
  }
  EXPECT_EQ(conn.Next().Cmd, kReady);
  conn.Send(kDataAck, std::string(1, '\x0F'));
  conn.Send(kFileConfirm, Int32Bytes(static_cast<int32_t>(big.size())));
  EXPECT_TRUE(conn.Quiet()) << "the delivery went on";
  EXPECT_EQ(ReadFile(Home() + "big.bin"), big) << "a home file not delivered whole was deleted";
  conn.Close();

  std::vector<std::string> stored;
  for (const auto& n : ListNames(Server.RecvDir())) {
    if (n.ends_with("_john_mid.bin")) stored.push_back(n);
  }
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(ReadFile(Server.RecvDir() + stored[0]) == data);

  std::vector<TDelivered> got;
  std::string why;
  ASSERT_TRUE(Deliver(got, why, {"big.bin"})) << why;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Data == big);
  EXPECT_TRUE(ListNames(Home()).empty());
}

// What a client that takes a file block by block saw of it.
struct TTaken {
  size_t Blocks = 0;
  bool Ended = false;   // the short block came: the client would take it as whole
  bool Closed = false;  // the server closed the connection
};

// Takes the announced file on AConn, acknowledging every full block; once
// AAfter blocks arrived, AChange runs once. Stops at the short block, at
// the close, or after AStopAfter blocks (0: never).
TTaken TakeBlocks(TRawClient& AConn, size_t AAfter, const std::function<void()>& AChange,
                  size_t AStopAfter = 0) {
  TTaken t;
  bool changed = false, stopped = false;
  TRawClient::TChecks checks;
  checks.OnBlock = [&](const TDelivered& AFile) {
    t.Blocks = AFile.BlockLens.size();
    if (AFile.BlockLens.back() < 512) return true;  // the short block ends the file
    if (t.Blocks >= AAfter && !changed && AChange) {
      AChange();
      changed = true;
    }
    stopped = AStopAfter > 0 && t.Blocks >= AStopAfter;
    return !stopped;
  };
  TDelivered file;
  std::string why;
  t.Ended = AConn.ReceiveFile(512, file, why, 1, checks);
  t.Closed = !t.Ended && !stopped && AConn.LastError == TClientError::Broken;
  return t;
}

// A back office rewrites or cuts a 2 MiB file in place after block 40 of
// its delivery: the handheld never gets it as complete (the connection ends
// before the last block), the file stays, and the next delivery brings the
// file as it is then, whole.
TEST_F(DeliveryGuardE2E, FileChangedWhileDeliveredNeverArrivesAsComplete) {
  const std::string old = RandomBytes(size_t{2} << 20, 1), fresh = RandomBytes(size_t{2} << 20, 2);
  struct TCase {
    const char* Label;
    std::function<void(TBackOfficeWriter&)> Change;
    std::string After;
  };
  const std::vector<TCase> cases = {
      {"truncated and rewritten", [&](TBackOfficeWriter& W) { W.Rewrite(fresh); }, fresh},
      {"truncated to 512 KiB", [](TBackOfficeWriter& W) { W.TruncateTo(512 << 10); },
       old.substr(0, 512 << 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string path = Home() + "report.bin";
    WriteFile(path, old);
    // Written a minute ago, as a back-office file waiting for its handheld.
    const auto before = std::filesystem::last_write_time(path) - std::chrono::minutes(1);
    std::filesystem::last_write_time(path, before);
    TBackOfficeWriter writer(path);
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(Server.Port()));
    ASSERT_TRUE(conn.LoginJohn('U'));
    conn.Send(kOutboxRequest);
    TFrame announce = conn.Next();
    ASSERT_EQ(announce.Cmd, kFileAnnounce);
    EXPECT_EQ(GetInt32(announce.Payload, 0), static_cast<int32_t>(old.size()));
    const TTaken taken = TakeBlocks(conn, 40, [&] { c.Change(writer); });
    EXPECT_FALSE(taken.Ended) << "arrived as whole after " << taken.Blocks << " blocks";
    EXPECT_TRUE(taken.Closed);
    EXPECT_TRUE(ReadFile(path) == c.After);

    std::vector<TDelivered> files;
    std::string why;
    ASSERT_TRUE(Deliver(files, why, {"report.bin"})) << why;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].Data == c.After) << files[0].Data.size() << " bytes";
    EXPECT_TRUE(ListNames(Home()).empty());
  }
  EXPECT_NE(Server.TransferLogText().find("reason=\"changed while it was sent\""), std::string::npos);
}

// A handheld whose link dropped without a FIN or RST (its old connection
// simply falls silent in the middle of a delivery) logs in again: its new
// request closes the old connection and gets the whole outbox, rather than
// an empty delivery until the idle sweep.
TEST_F(DeliveryGuardE2E, NewerLoginTakesOverAfterADroppedLink) {
  const std::string data = RandomBytes(300 * 1024, 3);
  WriteFile(Home() + "a.bin", data);
  TRawClient old;
  ASSERT_TRUE(old.Connect(Server.Port()));
  ASSERT_TRUE(old.LoginJohn('U'));
  old.Send(kOutboxRequest);
  ASSERT_EQ(old.Next().Cmd, kFileAnnounce);
  const TTaken taken = TakeBlocks(old, 0, nullptr, 20);  // then silence
  ASSERT_EQ(taken.Blocks, 20u);

  TRawClient fresh;
  ASSERT_TRUE(fresh.Connect(Server.Port()));
  ASSERT_TRUE(fresh.LoginJohn('U'));
  std::vector<TDelivered> files;
  std::string why;
  ASSERT_TRUE(fresh.ReceiveOutbox(512, files, why)) << why;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].Data == data);
  EXPECT_TRUE(old.ClosedWithin(kRecvTimeoutMs));
  EXPECT_TRUE(ListNames(Home()).empty());
  EXPECT_NE(Server.TransferLogText().find("reason=takeover"), std::string::npos);
}

// Another instance holds the account's outbox lock for a second: the
// request waits for it instead of answering with an empty delivery.
TEST_F(DeliveryGuardE2E, RequestWaitsAFewSecondsForALockHeldElsewhere) {
  WriteFile(Home() + "a.bin", "a");
  MakeDirs(Server.Dir() + "Locks/");
  TFileSystem& fs = DefaultFileSystem();
  auto lock = std::make_unique<TFileHandle>(fs, OpenLocked(fs, Server.Dir() + "Locks/john.lock"));
  ASSERT_TRUE(lock->IsOpen());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    lock.reset();
  });
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(Server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  std::vector<TDelivered> files;
  std::string why;
  const bool ok = conn.ReceiveOutbox(512, files, why);
  release.join();
  ASSERT_TRUE(ok) << why;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Data, "a");
}

// A delivery whose client falls silent ends after DeliveryTimeoutSeconds:
// its connection is closed and the outbox lock is free for every instance.
TEST(DeliveryTimeoutE2E, SilentDeliveryEndsAndFreesTheLock) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\nDebugLog=1\r\nDeliveryTimeoutSeconds=1\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  WriteFile(server.Home("john") + "a.bin", RandomBytes(100 * 1024, 4));
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  conn.Send(kOutboxRequest);
  ASSERT_EQ(conn.Next().Cmd, kFileAnnounce);
  TFileSystem& fs = DefaultFileSystem();
  {
    TFileHandle lock(fs, OpenLocked(fs, server.Dir() + "Locks/john.lock"));
    EXPECT_FALSE(lock.IsOpen()) << "the delivery holds no lock";
  }
  EXPECT_TRUE(conn.ClosedWithin(4000));
  TFileHandle lock(fs, OpenLocked(fs, server.Dir() + "Locks/john.lock"));
  EXPECT_TRUE(lock.IsOpen());
  EXPECT_TRUE(PathExists(server.Home("john") + "a.bin"));
  EXPECT_NE(server.TransferLogText().find("reason=\"no answer from the client\""),
            std::string::npos);
}

}  // namespace
}  // namespace moxf::test
