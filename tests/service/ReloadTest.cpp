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

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <utility>

#include "TestUtil.h"
#include "platform/Clock.h"
#include "platform/PasswordHash.h"
#include "platform/TcpClient.h"
#include "protocol/Frames.h"
#include "service/Reload.h"
#include "service/SettingsCheck.h"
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

// A settings file whose text changes at given moments of a clock that only
// the reload's waits move; a read may be torn (the file written while it
// was read).
class TScriptedFile : public TFileSystemWrapper {
 public:
  struct TState {
    int64_t FromMs;    // on the clock below
    std::string Text;  // what the file holds from then on
    int Error = 0;     // ENOENT: no file then; another: it cannot be read
  };
  std::vector<TState> States;  // by FromMs, the first from long before
  int TornReads = 0;           // the next reads that are torn
  int64_t NowMs = 0;

  TFd OpenRegular(const std::string&, TDirEntry& AEntry, bool) override {
    if (Current().Error) return TFd::Fail(Current().Error);
    AEntry = EntryOf(Current());
    return TFd{7, 0};
  }
  TFsStatus ReadWholeFd(int, size_t, std::string& AContent) override {
    AContent = Current().Text;
    return {};
  }
  TFsStatus StatFd(int, TDirEntry& AEntry) override {
    AEntry = EntryOf(Current());
    if (TornReads > 0 && TornReads--) ++AEntry.Size;  // grew while it was read
    return {};
  }
  TFsStatus Stat(const std::string&, TDirEntry& AEntry) override {
    if (Current().Error) return TFsStatus::Fail(Current().Error);
    AEntry = EntryOf(Current());
    return {};
  }
  TFsStatus Close(int) override { return {}; }
  int64_t FileClockNs() override { return kEpochNs + NowMs * 1000000; }

 private:
  // Some time in 2024, off the whole second.
  static constexpr int64_t kEpochNs = 1700000000LL * 1000000000 + 123456789;
  const TState& Current() const {
    size_t at = 0;
    while (at + 1 < States.size() && States[at + 1].FromMs <= NowMs) ++at;
    return States[at];
  }
  TDirEntry EntryOf(const TState& AState) const {
    TDirEntry e;
    e.IsRegular = true;
    e.Size = static_cast<int64_t>(AState.Text.size());
    e.Device = 1;
    e.Inode = 1;
    e.ModifiedNs = kEpochNs + AState.FromMs * 1000000;
    return e;
  }
};

