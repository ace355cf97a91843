// The client registry: connect and disconnect, the idle sweep with a clock
// the test sets, the shutdown sweep, and peer addresses in log lines.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange/OutboxLock.h"
#include "protocol/ProtocolFixture.h"

// Among the test helpers, whose names the cases use as they are.
namespace moxf::test {
namespace {

// A connection whose disconnect fails.
class TBadDisconnectContext : public TFakeContext {
 public:
  using TFakeContext::TFakeContext;
  void Disconnect() override {
    DisconnectCalled = true;
    throw std::runtime_error("socket gone");
  }
};

// A connection that cannot even say whether it is connected.
class TBadConnectedContext : public TFakeContext {
 public:
  using TFakeContext::TFakeContext;
  bool Connected() override { throw std::runtime_error("socket gone"); }
};

class RegistryTest : public test::ProtocolPathFixture {
 protected:
  // The registry entry of a connection.
  TRegistered* Entry(const std::shared_ptr<TFakeContext>& AContext) {
    return AContext->Registered;
  }
};
// Every test runs with the disk work inline and on the server's default pool.
INSTANTIATE_TEST_SUITE_P(Disk, RegistryTest, test::kDiskThreadCounts, test::DiskThreadsName);

TEST_P(RegistryTest, ConnectRegistersInOrderAndPrompts) {
  auto a = Connect("10.0.0.1");
  FClock += 5 * kOneSecond;
  auto b = Connect("10.0.0.2");
  ASSERT_EQ(Registered(), (std::vector<PClientInfo>{&Record(a), &Record(b)}));
  ASSERT_NE(Entry(b), nullptr);
  EXPECT_EQ(Entry(b)->Context.get(), b.get());
  TClientInfo& r = Record(b);
  EXPECT_EQ(r.PeerIP, "10.0.0.2");
  EXPECT_EQ(r.UserName, "");
  EXPECT_EQ(r.LastActive.load(), FClock);
  EXPECT_EQ(Record(a).LastActive.load(), FClock - 5 * kOneSecond);
  EXPECT_TRUE(r.AwaitingLogin());
  EXPECT_EQ(r.BlockSize, 0);
  EXPECT_FALSE(r.UploadOnly);
  EXPECT_TRUE(r.RxBuffer.empty());
  EXPECT_EQ(b->Out, std::string("O\0\0", 3));
  EXPECT_FALSE(b->DisconnectCalled);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            P("10.0.0.1") + "Connection", P("10.0.0.1") + "Sent 'O' plus 0 byte(s)",
                            P("10.0.0.2") + "Connection", P("10.0.0.2") + "Sent 'O' plus 0 byte(s)"}));
}

TEST_P(RegistryTest, PromptThatCannotBeWrittenKeepsTheRecord) {
  auto ctx = Connect("10.0.0.1");
  // The platform could not write the prompt at all.
  FServer.Connections().ServerWriteFailure(ctx, ctx->Out, 0);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{P("10.0.0.1") + "Connection",
                                                  P("10.0.0.1") + "Sent 'O' plus 0 byte(s)",
                                                  P("10.0.0.1") + "Exception writing - 'O'"}));
  // The platform ends the connection; the record waits for its disconnect handler.
  EXPECT_FALSE(ctx->DisconnectCalled);
  ASSERT_NE(ctx->Registered, nullptr);
  EXPECT_EQ(Registered(), std::vector<PClientInfo>{&Record(ctx)});
  FServer.Connections().ServerDisconnect(ctx);
  EXPECT_TRUE(Registered().empty());
}

