// A reload of the settings: which keys it takes and which wait for a
// restart (pure, from two settings), and the run loop's reload as a whole
// (in-process, real sockets): new values reach new logins, settings that
// fail the check change nothing, and both outcomes are told.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "TestUtil.h"
#include "platform/Clock.h"
#include "platform/PasswordHash.h"
#include "platform/TcpClient.h"
#include "protocol/Frames.h"
#include "service/Reload.h"
#include "service/fMain.h"

namespace moxf::test {
namespace {

using TKeys = std::vector<std::string>;

// The settings a server started from "/srv/app/" runs with: directories
// made absolute, as the start made them.
TSettings InForce() {
  TSettings s;
  s.AppDir = "/srv/app/";
  s.RecvDir = "/srv/app/Recv/";
  s.UsersDir = "/srv/app/MoxUsers/";
  s.LockDir = "/srv/app/Locks/";
  s.AccessPassword = "old-secret";
  return s;
}
// What ReadSettings gives for the same file: directories as written.
TSettings AsRead() {
  TSettings s = InForce();
  s.RecvDir = "Recv/";
  s.UsersDir = "MoxUsers/";
  s.LockDir = "Locks/";
  return s;
}

TEST(ReloadPlan, TakesWhatARunningServerCanAndKeepsWhatNeedsARestart) {
  const struct {
    const char* Name;
    std::function<void(TSettings&)> Edit;  // of the file as read
    TKeys Changed, Restart;
    std::function<bool(const TSettings&)> InForceRight;
  } cases[] = {
      {"the same file", [](TSettings&) {}, {}, {}, [](const TSettings& s) {
         return s.RecvDir == "/srv/app/Recv/" && s.AccessPassword == "old-secret";
       }},
      {"an absolute directory naming the same place", [](TSettings& s) { s.UsersDir = "/srv/app/MoxUsers/"; },
       {}, {}, [](const TSettings& s) { return s.UsersDir == "/srv/app/MoxUsers/"; }},
      {"password and debug log", [](TSettings& s) { s.AccessPassword = "new-secret"; s.DebugLog = true; },
       {"Password", "DebugLog"}, {}, [](const TSettings& s) {
         return s.AccessPassword == "new-secret" && s.DebugLog;
       }},
      {"limits", [](TSettings& s) { s.MaxConnections = 7; s.MaxConnectionsPerAddress = 2; s.LoginTimeoutMs = 5; },
       {"MaxConnections", "MaxConnectionsPerAddress", "LoginTimeoutMs"}, {}, [](const TSettings& s) {
         return s.MaxConnections == 7 && s.MaxConnectionsPerAddress == 2 && s.LoginTimeoutMs == 5;
       }},
      {"hook, metrics and penalties",
       [](TSettings& s) {
         s.UploadCommand = "/bin/true";
         s.UploadCommandTimeout = 5;
         s.MetricsFile = "/tmp/m.prom";
         s.PerSourcePenalties = false;
         s.PenaltyExempt = "10.0.0.0/8";
       },
       {"PerSourcePenalties", "PenaltyExempt", "MetricsFile", "UploadCommand", "UploadCommandTimeout"},
       {}, [](const TSettings& s) {
         return s.UploadCommand == "/bin/true" && s.MetricsFile == "/tmp/m.prom" && !s.PerSourcePenalties;
       }},
      {"balancers", [](TSettings& s) { s.ProxyProtocol = "10.0.0.5, fd00::/8"; }, {"ProxyProtocol"}, {},
       [](const TSettings& s) { return s.ProxyProtocol == "10.0.0.5, fd00::/8"; }},
      {"grace, delivery timeout and log cap",
       [](TSettings& s) { s.StopGraceSeconds = 1; s.DeliveryTimeoutSeconds = 2; s.TransferLogMaxMB = 3; },
       {"StopGraceSeconds", "DeliveryTimeoutSeconds", "TransferLogMaxMB"}, {}, [](const TSettings& s) {
         return s.StopGraceSeconds == 1 && s.DeliveryTimeoutSeconds == 2 && s.TransferLogMaxMB == 3;
       }},
      {"port and directories", [](TSettings& s) {
         s.Port = 2067; s.ListenAddress = "127.0.0.1"; s.RecvDir = "Inbox/"; s.UsersDir = "/data/users/";
         s.LockDir = "L/";
       },
       {}, {"Port", "ListenAddress", "ReceiveFiles", "UsersDir", "LockDir"}, [](const TSettings& s) {
         return s.Port == 2066 && s.ListenAddress.empty() && s.RecvDir == "/srv/app/Recv/" && s.UsersDir == "/srv/app/MoxUsers/" &&
                s.LockDir == "/srv/app/Locks/";
       }},
      {"both kinds at once", [](TSettings& s) { s.Port = 2067; s.FailedLoginDelayMs = 0; s.MaxFailedLogins = 9; },
       {"FailedLoginDelayMs", "MaxFailedLogins"}, {"Port"}, [](const TSettings& s) {
         return s.Port == 2066 && s.FailedLoginDelayMs == 0 && s.MaxFailedLogins == 9;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSettings read = AsRead();
    c.Edit(read);
    const TReloadPlan plan = PlanReload(InForce(), read);
    EXPECT_EQ(plan.Changed, c.Changed);
    EXPECT_EQ(plan.Restart, c.Restart);
    EXPECT_EQ(plan.RestartLines.size(), plan.Restart.size());
    EXPECT_TRUE(c.InForceRight(plan.InForce));
    EXPECT_EQ(plan.InForce.AppDir, "/srv/app/");
  }
}

TEST(ReloadPlan, RestartLinesNameTheNewAndTheKeptValue) {
  TSettings read = AsRead();
  read.Port = 2067;
  read.RecvDir = "Inbox/";
  read.AccessPassword = "new-secret";
  const TReloadPlan plan = PlanReload(InForce(), read);
  EXPECT_EQ(plan.RestartLines,
            (TKeys{"Port=2067 needs a restart; 2066 kept",
                   "ReceiveFiles=/srv/app/Inbox/ needs a restart; /srv/app/Recv/ kept"}));
  EXPECT_EQ(JoinKeys(plan.Changed), "Password");
  for (const auto& line : plan.RestartLines) EXPECT_EQ(line.find("secret"), std::string::npos);
}

// The run loop with its settings file in a temporary program directory.
class ServerReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FPort = FreePort();
    MakeDirs(FDir / "MoxUsers/john");
    WriteIni("Password=old\r\nDebugLog=0\r\n");
    TEnvironment env;
    env.AppDir = FDir.Path();
    env.DiskThreads = 2;
    env.SystemLog = [this](const std::string& AText, bool AError) {
      std::lock_guard<std::mutex> g(FLock);
      FSystemLog.push_back((AError ? "E " : "I ") + AText);
    };
    FServer = std::make_unique<TMoxalFServer>(std::move(env));
    FThread = std::thread([this] {
      try {
        FServer->ServiceExecute(FControl);
      } catch (const std::exception& e) {
        FError = e.what();
      }
    });
    for (int i = 0; i < 1000 && !FServer->Server.Active(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(FServer->Server.Active()) << FError;
  }
  void TearDown() override {
    FControl.Post(kControlStop);
    if (FThread.joinable()) FThread.join();
  }
  // The port of the start, unless ALines names one.
  void WriteIni(const std::string& ALines) {
    const std::string port =
        ALines.find("Port=") == std::string::npos ? "Port=" + std::to_string(FPort) + "\r\n" : "";
    WriteFile(FDir / "FServer.ini", "[Setup]\r\n" + port + "FailedLoginDelayMs=0\r\n" + ALines);
  }
  std::string TransferLog() {
    std::string all;
    for (const auto& n : ListNames(FDir / "log"))
      if (n.starts_with("Transfer")) all += ReadFile(FDir / ("log/" + n));
    return all;
  }
  // Asks for a reload and waits for its line in the transfer log.
  std::string Reload() {
    const size_t before = TransferLog().size();
    FControl.Post(kControlParamChange);
    for (int i = 0; i < 500; ++i) {
      const std::string log = TransferLog();
      if (size_t at = log.find("event=reload", before); at != std::string::npos)
        return log.substr(at, log.find('\n', at) - at);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "(no reload line)";
  }
  std::string SystemLogText() {
    std::lock_guard<std::mutex> g(FLock);
    std::string all;
    for (const auto& l : FSystemLog) all += l + "\n";
    return all;
  }
  // The reply letter to a login with APassword on a new connection.
  char Login(const std::string& APassword) {
    TTcpClient conn;
    std::string error;
    if (!conn.Connect("127.0.0.1", FPort, error)) return '?';
    conn.SetReceiveTimeout(3000);
    char head[3];
    if (!conn.RecvExact(head, 3)) return '?';
    const std::string login = EncodeFrame('U', "john@" + APassword);
    conn.SendAll(login.data(), login.size());
    return conn.RecvExact(head, 3) ? head[0] : '?';
  }

  ScopedTempDir FDir;
  int FPort = 0;
  TServiceControl FControl;
  std::unique_ptr<TMoxalFServer> FServer;
  std::thread FThread;
  std::string FError;
  std::mutex FLock;
  std::vector<std::string> FSystemLog;  // guarded by FLock
};

TEST_F(ServerReloadTest, NewValuesReachNewLoginsAndTheLogsNameTheKeysOnly) {
  ASSERT_EQ(Login("old"), kReady);
  WriteIni("Password=new-pass\r\nDebugLog=1\r\nMaxConnections=50\r\n");
  EXPECT_EQ(Reload(), "event=reload result=ok changed=\"Password,DebugLog,MaxConnections\"");
  EXPECT_EQ(Login("new-pass"), kReady);
  EXPECT_EQ(Login("old"), kLoginPrompt);
  EXPECT_TRUE(FServer->Settings().DebugLog);
  EXPECT_TRUE(FServer->Log()->DebugEnabled());
  EXPECT_EQ(FServer->Server.MaxConnections, 50u);
  const std::string told = SystemLogText();
  EXPECT_NE(told.find("I Settings reloaded; changed: Password,DebugLog,MaxConnections"),
            std::string::npos)
      << told;
  EXPECT_EQ(told.find("new-pass"), std::string::npos) << told;
  EXPECT_EQ(TransferLog().find("new-pass"), std::string::npos);
  // Nothing changed: said so, and nothing moves.
  EXPECT_EQ(Reload(), "event=reload result=ok changed=\"\"");
}

// Whether UsersDir counts as shared storage is decided again by a reload
// (a look at its file system), and the system log says what it now is.
TEST_F(ServerReloadTest, SharedStorageIsDecidedAgain) {
  WriteIni("Password=old\r\nDebugLog=0\r\nSharedStorage=1\r\n");
  EXPECT_EQ(Reload(), "event=reload result=ok changed=\"SharedStorage\"");
  EXPECT_EQ(FServer->Settings().SharedStorage, TSharedStorage::Yes);
  WriteIni("Password=old\r\nDebugLog=0\r\nSharedStorage=no\r\n");
  EXPECT_EQ(Reload(), "event=reload result=ok changed=\"SharedStorage\"");
  const std::string told = SystemLogText();
  EXPECT_NE(told.find("I Reload: UsersDir is on shared storage ("), std::string::npos) << told;
  EXPECT_NE(told.find("; SharedStorage=1): outbox files wait until unchanged for 10 s"),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("; SharedStorage=0): a lease tells"), std::string::npos) << told;
}

TEST_F(ServerReloadTest, SettingsThatFailTheCheckKeepEveryOldValue) {
  const struct {
    const char* Name;
    const char* Lines;
    const char* Reason;  // in the reload line
  } cases[] = {
      {"negative limit", "Password=new\r\nDebugLog=1\r\nMaxConnections=-1\r\n", "MaxConnections=-1"},
      {"exempt list that does not read", "Password=new\r\nPenaltyExempt=10.0.0.0/8 nonsense\r\n",
       "nonsense is not an address"},
      {"port out of range", "Password=new\r\nPort=70000\r\n", "Port=70000"},
      {"hook that is no program", "Password=new\r\nUploadCommand=relative/hook\r\n",
       "UploadCommand=relative/hook"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteIni(c.Lines);
    const std::string line = Reload();
    EXPECT_TRUE(line.starts_with("event=reload result=failed reason=\"")) << line;
    EXPECT_NE(line.find(c.Reason), std::string::npos) << line;
    EXPECT_EQ(Login("old"), kReady);
    EXPECT_EQ(Login("new"), kLoginPrompt);
    EXPECT_EQ(FServer->Settings().AccessPassword, "old");
    EXPECT_FALSE(FServer->Log()->DebugEnabled());
    EXPECT_EQ(FServer->Settings().Port, FPort);
  }
  EXPECT_NE(SystemLogText().find("E Reload failed; the settings in force are kept: "),
            std::string::npos);
}

TEST_F(ServerReloadTest, APortChangeWaitsForARestart) {
  const int other = FreePort();
  WriteIni("Password=old\r\nPort=" + std::to_string(other) + "\r\nLoginTimeoutMs=4000\r\n");
  EXPECT_EQ(Reload(), "event=reload result=ok changed=\"LoginTimeoutMs\" restart=\"Port\"");
  EXPECT_EQ(Login("old"), kReady);  // still on the old port
  EXPECT_EQ(FServer->Settings().Port, FPort);
  EXPECT_EQ(FServer->Settings().LoginTimeoutMs, 4000);
  EXPECT_NE(SystemLogText().find("Reload: Port=" + std::to_string(other) + " needs a restart; " +
                                 std::to_string(FPort) + " kept"),
            std::string::npos)
      << SystemLogText();
}

TEST_F(ServerReloadTest, APasswordFileIsReadAgainEvenUnderTheSameName) {
  if (!PasswordHashAvailable()) GTEST_SKIP() << "no crypt with yescrypt";
  std::string hash, error;
  ASSERT_TRUE(HashPassword("johns-own", hash, error)) << error;
  WriteFile(FDir / "passwords", "mary:" + hash + "\n");
  WriteIni("Password=old\r\nPasswordFile=passwords\r\n");
  EXPECT_EQ(Reload(), "event=reload result=ok changed=\"PasswordFile\"");
  EXPECT_EQ(Login("old"), kReady) << "no entry: the shared password";
  // As --set-password leaves it: the settings file is the same.
  WriteFile(FDir / "passwords", "mary:" + hash + "\njohn:" + hash + "\n");
  EXPECT_EQ(Reload(), "event=reload result=ok changed=\"\"");
  EXPECT_EQ(Login("old"), kLoginPrompt);
  EXPECT_EQ(Login("johns-own"), kReady);
  // A file that does not read keeps the book in force.
  WriteFile(FDir / "passwords", "john\n");
  const std::string line = Reload();
  EXPECT_TRUE(line.starts_with("event=reload result=failed reason=")) << line;
  EXPECT_EQ(Login("johns-own"), kReady);
  EXPECT_EQ(Login("old"), kLoginPrompt);
}

// The same with a service manager listening on NOTIFY_SOCKET, set before
// the server's threads start and taken away after they end.
class ServerReloadNotifyTest : public ServerReloadTest {
 protected:
  void SetUp() override {
    const std::string path = FNotifyDir.Path() + "notify";
    FSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(FSocket, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval wait{3, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ServerReloadTest::SetUp();
  }
  void TearDown() override {
    ServerReloadTest::TearDown();
    ::unsetenv("NOTIFY_SOCKET");
    if (FSocket >= 0) ::close(FSocket);
  }
  // The next message, "" when none came in time.
  std::string Next() {
    char buf[4096];
    const ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  ScopedTempDir FNotifyDir;
  int FSocket = -1;
};

TEST_F(ServerReloadNotifyTest, TheServiceManagerHearsReloadingWithItsClockThenReady) {
  ASSERT_EQ(Next(), "READY=1\nSTATUS=Running");  // the start
  const std::string head = "RELOADING=1\nMONOTONIC_USEC=";
  const struct {
    const char* Name;
    const char* Lines;
  } cases[] = {
      {"good settings", "Password=other\r\n"},
      {"settings that fail the check", "MaxConnections=-1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteIni(c.Lines);
    const int64_t before = NowMicroTick();
    FControl.Post(kControlParamChange);
    const std::string reloading = Next();
    const std::string ready = Next();
    const int64_t after = NowMicroTick();
    ASSERT_TRUE(reloading.starts_with(head)) << reloading;
    const size_t end = reloading.find('\n', head.size());
    ASSERT_NE(end, std::string::npos) << reloading;
    // systemd takes a reload as this one only when it began after the signal.
    const int64_t usec = std::stoll(reloading.substr(head.size(), end - head.size()));
    EXPECT_GE(usec, before);
    EXPECT_LE(usec, after);
    EXPECT_TRUE(reloading.substr(end).starts_with("\nSTATUS=")) << reloading;
    EXPECT_EQ(ready, "READY=1\nSTATUS=Running");
  }
}

}  // namespace
}  // namespace moxf::test
