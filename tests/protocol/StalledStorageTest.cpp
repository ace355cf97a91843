// A stalled storage holds only the connections that wait for it: the real
// server in-process on one event loop, over loopback, with a file system
// whose chosen call blocks until the test lets it go. While one account's
// step waits there, another connection gets its prompt and logs in.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "TestUtil.h"
#include "platform/ServiceHost.h"
#include "platform/TcpClient.h"
#include "protocol/Frames.h"
#include "service/fMain.h"

namespace moxf::test {
namespace {

// Generous: only a failure waits them out.
constexpr int kDeadlineMs = 20000;

// The real file system, but the call that Gate names blocks until Release.
class TStallingFs : public TFileSystemWrapper {
 public:
  // Whether a call of the kind AWhat on APath is the one that stalls.
  std::function<bool(const char* AWhat, const std::string& APath)> Gate;

  bool DirExists(const std::string& APath) override {
    Stall("DirExists", APath);
    return TFileSystemWrapper::DirExists(APath);
  }
  TFsStatus ListDir(const std::string& ADir, std::vector<TDirEntry>& AEntries) override {
    Stall("ListDir", ADir);
    return TFileSystemWrapper::ListDir(ADir, AEntries);
  }
  TFd CreateNew(const std::string& APath, int AMode) override {
    Stall("CreateNew", APath);
    return TFileSystemWrapper::CreateNew(APath, AMode);
  }

  // Waits until a call stalls; false when none did in time.
  bool WaitStalled() {
    std::unique_lock<std::mutex> g(FLock);
    return FChanged.wait_for(g, std::chrono::milliseconds(kDeadlineMs), [this] { return FStalled; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(FLock);
    FReleased = true;
    FChanged.notify_all();
  }

 private:
  void Stall(const char* AWhat, const std::string& APath) {
    if (!Gate || !Gate(AWhat, APath)) return;
    std::unique_lock<std::mutex> g(FLock);
    FStalled = true;
    FChanged.notify_all();
    FChanged.wait(g, [this] { return FReleased; });
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  bool FStalled = false;   // guarded by FLock
  bool FReleased = false;  // guarded by FLock
};

struct TStallCase {
  const char* Name;
  const char* Call;      // the call that stalls
  const char* PathPart;  // on a path that holds this
  bool LogInFirst;       // alice logs in before the frame that stalls
  std::string Frame;     // what alice sends then
  char AtOnce;           // the answer that does not wait for the storage (0: none)
  std::string Then;      // what alice sends once the storage answers (may be empty)
  char Answer;           // and the answer she gets then
};

void PrintTo(const TStallCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class StalledStorageTest : public ::testing::TestWithParam<TStallCase> {
 protected:
  void SetUp() override {
    FPort = FreePort();
    WriteFile(FDir / "FServer.ini", "[Setup]\r\nPort=" + std::to_string(FPort) +
                                         "\r\nPassword=pw\r\nDebugLog=1\r\n");
    MakeDirs(FDir / "MoxUsers/alice");
    MakeDirs(FDir / "MoxUsers/bob");
    WriteFile(FDir / "MoxUsers/alice/a.txt", "a");
    TEnvironment env;
    env.AppDir = FDir.Path();
    env.Fs = &FFs;
    env.DiskThreads = 2;
    FServer = std::make_unique<TMoxalFServer>(std::move(env));
    // One loop serves every connection: anything that stalls it stalls all.
    FServer->Server.Loops = 1;
    FThread = std::thread([this] {
      try {
        FServer->ServiceExecute(FControl);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
    for (int i = 0; i < 5000 && !FServer->Server.Active(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(FServer->Server.Active());
  }
  void TearDown() override {
    FFs.Release();
    FControl.Post(kControlStop);
    if (FThread.joinable()) FThread.join();
  }

  // A connection that got its prompt.
  bool Connect(TTcpClient& AConn) {
    std::string error;
    if (!AConn.Connect("127.0.0.1", FPort, error)) return false;
    AConn.SetReceiveTimeout(kDeadlineMs);
    return Expect(AConn, kLoginPrompt);
  }
  static bool Send(TTcpClient& AConn, char ACmd, const std::string& APayload) {
    const std::string frame = EncodeFrame(ACmd, APayload);
    return AConn.SendAll(frame.data(), frame.size());
  }
  // The next frame is ACmd (its payload read and dropped).
  static bool Expect(TTcpClient& AConn, char ACmd) {
    uint8_t head[3];
    if (!AConn.RecvExact(head, 3)) return false;
    std::string payload(static_cast<size_t>(head[1] | (head[2] << 8)), '\0');
    if (!payload.empty() && !AConn.RecvExact(payload.data(), payload.size())) return false;
    return static_cast<char>(head[0]) == ACmd;
  }

  ScopedTempDir FDir;
  int FPort = 0;
  TStallingFs FFs;
  TServiceControl FControl;
  std::unique_ptr<TMoxalFServer> FServer;
  std::thread FThread;
};

TEST_P(StalledStorageTest, OtherConnectionsGoOnWhileOneWaitsForStorage) {
  const TStallCase& c = GetParam();
  TTcpClient alice;
  ASSERT_TRUE(Connect(alice));
  if (c.LogInFirst) {
    ASSERT_TRUE(Send(alice, 'U', "alice@pw"));
    ASSERT_TRUE(Expect(alice, kReady));
  }
  FFs.Gate = [&c](const char* AWhat, const std::string& APath) {
    return std::string(AWhat) == c.Call && APath.find(c.PathPart) != std::string::npos;
  };
  ASSERT_TRUE(Send(alice, c.Frame[0], c.Frame.substr(1)));
  ASSERT_TRUE(FFs.WaitStalled()) << "alice's step never reached the storage";
  if (c.AtOnce) {
    ASSERT_TRUE(Expect(alice, c.AtOnce));
  }

  // Meanwhile a new connection is prompted at once and logs in.
  const auto start = std::chrono::steady_clock::now();
  TTcpClient bob;
  ASSERT_TRUE(Connect(bob)) << "no prompt while alice's storage stalls";
  ASSERT_TRUE(Send(bob, 'U', "bob@pw"));
  EXPECT_TRUE(Expect(bob, kReady)) << "no login while alice's storage stalls";
  EXPECT_LT(MsSince(start), kDeadlineMs);

  // Once the storage answers, alice's connection goes on.
  FFs.Release();
  if (!c.Then.empty()) {
    ASSERT_TRUE(Send(alice, c.Then[0], c.Then.substr(1)));
  }
  EXPECT_TRUE(Expect(alice, c.Answer));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StalledStorageTest,
    ::testing::Values(
        TStallCase{"HomeCheck", "DirExists", "MoxUsers/alice", false, "Ualice@pw", 0, "", kReady},
        TStallCase{"OutboxScan", "ListDir", "MoxUsers/alice", true, "L", 0, "", kFileAnnounce},
        // The go-ahead names the client's file: it does not wait for the ".rcv".
        TStallCase{"UploadCreate", "CreateNew", ".rcv", true, std::string("L\x01\0\0\0u.txt", 10),
                   kUploadGo, std::string("G\0u", 3), kUploadDone}),
    [](const ::testing::TestParamInfo<TStallCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
}  // namespace moxf::test