TEST_P(RegistryTest, LogThatCannotBeWrittenDropsNoConnectionAndIsToldToTheSystemLog) {
  FFs.FailAt(test::TFaultFileSystem::kCreate, 1, EIO, true);
  FFs.FailAt(test::TFaultFileSystem::kOpenAppend, 1, EIO, true);
  AddAccount("john");
  auto ctx = Connect("10.0.0.1");
  EXPECT_FALSE(ctx->DisconnectCalled);
  EXPECT_EQ(test::SplitFrames(ctx->Out).size(), 1u) << "the prompt went out";
  Send(ctx, EncodeFrame('U', std::string("john@") + kPassword));
  EXPECT_EQ(Record(ctx).UserName, "john");
  FServer.Connections().ServerDisconnect(ctx);
  EXPECT_TRUE(Registered().empty());
  EXPECT_EQ(ctx.use_count(), 1);
  // Told once, at the first failure; the later ones wait for a minute to pass.
  const auto told = SystemLogLines();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("Message log failure: Cannot open file " + LogPath() +
                                  ": Input/output error (1 failed write-out(s)"))
      << told[0];
  EXPECT_GT(FServer.Log()->FailureCount(), 3);
  // Once the log works again, the lines held back reach it in order.
  FFs.Reset();
  FServer.Log()->Flush("");
  EXPECT_EQ(LinesSince(0), (std::vector<std::string>{
                               P("10.0.0.1") + "Connection",
                               P("10.0.0.1") + "Sent 'O' plus 0 byte(s)",
                               P("10.0.0.1") + "Got 19 bytes",
                               P("10.0.0.1") + "Got Cmd - 'U' and Size - 16",
                               P("10.0.0.1") + "Read 'U' plus 16 byte(s) - john",
                               P("10.0.0.1") + "Sent 'L' plus 0 byte(s)",
                               P("10.0.0.1") + "Disconnect from \"john\"",
                           }));
}

TEST_P(RegistryTest, InputWithoutASessionClosesTheConnection) {
  // A connection whose connect handler never registered it.
  auto ctx = std::make_shared<TFakeContext>("10.0.0.1");
  const std::string frame = EncodeFrame('U', std::string("john@") + kPassword);
  FServer.Connections().ServerExecute(ctx, frame.data(), frame.size());
  EXPECT_TRUE(ctx->DisconnectCalled);
  EXPECT_TRUE(ctx->Out.empty());
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(Registered().empty());
}

TEST_P(RegistryTest, DisconnectLogsRemovesAndFreesWithTheTransferFile) {
  AddAccount("john");
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "delivery");
    auto a = Connect("10.0.0.1");
    auto b = Connect("10.0.0.2");
    auto c = Connect("10.0.0.3");
    Send(b, EncodeFrame('U', std::string("john@") + kPassword));
    ASSERT_EQ(Record(b).UserName, "john");
    // An open transfer file is closed with the record.
    int fd = FFs.OpenRead(LogPath());
    ASSERT_GE(fd, 0);
    if (upload)
      Record(b).Phase.emplace<TUpload>().File = TFileHandle(FFs, fd);
    else
      Record(b).Phase.emplace<TDelivery>().File = TFileHandle(FFs, fd);
    EXPECT_EQ(b.use_count(), 2);  // the test and the registry

    size_t mark = Mark();
    FServer.Connections().ServerDisconnect(b);
    Settle();  // an upload's file is closed on the pool
    EXPECT_EQ(LinesSince(mark),
              std::vector<std::string>{P("10.0.0.2") + "Disconnect from \"john\""});
    EXPECT_EQ(b->Registered, nullptr);
    EXPECT_EQ(b.use_count(), 1) << "the registry still holds its context";
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF) << "the transfer file was left open";
    EXPECT_EQ(Registered(), (std::vector<PClientInfo>{&Record(a), &Record(c)}));

    mark = Mark();
    FServer.Connections().ServerDisconnect(a);
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{P("10.0.0.1") + "Disconnect from \"\""});
    EXPECT_EQ(Registered(), std::vector<PClientInfo>{&Record(c)});
    FServer.Connections().ServerDisconnect(c);
    EXPECT_TRUE(Registered().empty());
  }
}

// An upload cut by the connection's end, however it ended, keeps the block
// it got BlockAck for; the transfer log says so before the connection's
// closed line.
TEST_P(RegistryTest, CutUploadKeepsItsAcknowledgedBlockBeforeTheClosedLine) {
  AddAccount("john");
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    auto ctx = Connect();
    Send(ctx, EncodeFrame('U', std::string("john@") + kPassword));
    std::string request;
    PutInt32(request, 2000);
    Send(ctx, EncodeFrame('L', request + "half.bin"));
    const std::string rcv = FServer.Store()->TempPath(*Record(ctx).Upload());
    const std::string block = RandomBytes(512, reset ? 2 : 1);
    TakeReplies(ctx);
    Send(ctx, EncodeFrame('G', std::string(1, '\0') + block));
    ASSERT_EQ(TakeReplies(ctx).at(0).Cmd, 'Y');
    if (reset) FServer.Connections().ServerReadFailure(ctx, TTcpServer::kPeerReset);
    FServer.Connections().ServerDisconnect(ctx);
    Settle();
    EXPECT_EQ(ReadFile(rcv), block);
    const std::string log = TransferLogText();
    const size_t failed = log.rfind("event=upload-failed");
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find("bytes=512 reason=\"connection closed\"", failed), std::string::npos) << log;
    EXPECT_LT(failed, log.rfind("event=closed")) << log;
  }
}

