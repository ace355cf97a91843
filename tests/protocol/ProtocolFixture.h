// The service object driven in-process, without its TCP server or timer:
// temporary program, users and receive directories, a clock the test sets,
// scripted connections whose disk work runs at once, and the log read back
// line by line. Every log line is in the file when the call that wrote it
// returns (MaxLines 1). With disk threads (as the server runs by default)
// uploads are staged and ended on the disk pool, and a connection's disk
// work runs there while the test waits for it; Settle() waits for the rest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "TestUtil.h"
#include "log/MessLog.h"
#include "platform/Clock.h"
#include "protocol/ClientInfo.h"
#include "protocol/Frames.h"
#include "platform/DiskPool.h"
#include "protocol/Session.h"
#include "service/fMain.h"

namespace moxf::test {

inline constexpr double kOneSecond = 1.0 / 86400.0;
inline const char* const kPassword = "Tr0ub4dor&3";

// A scripted connection whose disk work runs on the disk pool; the caller
// waits for it, then its completion runs on the caller's thread.
class TPoolContext : public TFakeContext {
 public:
  TPoolContext(std::string APeer, TDiskPool& APool) : TFakeContext(std::move(APeer)), FPool(APool) {}
  void RunBlocking(std::function<void()> AWork, std::function<void()> ADone) override {
    ++BlockingRuns;
    std::promise<void> ran;
    FPool.Post([&] {
      AWork();
      ran.set_value();
    });
    ran.get_future().wait();
    ADone();
  }

 private:
  TDiskPool& FPool;
};

class ProtocolFixture : public ::testing::Test {
 protected:
  // ADiskThreads 0: disk work inline, where it is asked for.
  explicit ProtocolFixture(int ADiskThreads = 0) : FServer(Environment(ADiskThreads)) {}

  void SetUp() override {
    MakeDir(AppDir());
    TSettings settings;
    settings.AppDir = AppDir();
    // Never the current directory: the settings file, beside which
    // "TimeZone.ini" lies, and the logs are in the program directory.
    settings.SettingsFile = AppDir() + "FServer.ini";
    settings.LogDir = AppDir() + "log/";
    settings.RecvDir = RecvDir();
    settings.UsersDir = UsersDir();
    settings.AccessPassword = kPassword;
    settings.DebugLog = true;
    Configure(settings);
    FServer.Open(settings);
    ASSERT_NE(FServer.Log(), nullptr);
    // The clock stands still, so the log stays in this day's file.
    FLogPath = FServer.Log()->CurrentName();
    // The header and "Start Log" are written now and left out of LogLines().
    FServer.Log()->Flush("");
    ASSERT_EQ(AllLogLines(), std::vector<std::string>{"Start Log"});
    FStartLines = 1;
  }

  // Settings of a fixture's own, before the server opens with them.
  virtual void Configure(TSettings&) {}

  // The server's environment: this fixture's file system and clocks, disk
  // work inline, and a day-long sweep interval (a sweep re-enables the timer;
  // it never ticks here). What the system log is told collects in FSystemLog.
  TEnvironment Environment(int ADiskThreads) {
    TEnvironment env;
    env.Fs = &FFs;
    env.Now = [this] { return FClock; };
    env.Tick = [this] { return Tick(); };
    env.SystemLog = [this](const std::string& AText, bool) {
      std::lock_guard<std::mutex> g(FSystemLogLock);
      FSystemLog.push_back(AText);
    };
    env.AppDir = AppDir();
    env.TimerInterval = 24 * 3600 * 1000;
    env.DiskThreads = ADiskThreads;
    return env;
  }
  // Returns once the disk pool (if any) has done what it was given.
  void Settle() {
    if (TDiskPool* pool = FServer.Disk()) pool->Wait();
  }

  std::string AppDir() const { return FDir.Path() + "app/"; }
  std::string UsersDir() const { return FDir.Path() + "app/users/"; }
  std::string RecvDir() const { return FDir.Path() + "app/recv/"; }
  const std::string& LogPath() const { return FLogPath; }
  void AddAccount(const std::string& AName) { MakeDir(UsersDir() + AName); }
  // Every missing level, without a shell.
  static void MakeDir(const std::string& APath) { std::filesystem::create_directories(APath); }

  // What the server's sessions share, as Open made it; for sessions a test
  // builds itself (other settings, no connection).
  TSessionEnv SessionEnv() {
    TSessionEnv env;
    env.Fs = &FFs;
    env.Now = [this] { return FClock; };
    env.Tick = [this] { return Tick(); };
    env.Log = FServer.Log();
    env.Store = FServer.Store();
    env.AppDir = AppDir();
    env.UsersDir = UsersDir();
    env.Live.Update([](TSessionTunables& ALive) { ALive.AccessPassword = kPassword; });
    return env;
  }

