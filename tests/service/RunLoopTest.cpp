// The run loop in-process: start steps, control requests, and the order of
// the shutdown (connections closed and freed, then the shutdown sweep, then
// the log's last lines), with short timer intervals instead of real ones.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "platform/PathRules.h"
#include "platform/ServiceStatus.h"
#include "platform/TcpClient.h"
#include "protocol/Frames.h"
#include "service/fMain.h"

namespace moxf::test {
namespace {

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FPort = FreePort();
    WriteFile(FDir / "FServer.ini", "[Setup]\r\nPort=" + std::to_string(FPort) +
                                         "\r\nPassword=pw\r\nDebugLog=1\r\n");
    MakeDirs(FDir / "MoxUsers/john");
    Make({});
  }
  // The server in the temporary program directory, with AEnv's other parts.
  void Make(TEnvironment AEnv) {
    AEnv.AppDir = FDir.Path();
    AEnv.DiskThreads = 2;
    FServer = std::make_unique<TMoxalFServer>(std::move(AEnv));
  }
  void StartLoop() {
    FThread = std::thread([this] {
      try {
        FServer->ServiceExecute(FControl);
      } catch (const std::exception& e) {
        FError = e.what();
      }
      FDone = true;
    });
    for (int i = 0; i < 500 && !FServer->Server.Active() && !FDone; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void StopLoop() {
    FControl.Post(kControlStop);
    if (FThread.joinable()) FThread.join();
  }
  void TearDown() override {
    if (FThread.joinable()) StopLoop();
  }
  std::string Log() {
    std::string all;
    for (const auto& n : ListNames(FDir / "log")) all += ReadFile(FDir / ("log/" + n));
    return all;
  }
  bool Connect(TTcpClient& AConn) {
    std::string error;
    if (!AConn.Connect("127.0.0.1", FPort, error)) return false;
    AConn.SetReceiveTimeout(3000);
    char head[3];
    return AConn.RecvExact(head, 3) && head[0] == 'O';
  }

  ScopedTempDir FDir;
  int FPort = 0;
  std::atomic<double> FOffset{0};  // added to the clock where a test asks for it
  std::atomic<int64_t> FTickOffset{0};  // likewise to the monotonic clock
  TServiceControl FControl;
  std::unique_ptr<TMoxalFServer> FServer;
  std::thread FThread;
  std::atomic<bool> FDone{false};
  std::string FError;
};

TEST_F(RunLoopTest, ShutdownClosesConnectionsThenSweepsThenEndsTheLog) {
  StartLoop();
  ASSERT_TRUE(FServer->Server.Active());
  TTcpClient a, b;
  ASSERT_TRUE(Connect(a));
  ASSERT_TRUE(Connect(b));
  StopLoop();
  EXPECT_EQ(FError, "");
  std::string log = Log();
  size_t lastDisconnect = log.rfind("Disconnect from \"\"");
  size_t sweep = log.find("DisconnectAll LockList");
  ASSERT_NE(lastDisconnect, std::string::npos) << log;
  ASSERT_NE(sweep, std::string::npos);
  EXPECT_LT(lastDisconnect, sweep);
  EXPECT_LT(sweep, log.find("DisconnectAll List Locked"));
  EXPECT_LT(log.find("DisconnectAll List Locked"), log.find("DisconnectAll List Unlocked"));
  EXPECT_LT(log.find("DisconnectAll List Unlocked"), log.find("End Log"));
  EXPECT_EQ(log.find("Force Disconnect"), std::string::npos);  // nothing was left to force
  EXPECT_FALSE(FServer->Timer.Enabled());
  EXPECT_EQ(FServer->Clients(), nullptr);
  EXPECT_EQ(FServer->Log(), nullptr);
  EXPECT_EQ(FServer->Store(), nullptr);
}

TEST_F(RunLoopTest, StopQueuedBeforeStartRunsTheWholeCycle) {
  FControl.Post(kControlStop);
  StartLoop();
  FThread.join();
  EXPECT_EQ(FError, "");
  std::string log = Log();
  EXPECT_NE(log.find("Start Log"), std::string::npos);
  EXPECT_NE(log.find("End Log"), std::string::npos);
}

TEST_F(RunLoopTest, PausedLoopKeepsServingAndStopsOnRequest) {
  StartLoop();
  FControl.Post(kControlPause);
  TTcpClient conn;
  ASSERT_TRUE(Connect(conn));
  std::string login = EncodeFrame('U', std::string("john@pw"));
  conn.SendAll(login.data(), login.size());
  char reply[3];
  ASSERT_TRUE(conn.RecvExact(reply, 3));
  EXPECT_EQ(reply[0], 'L');
  auto t0 = std::chrono::steady_clock::now();
  StopLoop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(FError, "");
}

TEST_F(RunLoopTest, IdleSweepClosesAnIdleConnectionAndNeverRunsAfterStop) {
  TEnvironment env;
  env.Now = [this] { return NowLocal() + FOffset.load(); };
  env.Tick = [this] { return NowTick() + FTickOffset.load(); };
  env.TimerInterval = 20;
  Make(env);
  StartLoop();
  TTcpClient conn;
  ASSERT_TRUE(Connect(conn));
  FOffset = 301.5 / 86400.0;  // the connection now looks idle for 301 seconds
  FTickOffset = 301500;
  // Closed by the sweep: the socket turns readable and finds the end, not a
  // receive timeout.
  EXPECT_TRUE(conn.WaitReadable(3000));
  char byte;
  EXPECT_FALSE(conn.RecvExact(&byte, 1));
  StopLoop();
  EXPECT_NE(Log().find("Timed out - "), std::string::npos);
  EXPECT_FALSE(FServer->Timer.Enabled());
}

TEST_F(RunLoopTest, PortInUseFailsTheStartAndSkipsTheRest) {
  TTcpServer other;
  other.DefaultPort = FPort;
  other.ListenIPv6 = false;
  other.Activate();
  StartLoop();
  FThread.join();
  EXPECT_NE(FError.find(std::to_string(FPort)), std::string::npos) << FError;
  EXPECT_FALSE(FServer->Server.Active());
  EXPECT_FALSE(FServer->Timer.Enabled());
  other.Deactivate();
}

// The message log's files alone (the transfer log lives beside them).
std::string MessageLog(const ScopedTempDir& ADir) {
  std::string all;
  for (const auto& n : ListNames(ADir / "log"))
    if (n.rfind("FServer", 0) == 0) all += ReadFile(ADir / ("log/" + n));
  return all;
}

// The transfer log's file, and every file of its ring, made a directory: no
// line of it can be written.
void BlockTransferLog(const ScopedTempDir& ADir) {
  MakeDirs(ADir / "log/Transfer.log");
  for (int day = 1; day <= 7; ++day) MakeDirs(ADir / ("log/Transfer" + std::to_string(day) + ".log"));
}

TEST_F(RunLoopTest, AStartThatFailsAfterTheLogOpenedWritesWhyBeforeEndLog) {
  // The report of the blocked transfer log asks the clock, which fails: a
  // step of the start that fails once the message log is open.
  BlockTransferLog(FDir);
  TEnvironment env;
  env.SystemLog = [](const std::string&, bool) {};
  env.Tick = []() -> int64_t { throw std::runtime_error("the clock stopped"); };
  Make(env);
  FControl.Post(kControlStop);  // a start that went through all the same ends at once
  StartLoop();
  FThread.join();
  EXPECT_EQ(FError, "the clock stopped");
  EXPECT_FALSE(FServer->Server.Active());
  FServer.reset();  // its end writes "End Log"
  const std::vector<std::string> texts = LogLineTexts(MessageLog(FDir));
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts.front(), "Start Log");
  EXPECT_EQ(texts[texts.size() - 2], "Start failed: the clock stopped");
  EXPECT_EQ(texts.back(), "End Log");
}

TEST_F(RunLoopTest, ATransferLogThatCannotBeWrittenIsToldAndCounted) {
  BlockTransferLog(FDir);
  WriteFile(FDir / "FServer.ini", "[Setup]\r\nPort=" + std::to_string(FPort) +
                                       "\r\nPassword=pw\r\nMetricsFile=metrics.prom\r\n");
  std::mutex lock;
  std::vector<std::string> told;  // guarded by lock
  TEnvironment env;
  env.SystemLog = [&](const std::string& AText, bool) {
    std::lock_guard<std::mutex> g(lock);
    if (AText.rfind("Transfer log failure: ", 0) == 0) told.push_back(AText);
  };
  env.MetricsInterval = 20;
  Make(env);
  StartLoop();
  ASSERT_TRUE(FServer->Server.Active()) << FError;
  {
    // Told at the start, before any line was lost.
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].find("Transfer log failure: Cannot open file " + FDir.Path() + "log" +
                           kPathDelimText + "Transfer"),
              0u)
        << told[0];
    EXPECT_NE(told[0].find(" (0 line(s) lost)"), std::string::npos) << told[0];
  }
  TTcpClient conn;
  ASSERT_TRUE(Connect(conn));
  const std::string login = EncodeFrame('U', std::string("john@pw"));
  conn.SendAll(login.data(), login.size());
  char reply[3];
  ASSERT_TRUE(conn.RecvExact(reply, 3));
  EXPECT_EQ(reply[0], 'L');
  // The lost line shows in the metrics; within the minute, no second report.
  bool counted = false;
  for (int i = 0; i < 250 && !counted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    counted = ReadFile(FDir / "metrics.prom").find("moxfserv_transfer_log_failures_total 1\n") !=
              std::string::npos;
  }
  EXPECT_TRUE(counted) << ReadFile(FDir / "metrics.prom");
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(told.size(), 1u);
  }
  StopLoop();
  // The stop tells what the minute held back.
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[1].find("line(s) lost since the last report)"), std::string::npos) << told[1];
}