TEST_P(RegistryTest, DisconnectWithAnEmptySlotDoesNothing) {
  auto kept = Connect("10.0.0.1");
  auto empty = std::make_shared<TFakeContext>("10.0.0.9");
  size_t mark = Mark();
  FServer.Connections().ServerDisconnect(empty);
  EXPECT_TRUE(LinesSince(mark).empty());
  EXPECT_EQ(Registered(), std::vector<PClientInfo>{&Record(kept)});
  // A second disconnect of the same context finds its slot cleared.
  FServer.Connections().ServerDisconnect(kept);
  mark = Mark();
  FServer.Connections().ServerDisconnect(kept);
  EXPECT_TRUE(LinesSince(mark).empty());
  EXPECT_TRUE(Registered().empty());
}

TEST_P(RegistryTest, IdleSweepClosesWhatWasQuietForMoreThan300WholeSeconds) {
  const TDateTime now = At(2024, 3, 10, 3, 30, 15);
  const struct {
    const char* Peer;
    double SecondsAgo;  // negative: LastActive lies in the future
    const char* Stamp;  // nullptr: kept
  } cases[] = {
      {"10.0.0.1", 0, nullptr},
      {"10.0.0.2", 300, nullptr},
      {"10.0.0.3", 300.999, nullptr},
      {"10.0.0.4", 301, "24/03/10 03:25:14"},
      {"10.0.0.5", 86400, "24/03/09 03:30:15"},
      {"10.0.0.6", -300, nullptr},
      {"10.0.0.7", -300.999, nullptr},
      {"10.0.0.8", -301, "24/03/10 03:35:16"},
      {"10.0.0.9", 9 * 3600 + 30 * 60 + 15, "24/03/09 18:00:00"},  // across midnight
  };
  // Each record's last activity is set directly: connections made at those
  // times would log into other days' files.
  FClock = now;
  std::vector<std::shared_ptr<TFakeContext>> ctxs;
  for (const auto& c : cases) {
    ctxs.push_back(Connect(c.Peer));
    SetLastActive(ctxs.back(), now - c.SecondsAgo * kOneSecond);
  }
  size_t mark = Mark();
  FServer.TimerTimer();
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Peer);
    EXPECT_EQ(ctxs[i]->DisconnectCalled, cases[i].Stamp != nullptr);
    if (cases[i].Stamp) expected.push_back(P(cases[i].Peer) + "Timed out - " + cases[i].Stamp);
  }
  EXPECT_EQ(LinesSince(mark), expected);
  // Records stay until their connections run the disconnect handler.
  EXPECT_EQ(Registered().size(), std::size(cases));
}

TEST_P(RegistryTest, TimedOutRecordStillPresentIsClosedAgain) {
  auto ctx = Connect("10.0.0.1");
  FClock += 400 * kOneSecond;
  FServer.TimerTimer();
  ASSERT_TRUE(ctx->DisconnectCalled);
  ctx->DisconnectCalled = false;
  FClock += 30 * kOneSecond;
  size_t mark = Mark();
  FServer.TimerTimer();
  EXPECT_TRUE(ctx->DisconnectCalled);
  EXPECT_EQ(LinesSince(mark),
            std::vector<std::string>{P("10.0.0.1") + "Timed out - 24/03/10 03:30:15"});
}

TEST_P(RegistryTest, FailedDisconnectDoesNotStopTheSweep) {
  FClock -= 1000 * kOneSecond;
  auto bad = std::make_shared<TBadDisconnectContext>("10.0.0.1");
  FServer.Connections().ServerConnect(bad);
  auto good = Connect("10.0.0.2");
  FClock += 1000 * kOneSecond;
  size_t mark = Mark();
  FServer.TimerTimer();
  EXPECT_TRUE(bad->DisconnectCalled);
  EXPECT_TRUE(good->DisconnectCalled);
  EXPECT_EQ(LinesSince(mark).size(), 2u);
  EXPECT_TRUE(FServer.Timer.Enabled());
  // The registry lock was released: a connect goes through.
  auto later = Connect("10.0.0.3");
  EXPECT_EQ(Registered().size(), 3u);
}

