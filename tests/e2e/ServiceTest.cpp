// The real program in a temporary program directory: start, directories,
// log lines, stop, pause and continue, a port in use, install and uninstall.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "RawClient.h"
#include "platform/TcpClient.h"

namespace moxf::test {
namespace {

// Connects, expects the prompt, logs in; returns the reply letter ('?' when
// no connection or prompt came).
char LoginOver(const std::string& AHost, int APort, const std::string& APayload,
               TRawClient& AConn) {
  if (!AConn.Connect(APort, AHost)) return '?';
  return AConn.Login('U', APayload).Cmd;
}

std::vector<std::string> LogLines(const std::string& AText) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < AText.size()) {
    size_t end = AText.find("\r\n", start);
    if (end == std::string::npos) end = AText.size();
    lines.push_back(AText.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST(ServiceProcess, StartsServesBothFamiliesAndStopsCleanly) {
  TServerProcess server;
  server.AddAccount("john");
  ASSERT_TRUE(server.Start());
  for (const char* dir : {"Recv", "MoxUsers", "log"})
    EXPECT_TRUE(PathExists(server.Dir() + dir)) << dir;

  TRawClient v4, v6;
  EXPECT_EQ(LoginOver("127.0.0.1", server.Port(), "john@secret", v4), 'L');
  std::string error;
  TTcpClient probe;
  if (probe.Connect("::1", server.Port(), error)) {
    probe.Close();
    EXPECT_EQ(LoginOver("::1", server.Port(), "john@secret", v6), 'L');
  }

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(SIGTERM, 5000), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(1));

  std::vector<std::string> names;  // message log files; the transfer log has its own
  for (const auto& n : ListNames(server.Dir() + "log"))
    if (n.rfind("Transfer", 0) != 0) names.push_back(n);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("FServer[1-7]\\.log")));
  auto lines = LogLines(server.LogText());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "..................... - " + server.Dir() + "MoxFServ   Version - 1.0.0.0.");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \d\d/\d\d/\d\d - Start Log)")))
      << lines[1];
  EXPECT_NE(lines.back().find(" - End Log"), std::string::npos);
  // Connections held open at the stop were closed, and their records freed, first.
  std::string log = server.LogText();
  EXPECT_LT(log.find("Disconnect from \"john\""), log.find("DisconnectAll LockList"));
}

TEST(ServiceProcess, DebugLogOffLeavesOnlyHeaderStartAndEnd) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start());
  TRawClient conn;
  EXPECT_EQ(LoginOver("127.0.0.1", server.Port(), "john@wrong", conn), 'O');
  conn.Close();
  EXPECT_EQ(server.Stop(), 0);
  auto lines = LogLines(server.LogText());
  ASSERT_EQ(lines.size(), 3u) << server.LogText();
  EXPECT_EQ(lines[0].substr(0, 24), "..................... - ");
  EXPECT_NE(lines[1].find(" - Start Log"), std::string::npos);
  EXPECT_NE(lines[2].find(" - End Log"), std::string::npos);
}

TEST(ServiceProcess, PortInUseEndsWithFailureStatus) {
  TServerProcess first;
  ASSERT_TRUE(first.Start());
  // A second program on the same settings (same port) cannot bind.
  TServerProcess second;
  WriteFile(second.Dir() + "FServer.ini", ReadFile(first.Dir() + "FServer.ini"));
  EXPECT_FALSE(second.Start());
  EXPECT_NE(second.StdErr().find("Service failed on execute: "), std::string::npos)
      << second.StdErr();
  EXPECT_EQ(first.Stop(), 0);
}

TEST(ServiceProcess, PausedServiceStillServesAndStops) {
  TServerProcess server;
  server.AddAccount("john");
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(server.Stop(SIGUSR1, 200), -1);  // pause: the program keeps running
  TRawClient conn;
  EXPECT_EQ(LoginOver("127.0.0.1", server.Port(), "john@secret", conn), 'L');
  ASSERT_EQ(server.Stop(SIGUSR2, 200), -1);  // continue
  ASSERT_EQ(server.Stop(SIGUSR1, 200), -1);  // pause again, then stop while paused
  EXPECT_EQ(server.Stop(SIGTERM, 3000), 0);
}

