// A reload of the real program under load: handhelds upload and collect
// files in a loop while the settings file is rewritten and SIGHUP arrives.
// No transfer may fail or be cut; new logins follow the new password at
// once; DebugLog takes effect; settings that fail the check change nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "TestUtil.h"
#include "platform/PasswordHash.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;

constexpr int kBlock = 512;  // of the 'U' login

// Handhelds that each log in, then upload and collect files over one
// connection for a few rounds, and connect again, until told to stop. A
// refused login is tried once more with the other password (the handheld
// cannot know when the reload lands); anything else that goes wrong is a
// failure.
class TLoad {
 public:
  TLoad(TServerProcess& AServer, std::vector<std::string> APasswords)
      : FServer(AServer), FPasswords(std::move(APasswords)) {}
  ~TLoad() { Stop(); }

  void Start(int AHandhelds) {
    for (int i = 0; i < AHandhelds; ++i) {
      const std::string account = "hand" + std::to_string(i);
      FServer.AddAccount(account);
      FThreads.emplace_back([this, account, i] { Run(account, static_cast<unsigned>(i)); });
    }
  }
  void Stop() {
    FStop = true;
    for (auto& t : FThreads) t.join();
    FThreads.clear();
  }
  // Waits until every handheld has finished AMore transfers from now on.
  bool AwaitTransfers(long AMore) {
    const long goal = FDone.load() + AMore * static_cast<long>(FThreads.size());
    for (int i = 0; i < 3000 && FDone.load() < goal; ++i) std::this_thread::sleep_for(10ms);
    return FDone.load() >= goal;
  }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> g(FLock);
    return FFailures;
  }

 private:
  void Fail(const std::string& AWhat) {
    std::lock_guard<std::mutex> g(FLock);
    FFailures.push_back(AWhat);
  }
  bool Login(TRawClient& AConn, const std::string& AAccount) {
    for (const auto& password : FPasswords) {
      TFrame f = AConn.Login('U', AAccount + "@" + password);
      if (f.Cmd == kReady) return true;
      if (f.Cmd != kLoginPrompt) {
        Fail(AAccount + ": login answered '" + std::string(1, f.Cmd) + "'");
        return false;
      }
    }
    Fail(AAccount + ": no password was taken");
    return false;
  }
  void Run(const std::string& AAccount, unsigned ASeed) {
    for (unsigned n = 0; !FStop; ++n) {
      TRawClient conn;
      if (!conn.Connect(FServer.Port())) {
        Fail(AAccount + ": no connection");
        return;
      }
      if (!Login(conn, AAccount)) return;
      for (int round = 0; round < 4 && !FStop; ++round, ++n) {
        const std::string data = RandomBytes(20000 + n % 700, ASeed * 1000 + n);
        std::string why;
        const int32_t count = conn.Upload("up" + std::to_string(n) + ".bin", data, kBlock, &why);
        if (count != static_cast<int32_t>(data.size())) {
          Fail(AAccount + ": upload " + std::to_string(n) + " - " + why);
          return;
        }
        ++FDone;
        const std::string name = "out" + std::to_string(n) + ".bin";
        const std::string out = RandomBytes(9000 + n % 300, ASeed * 7777 + n);
        WriteFile(FServer.Home(AAccount) + name, out);
        std::vector<TDelivered> got;
        if (!conn.ReceiveOutbox(kBlock, got, why)) {
          Fail(AAccount + ": delivery " + std::to_string(n) + " - " + why);
          return;
        }
        if (got.size() != 1 || got[0].Name != name || got[0].Data != out) {
          Fail(AAccount + ": delivery " + std::to_string(n) + " brought something else");
          return;
        }
        ++FDone;
      }
    }
  }

  TServerProcess& FServer;
  const std::vector<std::string> FPasswords;
  std::atomic<bool> FStop{false};
  std::atomic<long> FDone{0};
  std::vector<std::thread> FThreads;
  std::mutex FLock;
  std::vector<std::string> FFailures;  // guarded by FLock
};

// The reply to a login on a new connection.
char LoginReply(int APort, const std::string& APassword) {
  TRawClient conn;
  if (!conn.Connect(APort)) return '?';
  return conn.Login('U', "hand0@" + APassword).Cmd;
}

// Sets the keys in the settings file as an administrator's editor would,
// keeping every other line (the upload counter the server writes among
// them). A counter write of the server that read the file just before is
// waited out, and the edit made again when it was lost.
void EditSettings(TServerProcess& AServer, const std::vector<std::string>& ALines) {
  const std::string path = AServer.Dir() + "FServer.ini";
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string text = ReadFile(path);
    for (const auto& line : ALines) {
      const std::string key = line.substr(0, line.find('=') + 1);
      const size_t at = text.find("\r\n" + key);
      if (at == std::string::npos) {
        text += line + "\r\n";
      } else {
        const size_t end = text.find("\r\n", at + 2);
        text.replace(at + 2, end - at - 2, line);
      }
    }
    WriteFile(path, text);
    std::this_thread::sleep_for(1300ms);  // longer than the counter's write interval
    const std::string now = ReadFile(path);
    bool kept = true;
    for (const auto& line : ALines) kept = kept && now.find("\r\n" + line + "\r\n") != std::string::npos;
    if (kept) return;
  }
  ADD_FAILURE() << "the settings file did not keep the edit";
}