TEST_F(RunLoopTest, SettingsBecomeAbsoluteDirectories) {
  // The section in any letter case; a key only as the table spells it.
  WriteFile(FDir / "FServer.ini", "[setup]\r\nPort=" + std::to_string(FPort) +
                                       "\r\nReceiveFiles= Inbox/Today \r\nUsersDir=\r\n");
  FControl.Post(kControlStop);
  StartLoop();
  FThread.join();
  EXPECT_EQ(FServer->Settings().AppDir, FDir.Path());
  EXPECT_EQ(FServer->Settings().RecvDir, FDir.Path() + "Inbox/Today/");
  EXPECT_EQ(FServer->Settings().UsersDir, FDir.Path());
  EXPECT_TRUE(PathExists(FDir / "Inbox/Today"));
  EXPECT_EQ(FServer->Settings().AccessPassword, "");
  EXPECT_FALSE(FServer->Settings().DebugLog);
}

// The system's shutdown reaches the run loop through the control handler
// as a stop does: the loop ends and the log gets its last line. (Where the
// service manager cannot send a shutdown, this is what shows it works.)
TEST_F(RunLoopTest, ShutdownThroughTheControlHandlerEndsTheRunLoop) {
  StartLoop();
  ASSERT_TRUE(FServer->Server.Active());
  TServiceStatusLogic logic;
  logic.SetState(TServiceState::Running);
  EXPECT_TRUE(DispatchControl(logic, FControl, kControlPause));
  EXPECT_TRUE(DispatchControl(logic, FControl, kControlShutdown));
  FThread.join();
  EXPECT_TRUE(FDone);
  EXPECT_EQ(FError, "");
  EXPECT_EQ(logic.State(), TServiceState::StopPending);
  EXPECT_NE(Log().find("End Log"), std::string::npos);
}

// What the run loop tells its service manager for each request: a pause
// kept across interrogation and reload, the reload bracketed, the stop last.
TEST_F(RunLoopTest, EachRequestIsReportedAsTheStateItLeadsTo) {
  std::vector<TRunState> reports;  // touched by the run loop alone until it ends
  FControl.SetReportSink(
      [&reports](TRunState AState, const std::string&) { reports.push_back(AState); });
  for (unsigned code : {kControlPause, kControlInterrogate, kControlParamChange, kControlContinue,
                        kControlInterrogate, kControlParamChange, kControlStop})
    FControl.Post(code);
  StartLoop();
  FThread.join();
  EXPECT_EQ(FError, "");
  using R = TRunState;
  EXPECT_EQ(reports, (std::vector<R>{R::Running, R::Paused, R::Paused, R::Reloading, R::Paused,
                                     R::Running, R::Running, R::Reloading, R::Running,
                                     R::Stopping}));
}

}  // namespace
}  // namespace moxf::test