TEST_P(RegistryTest, SweepReenablesTheTimerUnlessItWasShutDown) {
  EXPECT_FALSE(FServer.Timer.Enabled());
  FServer.TimerTimer();
  EXPECT_TRUE(FServer.Timer.Enabled());
  auto ctx = Connect("10.0.0.1");
  FClock += 301 * kOneSecond;
  FServer.Timer.Shutdown();
  FServer.TimerTimer();
  EXPECT_FALSE(FServer.Timer.Enabled());
  EXPECT_TRUE(ctx->DisconnectCalled) << "the sweep itself still ran";
}

TEST_P(RegistryTest, DisconnectAllOnEmptyRegistryWritesThreeLines) {
  FServer.Clients()->DisconnectAll();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"DisconnectAll LockList",
                                                  "DisconnectAll List Locked",
                                                  "DisconnectAll List Unlocked"}));
}

TEST_P(RegistryTest, DisconnectAllFreesLostAndDisconnectsConnected) {
  const struct {
    const char* Peer;
    bool Connected;
  } cases[] = {
      {"10.0.0.1", false}, {"10.0.0.2", true}, {"10.0.0.3", false},
      {"10.0.0.4", false}, {"10.0.0.5", true},
  };
  std::vector<std::shared_ptr<TFakeContext>> ctxs;
  std::vector<PClientInfo> kept;
  for (const auto& c : cases) {
    ctxs.push_back(Connect(c.Peer));
    ctxs.back()->IsConnected = c.Connected;
    if (c.Connected) kept.push_back(&Record(ctxs.back()));
  }
  size_t mark = Mark();
  FServer.Clients()->DisconnectAll();
  std::vector<std::string> expected = {"DisconnectAll LockList", "DisconnectAll List Locked"};
  for (const auto& c : cases)
    expected.push_back(P(c.Peer) + (c.Connected ? "Force Disconnect" : "Lost"));
  expected.push_back("DisconnectAll List Unlocked");
  EXPECT_EQ(LinesSince(mark), expected);
  EXPECT_EQ(Registered(), kept);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Peer);
    EXPECT_EQ(ctxs[i]->DisconnectCalled, cases[i].Connected);
    // A lost record was freed: it no longer holds its context.
    EXPECT_EQ(ctxs[i].use_count(), cases[i].Connected ? 2 : 1);
    // A lost record's slot is cleared with it; a connected one keeps its record
    // for its disconnect handler.
    EXPECT_EQ(ctxs[i]->Registered == nullptr, !cases[i].Connected);
  }
}

TEST_P(RegistryTest, DisconnectAllWithOneLostRecordEmptiesTheRegistry) {
  auto ctx = Connect("10.0.0.1");
  ctx->IsConnected = false;
  size_t mark = Mark();
  FServer.Clients()->DisconnectAll();
  EXPECT_EQ(ctx->Registered, nullptr);
  EXPECT_EQ(LinesSince(mark), (std::vector<std::string>{"DisconnectAll LockList",
                                                        "DisconnectAll List Locked",
                                                        P("10.0.0.1") + "Lost",
                                                        "DisconnectAll List Unlocked"}));
  EXPECT_TRUE(Registered().empty());
  EXPECT_EQ(ctx.use_count(), 1);
}

TEST_P(RegistryTest, DisconnectAllSurvivesFailingConnections) {
  auto unknown = std::make_shared<TBadConnectedContext>("10.0.0.1");
  FServer.Connections().ServerConnect(unknown);
  auto bad = std::make_shared<TBadDisconnectContext>("10.0.0.2");
  FServer.Connections().ServerConnect(bad);
  auto good = Connect("10.0.0.3");
  PClientInfo badRecord = &Record(bad);
  PClientInfo goodRecord = &Record(good);
  size_t mark = Mark();
  FServer.Clients()->DisconnectAll();
  EXPECT_EQ(unknown->Registered, nullptr);
  EXPECT_EQ(LinesSince(mark), (std::vector<std::string>{
                                  "DisconnectAll LockList", "DisconnectAll List Locked",
                                  P("10.0.0.1") + "Lost", P("10.0.0.2") + "Force Disconnect",
                                  P("10.0.0.3") + "Force Disconnect",
                                  "DisconnectAll List Unlocked"}));
  EXPECT_EQ(Registered(), (std::vector<PClientInfo>{badRecord, goodRecord}));
  EXPECT_TRUE(good->DisconnectCalled);
}

