// What an administrator watching the real program's logs and sockets sees:
// the start line on disk while it serves (and after a kill), the transfer
// log there from the start, a second instance that cannot listen leaving
// the running one's log alone, and ListenAddress serving only what it names.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "RawClient.h"
#include "platform/TcpClient.h"
#include "platform/TcpServer.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;

// Every file of the log directory with its content.
std::map<std::string, std::string> LogFiles(const TServerProcess& AServer) {
  std::map<std::string, std::string> out;
  for (const auto& n : ListNames(AServer.Dir() + "log/")) out[n] = ReadFile(AServer.Dir() + "log/" + n);
  return out;
}

TEST(ServerLogsE2E, TheStartLineIsOnDiskWhileServingAndSurvivesAKill) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\nDebugLog=0\r\n");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  EXPECT_EQ(LogLineTexts(server.LogText()), std::vector<std::string>{"Start Log"});
  server.Kill();
  EXPECT_EQ(LogLineTexts(server.LogText()), std::vector<std::string>{"Start Log"});
}

TEST(ServerLogsE2E, TheDaysTransferLogExistsFromTheStart) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\nDebugLog=0\r\n");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  // No event yet: the readiness probe's connection is only counted.
  std::vector<std::string> transfer;
  for (const auto& [name, text] : LogFiles(server))
    if (name.rfind("Transfer", 0) == 0) transfer.push_back(name + ":" + text);
  ASSERT_EQ(transfer.size(), 1u);
  EXPECT_EQ(transfer[0].substr(transfer[0].find(':')), ":");  // there, and empty
  EXPECT_EQ(server.Stop(), 0);
}

// The transfer log is one file that a rotation turns: renamed away, a
// reload (SIGHUP) makes the server write at the name again, in a new file,
// while the renamed one keeps what it had.
TEST(ServerLogsE2E, AReloadAfterARotationWritesTheTransferLogAtItsNameAgain) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\nDebugLog=0\r\n");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  const std::string name = server.Dir() + "log/Transfer.log";
  ASSERT_TRUE(PathExists(name));
  // Sends SIGHUP; the text of the file at the name once it holds the reload's line.
  const auto reload = [&] {
    kill(server.Pid(), SIGHUP);
    std::string text;
    for (int i = 0; i < 3000 && text.find("event=reload") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      if (PathExists(name)) text = ReadFile(name);
    }
    return text;
  };
  const std::string before = reload();  // a line in the file before the rotation
  ASSERT_NE(before.find("event=reload result=ok"), std::string::npos) << before;
  const std::string rotated = name + ".1";
  ASSERT_EQ(std::rename(name.c_str(), rotated.c_str()), 0);
  const std::string now = reload();
  EXPECT_NE(now.find("event=reload result=ok"), std::string::npos) << now;
  EXPECT_EQ(ReadFile(rotated), before);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerLogsE2E, ASecondInstanceThatCannotListenLeavesTheRunningOnesLogsAlone) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\nDebugLog=0\r\n");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  const auto before = LogFiles(server);
  ASSERT_FALSE(before.empty());
  // The same program, directory and settings again: its port is taken.
  const std::string prog = server.Dir() + "MoxFServ";
  const std::string cmd =
      "timeout 10 '" + prog + "' >/dev/null 2>'" + prog + ".second' </dev/null";
  const int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  const std::string err = ReadFile(prog + ".second");
  EXPECT_NE(err.find("Service failed on execute: Could not bind socket to port " +
                     std::to_string(server.Port())),
            std::string::npos)
      << err;
  EXPECT_EQ(LogFiles(server), before);
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(LogLineTexts(server.LogText()), (std::vector<std::string>{"Start Log", "End Log"}));
}

TEST(ServerLogsE2E, ListenAddressServesOnlyTheAddressesItNames) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address here";
  const struct {
    const char* Setting;
    bool OnIPv6;
  } cases[] = {{"", true}, {"ListenAddress=127.0.0.1\r\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Setting);
    TServerProcess server(std::string("[Setup]\r\nPassword=secret\r\n") + c.Setting);
    ASSERT_TRUE(server.Start()) << server.StdErr();  // it waits for 127.0.0.1
    TTcpClient conn;
    std::string error;
    EXPECT_EQ(conn.Connect("::1", server.Port(), error), c.OnIPv6) << error;
    conn.Close();
    EXPECT_EQ(server.Stop(), 0);
  }
}

// A named address that the machine does not have yet (an interface that
// comes up after the service at boot) does not stop the start; the others
// are served meanwhile.
TEST(ServerLogsE2E, AnAddressNotYetUpDoesNotStopTheStart) {
  // 192.0.2.7 is a documentation address, never one of this machine's.
  TServerProcess server("[Setup]\r\nPassword=secret\r\nListenAddress=127.0.0.1, 192.0.2.7\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(server.Port()));
  EXPECT_TRUE(conn.LoginJohn());
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace moxf::test