// Runs the program with arguments to completion; returns the exit status.
int RunProgram(const std::string& AProg, const std::vector<std::string>& AArgs,
               const std::string& AUnitDir, std::string& AOut, std::string& AErr) {
  std::string out = AProg + ".out", err = AProg + ".err";
  std::string cmd = "MOXF_UNIT_DIR='" + AUnitDir + "' '" + AProg + "'";
  for (const auto& a : AArgs) cmd += " '" + a + "'";
  cmd += " >'" + out + "' 2>'" + err + "' </dev/null";
  int st = std::system(cmd.c_str());
  AOut = ReadFile(out);
  AErr = ReadFile(err);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ServiceProcess, InstallAndUninstallTheUnit) {
  TServerProcess server;  // provides the program in a temporary directory
  std::string prog = server.Dir() + "MoxFServ";
  std::string units = server.Dir() + "units/";
  MakeDirs(units);
  std::string out, err;
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Out;
    bool UnitAfter;
  } cases[] = {
      {{"/install"}, 0, "Service installed successfully\n", true},
      {{"-UNINSTALL"}, 0, "Service uninstalled successfully\n", false},
      {{"/Install", "/uninstall"}, 0, "Service installed successfully\n", true},  // install wins
      {{"-uninstall", "/silent"}, 0, "", false},
      {{"-INSTALL", "/SILENT"}, 0, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunProgram(prog, c.Args, units, out, err), c.Status) << c.Args[0];
    EXPECT_EQ(out, c.Out) << c.Args[0];
    EXPECT_EQ(PathExists(units + "MoxalFServer.service"), c.UnitAfter) << c.Args[0];
  }
  std::string unit = ReadFile(units + "MoxalFServer.service");
  EXPECT_NE(unit.find("Description=File Server for Moxal"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" + prog + "\"\n"), std::string::npos);
  EXPECT_NE(unit.find("Type=notify"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);

  // A failing uninstall shows its error even with /silent.
  ASSERT_EQ(RunProgram(prog, {"/uninstall"}, units, out, err), 0);
  EXPECT_EQ(RunProgram(prog, {"/uninstall", "/silent"}, units, out, err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.rfind("Service \"File Server for Moxal\" failed to uninstall with error: \"", 0), 0u)
      << err;
  // A unit directory that does not exist: the system's error text alone.
  EXPECT_EQ(RunProgram(prog, {"/install"}, server.Dir() + "missing/", out, err), 1);
  EXPECT_EQ(err, "No such file or directory\n");
}

TEST(ServiceProcess, TheInstalledUnitIsConfinedAndRunsAsTheDirectorysOwner) {
  TServerProcess server;
  std::string prog = server.Dir() + "MoxFServ";
  std::string units = server.Dir() + "units/";
  MakeDirs(units);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(server.Dir().c_str(), 65534, 65534), 0);  // nobody's
  }
  WriteFile(server.Dir() + "FServer.ini",
            "[Setup]\r\nUsersDir=/srv/moxf users\r\n"
            "MetricsFile=/var/lib/prometheus/node-exporter/moxfserv.prom\r\n");
  std::string out, err;
  ASSERT_EQ(RunProgram(prog, {"/install", "/silent"}, units, out, err), 0) << err;
  const std::string unit = ReadFile(units + "MoxalFServer.service");
  std::vector<std::string> lines = {
      "ProtectSystem=strict\n",
      // the program directory, a data directory outside it and the metrics
      // file's directory, each may be missing
      "ReadWritePaths=\"-" + server.Dir() + "\" \"-/srv/moxf users/\" "
      "\"-/var/lib/prometheus/node-exporter/\"\n",
      "SystemCallFilter=@system-service\n",
      // uploads stay readable by the service's group
      "UMask=0027\n",
      // files that "command.upd" names under /home, /root or /tmp can be read
      "ProtectHome=read-only\n",
      "NoNewPrivileges=yes\n"};
  if (root) {
    const std::string nobody = ::getpwuid(65534) ? ::getpwuid(65534)->pw_name : "65534";
    lines.push_back("\nUser=" + nobody + "\n");
    // leases on files of other accounts (a back office), nothing else
    lines.push_back("\nCapabilityBoundingSet=CAP_LEASE\nAmbientCapabilities=CAP_LEASE\n");
  }
  for (const auto& l : lines) EXPECT_NE(unit.find(l), std::string::npos) << l << unit;
  if (!root) {
    EXPECT_EQ(unit.find("User="), std::string::npos);
    EXPECT_NE(unit.find("\nCapabilityBoundingSet=\nAmbientCapabilities=\n"), std::string::npos) << unit;
  }
  EXPECT_EQ(unit.find("PrivateTmp="), std::string::npos) << unit;  // /tmp is the system's, read-only

  // Locations named on the command line: the service writes there and
  // nowhere beside the program.
  const std::string data = server.Dir() + "data/", conf = server.Dir() + "etc/",
                    logs = server.Dir() + "logs/";
  MakeDirs(data);
  MakeDirs(conf);
  EXPECT_EQ(unit.find("network-online.target"), std::string::npos) << unit;
  // A server told its addresses waits for the network that brings them.
  WriteFile(conf + "FServer.ini", "[Setup]\r\nListenAddress=127.0.0.1\r\n");
  ASSERT_EQ(RunProgram(prog, {"/install", "/silent", "--dir", data, "-f", conf, "--log-dir", logs},
                       units, out, err), 0) << err;
  const std::string placed = ReadFile(units + "MoxalFServer.service");
  EXPECT_NE(placed.find("\nReadWritePaths=\"-" + data + "\" \"-" + conf + "\" \"-" + logs + "\"\n"),
            std::string::npos) << placed;
  EXPECT_NE(placed.find("\nWants=network-online.target\n"), std::string::npos) << placed;
  EXPECT_NE(placed.find("\nExecStart=\"" + prog + "\" \"--dir\" \"" + data + "\" \"--config\" \"" + conf +
                        "FServer.ini\" \"--log-dir\" \"" + logs + "\"\n"),
            std::string::npos) << placed;

  if (std::system("command -v systemd-analyze >/dev/null") != 0) return;
  const std::string path = units + "MoxalFServer.service";
  // The manual page the unit names is the package's (checked there).
  EXPECT_EQ(std::system(("systemd-analyze verify --man=no '" + path + "' 2>/dev/null").c_str()), 0);
  // --threshold fails the call above the given exposure (20 = 2.0, "OK")
  EXPECT_EQ(std::system(("systemd-analyze security --offline=true --threshold=20 '" + path +
                         "' >/dev/null 2>&1").c_str()), 0);
}

TEST(ServiceProcess, ArgumentsWithoutSwitchMarkRunTheService) {
  for (const char* arg : {"INSTALL", "run"}) {
    TServerProcess server;
    ASSERT_TRUE(server.Start({arg})) << arg;
    EXPECT_EQ(server.Stop(), 0) << arg;
  }
}

}  // namespace
}  // namespace moxf::test