TEST(ReloadRead, WaitsForAFileBeingWrittenButNotForTheServersOwnCounter) {
  const std::string setup = "[Setup]\r\nPassword=x\r\n";
  const auto counter = [&](int AValue) {
    return setup + "FileSequence=" + std::to_string(AValue) + "\r\n";
  };
  const auto debugLog = [&](int AValue) {
    return setup + "DebugLog=" + std::to_string(AValue) + "\r\n";
  };
  // Rewritten every AStepMs from AFromMs on, each time with AText(i).
  const auto rewritten = [](int64_t AFromMs, int64_t AStepMs,
                            const std::function<std::string(int)>& AText) {
    std::vector<TScriptedFile::TState> states;
    for (int i = 0; AFromMs + i * AStepMs <= 20000; ++i)
      states.push_back({AFromMs + i * AStepMs, AText(i)});
    return states;
  };
  const struct {
    const char* Name;
    std::vector<TScriptedFile::TState> States;
    int TornReads;
    std::string Text;  // what is taken
    int Error;
    bool Whole, Settled, Written;
    int64_t WaitedMs;
  } cases[] = {
      {"written long ago", {{-5000, setup}}, 0, setup, 0, true, true, false, 0},
      {"saved just before and left alone", {{-200, setup}}, 0, setup, 0, true, true, false, 1000},
      {"the server's own counter, rewritten every second",
       rewritten(-200, 1000, [&](int i) { return counter(5 + i); }), 0, counter(6), 0, true, true,
       false, 1000},
      {"the first half, the rest 400 ms later",
       {{-100, "[Setup]\r\nPass"}, {400, setup}}, 0, setup, 0, true, true, true, 2000},
      {"torn twice", {{-5000, setup}}, 2, setup, 0, true, true, true, 100},
      {"rewritten all the time",
       rewritten(-100, 300, debugLog), 0, debugLog(17), 0, true, false, true, 5000},
      {"torn every time", {{-5000, setup}}, 1000000, "", 0, false, false, true, 5000},
      {"missing, then written", {{-5000, "", ENOENT}, {500, setup}}, 0, setup, 0, true, true, true,
       2000},
      {"missing and staying so", {{-5000, "", ENOENT}}, 0, "", ENOENT, true, true, false, 1000},
      {"not readable", {{-5000, "", EACCES}}, 0, "", EACCES, true, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedFile file;
    file.States = c.States;
    file.TornReads = c.TornReads;
    const TSettleRules rules{1000, 5000, [&](int AMs) { file.NowMs += AMs; }};
    const TSettledText read =
        ReadSettledText("/srv/app/FServer.ini", file, rules, [&] { return file.NowMs; });
    EXPECT_EQ(read.Whole, c.Whole);
    EXPECT_EQ(read.Settled, c.Settled);
    EXPECT_EQ(read.Written, c.Written);
    EXPECT_EQ(read.WaitedMs, c.WaitedMs);
    if (c.Whole) {
      EXPECT_EQ(read.File.Text, c.Text);
      EXPECT_EQ(read.File.Read.Error, c.Error);
      EXPECT_FALSE(read.File.Torn);
    }
  }
}

// The start's check and the reader take the keys from the text a read
// found, never from the file again: a reload checks what it applies.
TEST(ReloadRead, TheCheckAndTheReaderTakeTheTextNotTheFile) {
  ScopedTempDir app;
  const TLocations where = LocationsIn(app.Path());
  WriteFile(where.SettingsFile, "[Setup]\r\nPassword=x\r\nMaxConnections=5\r\n");
  const TSettingsText text = ReadSettingsText(where.SettingsFile, DefaultFileSystem());
  ASSERT_TRUE(text.Read);
  EXPECT_FALSE(text.Torn);
  WriteFile(where.SettingsFile, "[Setup]\r\nMaxConnections=-1\r\n");
  const TSettingsReport report = CheckSettings(where, DefaultFileSystem(), text);
  EXPECT_TRUE(report.Errors.empty()) << report.Errors.front();
  const TSettings settings = ReadSettings(where, text);
  EXPECT_EQ(settings.MaxConnections, 5);
  EXPECT_EQ(settings.AccessPassword, "x");
}

// The run loop with its settings file in a temporary program directory.
class ServerReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FPort = FreePort();
    MakeDirs(FDir / "MoxUsers/john");
    WriteIni(FFirstIni);
    TEnvironment env;
    env.AppDir = FDir.Path();
    env.DiskThreads = 2;
    env.SystemLog = [this](const std::string& AText, bool AError) {
      std::lock_guard<std::mutex> g(FLock);
      FSystemLog.push_back((AError ? "E " : "I ") + AText);
    };
    // A file the test has just written waits this long at a reload.
    env.Settle.QuietMs = FQuietMs;
    env.Settle.Wait = [this](int AMs) {
      std::function<void()> during;
      {
        std::lock_guard<std::mutex> g(FLock);
        during = std::exchange(FDuringWait, nullptr);
      }
      if (during) return during();
      std::this_thread::sleep_for(std::chrono::milliseconds(AMs));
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
  std::string FFirstIni = "Password=old\r\nDebugLog=0\r\n";  // what the server starts with
  int FQuietMs = 100;
  // What happens while the next reload waits for the settings file (for
  // the time it asked to wait, which then does not pass).
  std::function<void()> FDuringWait;  // guarded by FLock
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
      {"mistyped key", "Password=new\r\nDebugLog=1\r\nMaxFailedLogin=5\r\n",
       "[Setup] MaxFailedLogin: unknown key; did you mean MaxFailedLogins?"},
      {"key in another letter case", "password=new\r\n",
       "[Setup] password: unknown key; did you mean Password?"},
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
  // The key stayed, the entries did not: the file is named as changed.
  WriteFile(FDir / "passwords", "mary:" + hash + "\njohn:" + hash + "\n");
  EXPECT_EQ(Reload(), "event=reload result=ok changed=\"PasswordFile\"");
  EXPECT_EQ(Login("old"), kLoginPrompt);
  EXPECT_EQ(Login("johns-own"), kReady);
  // Written again with the same entries (in another order): nothing changed.
  WriteFile(FDir / "passwords", "john:" + hash + "\nmary:" + hash + "\n");
  EXPECT_EQ(Reload(), "event=reload result=ok changed=\"\"");
  // A change of a key read after it keeps the reload's order.
  WriteFile(FDir / "passwords", "john:" + hash + "\n");
  WriteIni("Password=old\r\nPasswordFile=passwords\r\nDebugLog=1\r\nRequireAccountPasswords=1\r\n");
  EXPECT_EQ(Reload(),
            "event=reload result=ok changed=\"DebugLog,PasswordFile,RequireAccountPasswords\"");
  // A file that does not read keeps the book in force.
  WriteFile(FDir / "passwords", "john\n");
  const std::string line = Reload();
  EXPECT_TRUE(line.starts_with("event=reload result=failed reason=")) << line;
  EXPECT_EQ(Login("johns-own"), kReady);
  EXPECT_EQ(Login("old"), kLoginPrompt);
}

// A reload while an editor writes the settings file: the file holds the
// first half when the reload begins (no PasswordFile, no
// RequireAccountPasswords: every key missing reads as its default), and
// the rest arrives while the reload waits. What it applies is the whole
// file, and accounts without an entry stay refused.
class ServerReloadWhileWrittenTest : public ServerReloadTest {
 protected:
  void SetUp() override {
    if (!PasswordHashAvailable()) GTEST_SKIP() << "no crypt with yescrypt";
    std::string hash, error;
    ASSERT_TRUE(HashPassword("marys-own", hash, error)) << error;
    WriteFile(FDir / "passwords", "mary:" + hash + "\n");
    FFirstIni = "Password=old\r\nDebugLog=0\r\n" + kProtection;
    // Only the test moves the time a reload waits for.
    FQuietMs = 60000;
    ServerReloadTest::SetUp();
  }
  const std::string kProtection = "PasswordFile=passwords\r\nRequireAccountPasswords=1\r\n";
};

TEST_F(ServerReloadWhileWrittenTest, TheWholeFileIsAppliedNeverItsFirstHalf) {
  const std::string ini = FDir / "FServer.ini";
  ASSERT_EQ(Login("old"), kLoginPrompt) << "john has no entry";
  const std::string whole = "[Setup]\r\nPort=" + std::to_string(FPort) +
                            "\r\nFailedLoginDelayMs=0\r\nPassword=old\r\nDebugLog=1\r\n" +
                            kProtection;
  const std::string half = whole.substr(0, whole.find(kProtection));
  // Written in place, as "cat > FServer.ini" writes: one open file, the
  // first half now, the rest once the reload waits.
  const int fd = ::open(ini.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  const auto rest = [&] {
    const std::string text = whole.substr(half.size());
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  {
    std::lock_guard<std::mutex> g(FLock);
    FDuringWait = [&] {
      rest();
      // The quiet time passes: the file was written a minute ago.
      const timespec past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 1000}};
      EXPECT_EQ(::utimensat(AT_FDCWD, ini.c_str(), past, 0), 0);
    };
  }
  const std::string line = Reload();
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FDuringWait) {
      ADD_FAILURE() << "the reload never waited";
      FDuringWait = nullptr;
      rest();
    }
  }
  EXPECT_TRUE(line.starts_with("event=reload result=ok changed=\"DebugLog\" waited=")) << line;
  EXPECT_TRUE(FServer->Settings().RequireAccountPasswords);
  EXPECT_EQ(FServer->Settings().PasswordFile, FDir / "passwords");
  EXPECT_EQ(Login("old"), kLoginPrompt) << "the shared password let an account without an entry in";
  EXPECT_NE(SystemLogText().find("I Settings reloaded; changed: DebugLog; waited "),
            std::string::npos)
      << SystemLogText();
  EXPECT_NE(SystemLogText().find("FServer.ini being written"), std::string::npos);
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
  const std::string port = "Port=" + std::to_string(FreePort()) + "\r\n";
  const std::string kept = "READY=1\nSTATUS=Running; the reload at \\d\\d:\\d\\d:\\d\\d kept the old settings: ";
  // What the status says after each, in turn: a kept old setting until a
  // reload applies, a pending restart as long as the file asks for one.
  const struct {
    const char* Name;
    std::string Lines;
    std::string Ready;  // a regular expression
  } cases[] = {
      {"good settings", "Password=other\r\n", "READY=1\nSTATUS=Running"},
      {"settings that fail the check", "MaxConnections=-1\r\n",
       kept + ".*/FServer\\.ini: \\[Setup\\] MaxConnections=-1: not a number of 0 or more"},
      {"a mistyped key", "MaxConections=5\r\n",
       kept + ".*/FServer\\.ini: \\[Setup\\] MaxConections: unknown key; did you mean MaxConnections\\?"},
      {"a good one clears it", "Password=other\r\n", "READY=1\nSTATUS=Running"},
      {"a port for the next start", port + "ListenAddress=127.0.0.1\r\n",
       "READY=1\nSTATUS=Running; restart pending for Port, ListenAddress"},
      {"a failure on top", port + "ListenAddress=127.0.0.1\r\nMaxConnections=-1\r\n",
       kept + ".*MaxConnections=-1: not a number of 0 or more; restart pending for Port, "
              "ListenAddress"},
      {"the restart still pending", port + "ListenAddress=127.0.0.1\r\n",
       "READY=1\nSTATUS=Running; restart pending for Port, ListenAddress"},
      {"the start's values back", "", "READY=1\nSTATUS=Running"},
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
    EXPECT_TRUE(std::regex_match(ready, std::regex(c.Ready))) << ready;
  }
}

}  // namespace
}  // namespace moxf::test