// Sends SIGHUP and returns the reload's line of the transfer log.
std::string Reload(TServerProcess& AServer) {
  const size_t before = AServer.TransferLogText().size();
  kill(AServer.Pid(), SIGHUP);
  for (int i = 0; i < 500; ++i) {
    const std::string log = AServer.TransferLogText();
    if (size_t at = log.find("event=reload", before); at != std::string::npos)
      return log.substr(at, log.find('\n', at) - at);
    std::this_thread::sleep_for(10ms);
  }
  return "(no reload line)";
}

TEST(ReloadE2E, PasswordAndDebugLogChangeUnderLoadWithoutCuttingATransfer) {
  TServerProcess server(
      "[Setup]\r\nPassword=first-pw-71\r\nDebugLog=0\r\nFailedLoginDelayMs=0\r\n"
      "PenaltyExempt=127.0.0.0/8\r\n");
  ASSERT_TRUE(server.Start());
  TLoad load(server, {"first-pw-71", "second-pw-82"});
  load.Start(4);
  ASSERT_TRUE(load.AwaitTransfers(10)) << "no load before the reload";  // each has connected again
  EXPECT_EQ(server.LogText().find("Disconnect from"), std::string::npos) << "DebugLog=0 writes none";

  EditSettings(server, {"Password=second-pw-82", "DebugLog=1"});
  EXPECT_EQ(Reload(server), "event=reload result=ok changed=\"Password,DebugLog\"");
  EXPECT_EQ(LoginReply(server.Port(), "first-pw-71"), kLoginPrompt);
  EXPECT_EQ(LoginReply(server.Port(), "second-pw-82"), kReady);
  ASSERT_TRUE(load.AwaitTransfers(8)) << "the load stalled after the reload";
  // Debug lines of connections handled after the reload reach the message log.
  bool debug = false;
  for (int i = 0; i < 300 && !debug; ++i) {
    debug = server.LogText().find("Disconnect from") != std::string::npos;
    if (!debug) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(debug) << server.LogText();

  // Settings that fail the check change nothing, the password least of all.
  const struct {
    const char* Name;
    const char* Bad;
    const char* Good;  // puts the key back
  } bad[] = {
      {"negative limit", "MaxConnections=-1", "MaxConnections=0"},
      {"exempt list that does not read", "PenaltyExempt=127.0.0.0/8 not-a-network",
       "PenaltyExempt=127.0.0.0/8"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.Name);
    EditSettings(server, {"Password=third-pw-93", b.Bad});
    const std::string line = Reload(server);
    EXPECT_TRUE(line.starts_with("event=reload result=failed reason=")) << line;
    EXPECT_EQ(LoginReply(server.Port(), "second-pw-82"), kReady);
    EXPECT_EQ(LoginReply(server.Port(), "third-pw-93"), kLoginPrompt);
    ASSERT_TRUE(load.AwaitTransfers(2)) << "the load stalled after a failed reload";
    EditSettings(server, {"Password=second-pw-82", b.Good});
  }

  load.Stop();
  for (const auto& f : load.Failures()) ADD_FAILURE() << f;
  const std::string transfers = server.TransferLogText();
  EXPECT_EQ(transfers.find("event=upload-failed"), std::string::npos) << transfers;
  EXPECT_EQ(transfers.find("event=delivery-aborted"), std::string::npos) << transfers;
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(transfers.find("-pw-"), std::string::npos) << "a password in the transfer log";
}

TEST(ReloadE2E, ANewHookTakesNewUploadsWhileTheOldOneFinishesItsRun) {
  ScopedTempDir tools;  // outside the program directory
  const std::string calls = tools.Path() + "calls";
  const auto script = [&](const std::string& AName, const std::string& ABody) {
    const std::string path = tools.Path() + AName;
    WriteFile(path, "#!/bin/sh\n" + ABody);
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const std::string first = script("first.sh", "echo \"first $3 begins\" >> '" + calls +
                                                   "'\nsleep 4\necho \"first $3 ends\" >> '" +
                                                   calls + "'\n");
  const std::string second = script("second.sh", "echo \"second $3\" >> '" + calls + "'\n");
  TServerProcess server("[Setup]\r\nPassword=secret\r\nUploadCommand=" + first + "\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  std::string why;
  ASSERT_EQ(conn.Upload("a.txt", "1", kBlock, &why), 1) << why;
  const auto callsAre = [&](const std::string& AText) {
    for (int i = 0; i < 800; ++i) {
      if (PathExists(calls) && ReadFile(calls) == AText) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(callsAre("first a.txt begins\n"));
  EditSettings(server, {"UploadCommand=" + second});
  EXPECT_EQ(Reload(server), "event=reload result=ok changed=\"UploadCommand\"");
  // The connection logged in before the reload goes on; its next upload
  // goes to the new hook while the old one still runs.
  ASSERT_EQ(conn.Upload("b.txt", "2", kBlock, &why), 1) << why;
  EXPECT_TRUE(callsAre("first a.txt begins\nsecond b.txt\nfirst a.txt ends\n")) << ReadFile(calls);
  EXPECT_EQ(server.Stop(), 0);
  const std::string transfers = server.TransferLogText();
  // Both ran to their end: none was killed or dropped.
  size_t clean = 0;
  for (size_t at = 0; (at = transfers.find("result=exit status=0 ", at)) != std::string::npos; ++at)
    ++clean;
  EXPECT_EQ(clean, 2u) << transfers;
  EXPECT_EQ(transfers.find("event=hook-dropped"), std::string::npos) << transfers;
}

// The service manager's side of the notify protocol: a datagram socket
// the program is started with.
class TNotifyListener {
 public:
  TNotifyListener() {
    FPath = FDir.Path() + "notify";
    FSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, FPath.c_str(), sizeof addr.sun_path - 1);
    FBound = FSocket >= 0 && FPath.size() < sizeof addr.sun_path &&
             ::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval wait{20, 0};  // only a failure waits it out
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~TNotifyListener() {
    if (FSocket >= 0) ::close(FSocket);
  }
  bool Bound() const { return FBound; }
  const std::string& Path() const { return FPath; }
  // The next message that ends a start or a reload ("READY=1..."); "" when
  // none came in time.
  std::string NextReady() {
    for (;;) {
      char buf[4096];
      const ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
      if (n <= 0) return {};
      std::string message(buf, static_cast<size_t>(n));
      if (message.starts_with("READY=1")) return message;
    }
  }

 private:
  ScopedTempDir FDir;
  std::string FPath;
  int FSocket = -1;
  bool FBound = false;
};

// What an administrator sees in "systemctl status" after each reload: a
// kept old setting with its time and reason until a good reload, a change
// that waits for a restart until the file no longer asks for one. A
// password set while the server runs is named as changed.
TEST(ReloadE2E, TheStatusTellsWhatEachReloadDidAndAPasswordFileChangeIsNamed) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\nPasswordFile=passwords\r\n");
  WriteFile(server.Dir() + "passwords", "# none yet\n");
  server.AddAccount("hand0");
  TNotifyListener manager;
  ASSERT_TRUE(manager.Bound());
  server.NotifySocket(manager.Path());
  ASSERT_TRUE(server.Start()) << server.StdErr();
  ASSERT_EQ(manager.NextReady(), "READY=1\nSTATUS=Running");
  const std::string port = "Port=" + std::to_string(server.Port());
  const std::string kept = "READY=1\nSTATUS=Running; the reload at \\d\\d:\\d\\d:\\d\\d kept the old settings: ";
  const std::string ini = server.Dir() + "FServer.ini";

  EditSettings(server, {"RequireAcountPasswords=1"});
  EXPECT_TRUE(Reload(server).starts_with("event=reload result=failed reason=\""));
  std::string ready = manager.NextReady();
  EXPECT_TRUE(std::regex_match(ready, std::regex(kept + ".*FServer\\.ini: \\[Setup\\] "
                                                        "RequireAcountPasswords: unknown key; did "
                                                        "you mean RequireAccountPasswords\\?")))
      << ready;

  // The key put right, and a port for the next start.
  std::string text = ReadFile(ini);
  text.replace(text.find("RequireAcountPasswords"), 22, "RequireAccountPasswords");
  text.replace(text.find(port), port.size(), "Port=" + std::to_string(FreePort()));
  WriteFile(ini, text);
  std::this_thread::sleep_for(1300ms);  // the reload takes a file left alone that long at once
  EXPECT_EQ(Reload(server),
            "event=reload result=ok changed=\"RequireAccountPasswords\" restart=\"Port\"");
  EXPECT_EQ(manager.NextReady(), "READY=1\nSTATUS=Running; restart pending for Port");

  // A password set with the settings as they are (as --set-password
  // writes it): the file is named.
  std::string hash, error;
  ASSERT_TRUE(HashPassword("n3w Pass", hash, error)) << error;
  WriteFile(server.Dir() + "passwords", "# none yet\nhand0:" + hash + "\n");
  EXPECT_EQ(Reload(server), "event=reload result=ok changed=\"PasswordFile\" restart=\"Port\"");
  EXPECT_EQ(manager.NextReady(), "READY=1\nSTATUS=Running; restart pending for Port");
  EXPECT_EQ(LoginReply(server.Port(), "n3w Pass"), kReady);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace moxf::test