TEST_P(RegistryTest, LongPeerAddressIsCutTo20InLogLines) {
  const std::string full = "2001:0db8:85a3:0000:0000:8a2e:0370:7334";
  const std::string cut = "2001:0db8:85a3:0000:";
  const std::string prefix = cut + ": ";
  auto ctx = Connect(full);
  EXPECT_EQ(Record(ctx).PeerIP, cut);
  Send(ctx, EncodeFrame('U', "nobody@wrong"));
  FServer.Connections().ServerWriteFailure(ctx, ctx->Out, 3);  // the prompt left, the refusal did not
  FClock += 301 * kOneSecond;
  FServer.TimerTimer();
  ctx->IsConnected = true;
  FServer.Clients()->DisconnectAll();
  FServer.Connections().ServerDisconnect(ctx);
  const std::vector<std::string> fromRecord = {
      prefix + "Connection",
      prefix + "Got 15 bytes",
      prefix + "Access denied nobody - Invalid Password",
      prefix + "Timed out - 24/03/10 03:30:15",
      prefix + "Force Disconnect",
      prefix + "Disconnect from \"\"",
  };
  for (const auto& line : fromRecord) EXPECT_TRUE(Logged(line)) << line;
  // Only what the connection itself reports (frames sent, a write that
  // failed) may show its whole address.
  bool writeFailure = false;
  for (const auto& line : LogLines()) {
    const bool fromConnection =
        line.starts_with(full + ": Sent") || line.starts_with(full + ": Exception writing");
    EXPECT_EQ(line.find(full), fromConnection ? 0 : std::string::npos) << line;
    writeFailure = writeFailure || line.ends_with(": Exception writing - 'O'");
  }
  EXPECT_TRUE(writeFailure);
  // Exactly 20 characters stay whole.
  auto twenty = Connect("fe80::1234:5678:9abc");
  EXPECT_EQ(Record(twenty).PeerIP, "fe80::1234:5678:9abc");
}

TEST_P(RegistryTest, PlatformReportsReachTheLogMadeSafe) {
  auto ctx = Connect("10.0.0.1");
  const struct {
    const char* Name;
    std::function<void()> Report;
    std::string Line;
  } cases[] = {
      {"exception", [&] { FServer.Connections().ServerException(ctx, "boom\r\nforged"); },
       "Exception: boom\\x0D\\x0Aforged"},
      {"listen exception", [&] { FServer.Connections().ServerListenException("Too many open files\n"); },
       "Listen Exception: Too many open files\\x0A"},
      {"status", [&] { FServer.Connections().ServerStatus("Listening\x01"); }, "Status - Listening\\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    size_t mark = Mark();
    c.Report();
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{c.Line});
  }
  EXPECT_FALSE(ctx->DisconnectCalled);
  EXPECT_EQ(Registered().size(), 1u);
}

TEST_P(RegistryTest, OnlyConnectionsThatTriedALoginHaveAClosedLine) {
  auto silent = Connect("10.0.0.1");
  auto refused = Connect("10.0.0.2");
  Send(refused, EncodeFrame('U', "john@wrong"));
  auto limited = Connect("10.0.0.3");
  Session(limited).CloseReason = TSession::kClosedLimit;
  for (const auto& ctx : {silent, refused, limited}) FServer.Connections().ServerDisconnect(ctx);
  auto closedLines = [this] {
    std::vector<std::string> out;
    for (const auto& l : TransferLines())
      if (l.find(" event=closed ") != std::string::npos ||
          l.find(" event=unauthenticated-closed ") != std::string::npos)
        out.push_back(l.substr(l.find(' ') + 1));
    return out;
  };
  ASSERT_EQ(closedLines().size(), 1u);
  EXPECT_NE(closedLines()[0].find("peer=10.0.0.2 "), std::string::npos) << closedLines()[0];
  // The rest is told as a count, at the stop at the latest.
  FServer.Close();
  ASSERT_EQ(closedLines().size(), 2u);
  EXPECT_EQ(closedLines()[1].rfind("event=unauthenticated-closed count=2 client=1 limit=1 since=", 0),
            0u)
      << closedLines()[1];
}

// Deliveries with the outbox lock, as the service runs them.
class OutboxHandOverTest : public RegistryTest {
 protected:
  void Configure(TSettings& ASettings) override { ASettings.LockDir = LockDir(); }
  std::string LockDir() const { return AppDir() + "locks/"; }
  bool LockFree() {
    TFileHandle lock = TakeOutboxLock(FFs, LockDir(), "john");
    return lock.IsOpen();
  }
  std::string TransferLogText() { return test::ReadFile(FServer.Transfers()->CurrentName()); }
  // John's connection in the middle of delivering its outbox.
  std::shared_ptr<TFakeContext> Delivering() {
    auto ctx = LoggedIn();
    Send(ctx, EncodeFrame('L', ""));
    auto frames = TakeReplies(ctx);
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) {
      EXPECT_EQ(frames[0].Cmd, 'L');
    }
    return ctx;
  }
};
INSTANTIATE_TEST_SUITE_P(Disk, OutboxHandOverTest, test::kDiskThreadCounts, test::DiskThreadsName);

