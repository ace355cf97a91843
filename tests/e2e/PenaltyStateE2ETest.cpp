// The penalties by source address across a restart: trust and penalties
// earned before a stop hold after the start, a damaged state file is told in
// the system log and ignored, and a running server writes the file when the
// tables changed (in-process, with a short interval), so that a crash loses
// at most that interval.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "RawClient.h"
#include "SyslogSink.h"
#include "TestUtil.h"
#include "platform/ServiceStatus.h"
#include "service/fMain.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIni =
    "[Setup]\r\nPassword=secret\r\nFailedLoginDelayMs=0\r\nMaxFailedLogins=0\r\n";

// Before the stop the source (the test's own 127.0.0.1) either logs in
// rightly or fails five times; after the start it keeps what it earned. With
// the real five free tries, a trusted source's sixth connection after five
// wrong logins still gets the prompt, and a penalised one gets none at all.
TEST(PenaltyStateE2E, TrustAndPenaltiesOutlastARestart) {
  const struct {
    const char* Name;
    bool Trusted;  // a right login before the stop; else five wrong ones
  } cases[] = {{"trusted", true}, {"penalised", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerProcess server(kIni);
    server.AddAccount("john");
    ASSERT_TRUE(server.Start()) << server.StdErr();
    {
      TRawClient before;
      ASSERT_TRUE(before.Connect(server.Port()));
      if (c.Trusted) {
        ASSERT_TRUE(before.LoginJohn());
      } else {
        for (int i = 0; i < 5; ++i)
          ASSERT_EQ(before.Login('U', "john@wrong" + std::to_string(i)).Cmd, kLoginPrompt);
      }
    }
    ASSERT_EQ(server.Stop(), 0);
    // Addresses only: no account, no password.
    const std::string state = ReadFile(server.Dir() + "penalties.state");
    EXPECT_NE(state.find(c.Trusted ? "\nt 4:7f000001 " : "\nf 4:7f000001 "), std::string::npos)
        << state;
    for (const char* secret : {"john", "secret", "wrong"})
      EXPECT_EQ(state.find(secret), std::string::npos) << state;

    ASSERT_TRUE(server.Start()) << server.StdErr();
    for (int i = 0; i < 6; ++i) {
      TRawClient after;
      const bool prompt = after.Connect(server.Port());
      EXPECT_EQ(prompt, c.Trusted) << "connection " << i;
      if (!prompt) break;
      EXPECT_EQ(after.Login('U', "john@again" + std::to_string(i)).Cmd, kLoginPrompt);
    }
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.TransferLogText().find("reason=penalty") != std::string::npos, !c.Trusted);
  }
}

// A state file that does not read is told and ignored: the server starts
// with empty tables (a penalty the damaged file names does not hold), and
// the stop writes a sound file in its place.
TEST(PenaltyStateE2E, ADamagedFileIsToldAndIgnored) {
  TSyslogSink sink;
  ASSERT_TRUE(sink.Ready());
  const struct {
    const char* Name;
    std::string Text;
    const char* Why;
  } cases[] = {
      {"another version", "MoxFServ penalty state 9\nwritten 1\nend\n", "unknown version 9"},
      {"cut short",
       "MoxFServ penalty state 1\nwritten 1700000000000\nf 4:7f000001 0 9 0 600000\n",
       "cut short"},
      {"no state at all", RandomBytes(300, 7), "not a penalty state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerProcess server(kIni);
    server.AddAccount("john");
    WriteFile(server.Dir() + "penalties.state", c.Text);
    ASSERT_TRUE(server.Start()) << server.StdErr();
    const std::string told = sink.ReadUntil("penalties.state ignored", 20s);
    EXPECT_NE(told, "");
    EXPECT_NE(told.find(c.Why), std::string::npos) << told;
    TRawClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    EXPECT_TRUE(client.LoginJohn());
    EXPECT_EQ(server.Stop(), 0);
    const std::string state = ReadFile(server.Dir() + "penalties.state");
    EXPECT_EQ(state.rfind("MoxFServ penalty state 1\nwritten ", 0), 0u) << state;
    EXPECT_NE(state.find("\nt 4:7f000001 "), std::string::npos) << state;
  }
}

// The server in-process with a short interval: a change of the tables
// reaches the file while the server runs, and an interval without one
// leaves the file as it is.
TEST(PenaltyStateE2E, ARunningServerWritesTheStateWhenItChanged) {
  ScopedTempDir dir;
  const int port = FreePort();
  WriteFile(dir / "FServer.ini", "[Setup]\r\nPort=" + std::to_string(port) + "\r\nPassword=pw\r\n");
  MakeDirs(dir / "MoxUsers/john");
  TEnvironment env;
  env.AppDir = dir.Path();
  env.DiskThreads = 2;
  env.TimerInterval = 10;
  env.PenaltyStateMs = 20;
  env.SystemLog = [](const std::string&, bool) {};
  TMoxalFServer server(env);
  TServiceControl control;
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    try {
      server.ServiceExecute(control);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    ended = true;
  });
  // Stopped however the test ends.
  struct TStop {
    TServiceControl& Control;
    std::thread& Loop;
    ~TStop() {
      Control.Post(kControlStop);
      Loop.join();
    }
  } stop{control, loop};
  for (int i = 0; i < 2000 && !server.Server.Active() && !ended; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(server.Server.Active());
  const std::string path = dir / "penalties.state";
  const auto login = [&] {
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(port));
    ASSERT_TRUE(conn.LoginJohn('U', "pw"));
  };
  // The file as the sweep last wrote it: its inode (a new one for each
  // write), once it names the source.
  const auto written = [&]() -> ino_t {
    for (int i = 0; i < 2000; ++i) {
      struct stat st {};
      if (ReadFile(path).find("\nt 4:7f000001 ") != std::string::npos &&
          ::stat(path.c_str(), &st) == 0)
        return st.st_ino;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  };
  login();
  const ino_t first = written();
  EXPECT_NE(first, 0u);
  // Many sweeps without a change.
  std::this_thread::sleep_for(300ms);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, first) << "written again without a change";
  // A right login renews the trust: a change, written by a later sweep.
  login();
  bool again = false;
  for (int i = 0; i < 2000 && !again; ++i) {
    std::this_thread::sleep_for(10ms);
    again = ::stat(path.c_str(), &st) == 0 && st.st_ino != first;
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace moxf::test