  template <typename TContext = TFakeContext>
  std::shared_ptr<TContext> Connect(const std::string& APeer = "127.0.0.1") {
    std::shared_ptr<TContext> ctx;
    if constexpr (std::is_same_v<TContext, TFakeContext>) {
      if (FServer.Disk()) ctx = std::make_shared<TPoolContext>(APeer, *FServer.Disk());
    }
    if (!ctx) ctx = std::make_shared<TContext>(APeer);
    FServer.Connections().ServerConnect(ctx);
    return ctx;
  }
  static TSession& Session(const std::shared_ptr<TFakeContext>& AContext) {
    TSession* session = TRegistry::SessionOf(*AContext);
    EXPECT_NE(session, nullptr) << "the connection has no session";
    return *session;
  }
  static TClientInfo& Record(const std::shared_ptr<TFakeContext>& AContext) {
    return Session(AContext).Client;
  }
  // The bytes as one batch that arrived.
  void Send(const std::shared_ptr<TFakeContext>& AContext, const std::string& ABytes) {
    FServer.Connections().ServerExecute(AContext, ABytes.data(), ABytes.size());
  }
  // The frames written since the last call, which forgets them.
  static std::vector<TOutFrame> TakeReplies(const std::shared_ptr<TFakeContext>& AContext) {
    auto frames = SplitFrames(AContext->Out);
    AContext->Out.clear();
    return frames;
  }
  // A connection logged in as john with the letter ALetter; its replies are taken.
  std::shared_ptr<TFakeContext> LoggedIn(char ALetter = 'U', const std::string& APeer = "127.0.0.1") {
    AddAccount("john");
    auto ctx = Connect(APeer);
    Send(ctx, EncodeFrame(ALetter, std::string("john@") + kPassword));
    EXPECT_EQ(Record(ctx).UserName, "john");
    TakeReplies(ctx);
    return ctx;
  }
  // The records in the registry, in its order.
  std::vector<PClientInfo> Registered() { return FServer.Clients()->Clients(); }

  // The monotonic clock moves with FClock, except by the steps of the wall
  // clock that a test makes with FClockStepMs.
  int64_t Tick() const { return std::llround(FClock * kMSecPerDay) - FClockStepMs; }
  // A connection's last activity, on both clocks.
  void SetLastActive(const std::shared_ptr<TFakeContext>& AContext, TDateTime AWhen) {
    Record(AContext).LastActive.store(AWhen);
    Record(AContext).LastActiveTick.store(std::llround(AWhen * kMSecPerDay) - FClockStepMs);
  }
  std::vector<std::string> SystemLogLines() {
    std::lock_guard<std::mutex> g(FSystemLogLock);
    return FSystemLog;
  }

  std::string LogText() const { return ReadFile(LogPath()); }
  // The transfer log's lines so far (of this day's file).
  std::vector<std::string> TransferLines() {
    std::vector<std::string> out;
    const std::string text = ReadFile(FServer.Transfers()->CurrentName());
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      out.push_back(text.substr(at, end - at));
    return out;
  }
  // Every transfer log file, concatenated.
  std::string TransferLogText() const {
    std::string all;
    for (const auto& n : ListNames(AppDir() + "log/"))
      if (n.rfind("Transfer", 0) == 0) all += ReadFile(AppDir() + "log/" + n);
    return all;
  }
  // The texts of the log lines since SetUp, without header lines and timestamps.
  std::vector<std::string> LogLines() const {
    auto lines = AllLogLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(FStartLines, lines.size())));
    return lines;
  }
  size_t Mark() const { return LogLines().size(); }
  std::vector<std::string> LinesSince(size_t AMark) const {
    auto lines = LogLines();
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(AMark, lines.size())),
                                    lines.end());
  }
  bool Logged(const std::string& ALine) const {
    for (const auto& l : LogLines())
      if (l == ALine) return true;
    return false;
  }

  ScopedTempDir FDir;
  TFaultFileSystem FFs;
  TDateTime FClock = At(2024, 3, 10, 3, 30, 15);
  int64_t FClockStepMs = 0;
  std::mutex FSystemLogLock;
  std::vector<std::string> FSystemLog;  // guarded by FSystemLogLock
  TMoxalFServer FServer;  // after what its log and clock use, so destroyed before them

 private:
  std::vector<std::string> AllLogLines() const {
    return LogLineTexts(LogText());
  }

  std::string FLogPath;
  size_t FStartLines = 0;
};

// The same with the server's disk threads as the test's parameter: the
// tests run inline (0) and on the pool the server runs by default.
class ProtocolPathFixture : public ProtocolFixture, public ::testing::WithParamInterface<int> {
 protected:
  ProtocolPathFixture() : ProtocolFixture(GetParam()) {}
};
inline const auto kDiskThreadCounts = ::testing::Values(0, TEnvironment{}.DiskThreads);
inline std::string DiskThreadsName(const ::testing::TestParamInfo<int>& AInfo) {
  return AInfo.param == 0 ? "Inline" : "Pool" + std::to_string(AInfo.param);
}

}  // namespace moxf::test