// A handheld whose link dropped logs in again: its new request closes the
// old connection, whose client has been quiet, and delivers as soon as that
// connection's end freed the lock. An older connection whose client is
// still busy is left alone: the new request waits 5 s for it, then ends.
TEST_P(OutboxHandOverTest, NewerLoginTakesOverAQuietOlderDelivery) {
  AddAccount("john");
  struct TCase {
    const char* Label;
    int QuietSeconds;
    bool TakenOver;
  };
  for (const TCase& c : {TCase{"quiet", 3, true}, TCase{"busy", 1, false}}) {
    SCOPED_TRACE(c.Label);
    test::WriteFile(UsersDir() + "john/a.bin", test::RandomBytes(3000, 1));
    auto old = Delivering();
    FClock += c.QuietSeconds * kOneSecond;
    auto fresh = LoggedIn();
    fresh->HoldDelays = true;
    Send(fresh, EncodeFrame('L', ""));
    EXPECT_TRUE(TakeReplies(fresh).empty()) << "answered without waiting for the lock";
    EXPECT_EQ(old->DisconnectCalled, c.TakenOver);
    if (c.TakenOver) {
      FServer.Connections().ServerDisconnect(old);  // the old connection's loop ends it
      EXPECT_TRUE(LockFree());
      fresh->EndDelays();
      auto frames = TakeReplies(fresh);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames[0].Cmd, 'L');
      EXPECT_EQ(frames[0].Payload.substr(4), "a.bin");
      const std::string text = TransferLogText();
      EXPECT_NE(text.find("reason=\"taken over by a newer login\""), std::string::npos) << text;
      EXPECT_NE(text.find("event=closed account=\"john\" reason=takeover"), std::string::npos);
    } else {
      std::vector<test::TOutFrame> frames;
      for (int i = 0; i < 100 && frames.empty(); ++i) {
        fresh->EndDelays();
        frames = TakeReplies(fresh);
      }
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].Cmd, 'X');
      EXPECT_EQ(fresh->Delays, std::vector<int>(20, 250));
      EXPECT_FALSE(old->DisconnectCalled);
      FServer.Connections().ServerDisconnect(old);
    }
    FServer.Connections().ServerDisconnect(fresh);
  }
}

// A delivery that hears nothing from its client for DeliveryTimeoutSeconds
// (60) ends, gives the outbox up and closes its connection; one that hears
// from it goes on.
TEST_P(OutboxHandOverTest, DeliveryThatHearsNothingEndsAndFreesTheOutbox) {
  AddAccount("john");
  test::WriteFile(UsersDir() + "john/a.bin", test::RandomBytes(30000, 2));
  auto ctx = Delivering();
  ASSERT_FALSE(ctx->Timers.empty());
  EXPECT_EQ(ctx->Timers.back(), 60000);
  EXPECT_FALSE(LockFree());
  FClock += 30 * kOneSecond;
  Send(ctx, EncodeFrame('Z', std::string(1, '\0')));  // an acknowledgement
  TakeReplies(ctx);
  FClock += 40 * kOneSecond;
  ctx->RunTimers();
  EXPECT_FALSE(ctx->DisconnectCalled);
  EXPECT_EQ(ctx->Timers.back(), 20000);  // 60 s after the acknowledgement
  FClock += 21 * kOneSecond;
  const size_t mark = Mark();
  ctx->RunTimers();
  EXPECT_TRUE(ctx->DisconnectCalled);
  EXPECT_TRUE(LockFree());
  EXPECT_EQ(LinesSince(mark), std::vector<std::string>{
                                  P("127.0.0.1") +
                                  "Closed - no answer from the client during the delivery"});
  FServer.Connections().ServerDisconnect(ctx);
  const std::string text = TransferLogText();
  EXPECT_NE(text.find("reason=\"no answer from the client\""), std::string::npos) << text;
  EXPECT_NE(text.find("event=closed account=\"john\" reason=idle"), std::string::npos) << text;
}

}  // namespace
}  // namespace moxf::test
