// The program's command line and its start-up checks: bad settings stop the
// start with one line before the port opens, and "--check" says the same;
// what reads as a default only warns; help, version and unknown switches
// never start the server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "RawClient.h"
#include "TestUtil.h"
#include "service/SettingsCheck.h"

namespace moxf::test {
namespace {

struct TRun {
  int Status = -1;
  std::string Out, Err;
};

// Runs the program to its end (a server that starts after all is stopped
// by the time limit and reads as status 124).
TRun RunToEnd(const TServerProcess& AServer, const std::vector<std::string>& AArgs) {
  const std::string prog = AServer.Dir() + "MoxFServ";
  std::string cmd = "timeout 10 '" + prog + "'";
  for (const auto& a : AArgs) cmd += " '" + a + "'";
  cmd += " >'" + prog + ".out' 2>'" + prog + ".err' </dev/null";
  int st = std::system(cmd.c_str());
  TRun r;
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.Out = ReadFile(prog + ".out");
  r.Err = ReadFile(prog + ".err");
  return r;
}

std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> out;
  for (size_t at = 0, end; (end = AText.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(AText.substr(at, end - at));
  return out;
}

TEST(BadSettings, StopTheStartWithOneLineAndCheckSaysTheSame) {
  const struct {
    const char* Name;
    std::string Setup;      // lines after [Setup] and the test's Port
    std::string Make;       // "dir:NAME" or "file:NAME" made in the program directory
    std::string Expected;   // in the line, after the settings file's path
  } cases[] = {
      {"port not a number", "Port=abc\r\n", "", ": [Setup] Port=abc: not a port number (1..65535)"},
      {"port too high", "Port=70000\r\n", "", ": [Setup] Port=70000: not a port number"},
      {"port zero", "Port=0\r\n", "", ": [Setup] Port=0: not a port number"},
      {"settings file unreadable", "", "dir:FServer.ini", ": cannot be read"},
      {"users directory is a file", "UsersDir=users\r\n", "file:users",
       ": [Setup] UsersDir=users: "},
      {"receive directory cannot be written", "ReceiveFiles=/proc/1/\r\n", "",
       ": [Setup] ReceiveFiles=/proc/1/: cannot write in /proc/1/"},
      {"receive directory cannot be created", "ReceiveFiles=/proc/1/in/\r\n", "",
       ": [Setup] ReceiveFiles=/proc/1/in/: cannot create /proc/1/in/"},
      {"receive directory below a regular file", "ReceiveFiles=blocker/Recv/\r\n",
       "file:blocker", ": [Setup] ReceiveFiles=blocker/Recv/: " },
      {"log directory is a file", "", "file:log", "log/ is not a directory"},
      {"a limit that is no number", "MaxConnections=many\r\n", "",
       ": [Setup] MaxConnections=many: not a number of 0 or more"},
      {"an exempt entry that is no address", "PenaltyExempt=10.0.0.0/8, gateway\r\n", "",
       ": [Setup] PenaltyExempt=10.0.0.0/8, gateway: gateway is not an address or a network"},
      {"a balancer entry that is no address", "ProxyProtocol=10.0.0.5, balancer\r\n", "",
       ": [Setup] ProxyProtocol=10.0.0.5, balancer: balancer is not an address or a network"},
      {"a password file that is missing", "PasswordFile=passwords\r\n", "",
       ": [Setup] PasswordFile=passwords: "},
      {"a password file with a line that does not read", "PasswordFile=passwords\r\n",
       "file:passwords", "passwords:1: no ':' between account and hash"},
      {"a listen address that is no address", "ListenAddress=127.0.0.1, myhost\r\n", "",
       ": [Setup] ListenAddress=127.0.0.1, myhost: myhost is not an IPv4 or IPv6 address"},
      {"a mistyped key", "RequireAcountPasswords=1\r\n", "",
       ": [Setup] RequireAcountPasswords: unknown key; did you mean RequireAccountPasswords?"},
      {"a key in another letter case", "maxconnections=10\r\n", "",
       ": [Setup] maxconnections: unknown key; did you mean MaxConnections?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A later Port line is not read: the first one counts, so the bad one goes first.
    TServerProcess server("[Setup]\r\n" + c.Setup + "Password=secret\r\n");
    const std::string ini = server.Dir() + "FServer.ini";
    if (c.Setup.rfind("Port=", 0) == 0) {
      std::string text = ReadFile(ini);
      size_t port = text.find("\r\nPort=");  // the test's own free port, inserted first
      text.erase(port, text.find("\r\n", port + 2) - port);
      WriteFile(ini, text);
    }
    if (c.Make.rfind("dir:", 0) == 0) {
      if (c.Make == "dir:FServer.ini") ::unlink(ini.c_str());
      MakeDirs(server.Dir() + c.Make.substr(4));
    } else if (c.Make.rfind("file:", 0) == 0) {
      WriteFile(server.Dir() + c.Make.substr(5), "x");
    }
    TRun start = RunToEnd(server, {});
    EXPECT_EQ(start.Status, 1) << start.Err;
    std::vector<std::string> lines = Lines(start.Err);
    std::string failure;
    for (const auto& l : lines)
      if (l.rfind("Service failed on execute: ", 0) == 0) failure = l.substr(27);
    EXPECT_NE(failure.find(c.Expected), std::string::npos) << start.Err;
    TRun check = RunToEnd(server, {"--check"});
    EXPECT_EQ(check.Status, 1);
    EXPECT_NE(check.Err.find("error: " + failure + "\n"), std::string::npos)
        << check.Err << "\nstart said: " << failure;
    EXPECT_EQ(check.Out, "");
  }
}

TEST(BadSettings, DefaultsAreToldButServeAndStayOutOfTheMessageLog) {
  TServerProcess server(
      "[Setup]\r\nPassword=\r\nDebugLog=yes\r\nFileSequence=x\r\nColour=blue\r\n"
      "PerSourcePenalties=on\r\n");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  EXPECT_EQ(server.Stop(), 0);
  const std::string err = server.StdErr();
  for (const char* w : {"[Setup] DebugLog=yes: not a number; the default is used",
                        "[Setup] FileSequence=x: not a number; the default is used",
                        "[Setup] PerSourcePenalties=on: not a number; the default is used",
                        "[Setup] Colour: unknown key, ignored",
                        "[Setup] Password is empty; no login can succeed"})
    EXPECT_NE(err.find(std::string("warning: ") + server.Dir() + "FServer.ini: " + w),
              std::string::npos)
        << w << "\n" << err;
  std::vector<std::string> texts = LogLineTexts(server.LogText());
  EXPECT_EQ(texts, (std::vector<std::string>{"Start Log", "End Log"}));
}

TEST(CommandLine, HelpVersionCheckAndUnknownSwitches) {
  TServerProcess server;
  server.AddAccount("john");
  const struct {
    std::vector<std::string> Args;
    int Status;
    std::string OutStart;  // what standard output begins with
    std::string ErrStart;
  } cases[] = {
      {{"--help"}, 0, "Usage: MoxFServ", ""},
      {{"/HELP"}, 0, "Usage: MoxFServ", ""},
      {{"-version"}, 0, "MoxFServ 1.", ""},
      {{"--Check"}, 0, "(settings file)           " + server.Dir() + "FServer.ini\n", ""},
      {{"-t"}, 0, "(settings file)", ""},
      {{"-h"}, 0, "Usage: MoxFServ", ""},
      {{"-V"}, 0, "MoxFServ 1.0.0.0\n", ""},
      {{"--dir"}, 2, "", "MoxFServ: --dir needs a value\n"},
      {{"--config=", "-t"}, 2, "", "MoxFServ: --config= needs a value\n"},
      {{"--check=yes"}, 2, "", "MoxFServ: unknown switch --check=yes\n"},
      {{"--frobnicate"}, 2, "", "MoxFServ: unknown switch --frobnicate\n\nUsage: MoxFServ"},
      {{"/install", "-x"}, 2, "", "MoxFServ: unknown switch -x\n"},
      {{"run", "/Z"}, 2, "", "MoxFServ: unknown switch /Z\n"},
      {{"run", "/Q"}, 2, "", "MoxFServ: --quiet goes with --check\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    TRun r = RunToEnd(server, c.Args);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_EQ(r.Out.rfind(c.OutStart, 0), 0u) << r.Out;
    EXPECT_EQ(r.Err.rfind(c.ErrStart, 0), 0u) << r.Err;
  }
  EXPECT_EQ(RunToEnd(server, {"--version"}).Out.find('\n'), RunToEnd(server, {"--version"}).Out.size() - 1);
  EXPECT_FALSE(PathExists(server.Dir() + "log"));  // none of these started the server
}

// "--check" tells scripts apart what is good (0), what only warns (2) and
// what stops a start (1), and shows every key a settings file may hold.
TEST(CommandLine, CheckStatusAndEverySettingInForce) {
  TServerProcess server;
  const std::string dir = server.Dir();
  WriteFile(dir + "nosetup.ini", "Port=2078\r\nPassword=secret\r\n");
  WriteFile(dir + "bad.ini", "[Setup]\r\nPort=0\r\n");
  MakeDirs(dir + "empty");
  const struct {
    std::vector<std::string> Args;
    int Status;
    std::string Err;  // found in standard error
  } cases[] = {
      {{"--check"}, 0, ""},
      {{"--check", "-f", dir + "missing.ini"}, 1,
       "error: " + dir + "missing.ini: not found (named by --config)\n"},
      {{"--check", "--dir", dir + "empty"}, 2,
       "warning: " + dir + "empty/FServer.ini: not found; every setting has its default (port 2066, directories in " + dir + "empty/)"},
      {{"--check", "--config=" + dir + "nosetup.ini"}, 2, dir + "nosetup.ini: no section [Setup]"},
      {{"--check", "--config", dir + "bad.ini"}, 1, "error: " + dir + "bad.ini: [Setup] Port=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.back());
    TRun r = RunToEnd(server, c.Args);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
  }
  const std::string out = RunToEnd(server, {"--check"}).Out;
  for (const auto& key : SetupKeys())
    EXPECT_NE(out.find("\n" + key + " "), std::string::npos) << key << " not shown:\n" << out;
  EXPECT_NE(out.find("\nPort                      " + std::to_string(server.Port()) + "\n"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos);  // the password is never shown
}

// The quiet check a service manager runs before a start and a reload:
// nothing on standard output, the findings on standard error, and only
// settings a start refuses fail it. A missing settings file that a switch
// names is one of those, for the start too.
TEST(CommandLine, QuietCheckFailsOnlyOnErrors) {
  TServerProcess server;
  const std::string dir = server.Dir();
  WriteFile(dir + "warns.ini", "[Setup]\r\nPassword=secret\r\nColour=blue\r\n");
  WriteFile(dir + "slip.ini", "[Setup]\r\nPassword=secret\r\nPasword=other\r\n");
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::string Err;  // all of standard error
  } cases[] = {
      {"good", {"-t", "-q"}, 0, ""},
      {"warnings", {"--check", "--quiet", "-f", dir + "warns.ini"}, 0,
       "warning: " + dir + "warns.ini: [Setup] Colour: unknown key, ignored\n"},
      {"a mistyped key", {"/t", "/q", "--config=" + dir + "slip.ini"}, 1,
       "error: " + dir + "slip.ini: [Setup] Pasword: unknown key; did you mean Password?\n"},
      {"a named file that is missing", {"-q", "-t", "-f", dir + "missing.ini"}, 1,
       "error: " + dir + "missing.ini: not found (named by --config)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRun r = RunToEnd(server, c.Args);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.Err);
  }
  // Without -q the same warnings keep their own status.
  EXPECT_EQ(RunToEnd(server, {"-t", "-f", dir + "warns.ini"}).Status, 2);
  // The start refuses a named file that is missing, as the check does.
  const TRun start = RunToEnd(server, {"-f", dir + "missing.ini"});
  EXPECT_EQ(start.Status, 1);
  EXPECT_NE(start.Err.find(dir + "missing.ini: not found (named by --config)"), std::string::npos)
      << start.Err;
  EXPECT_FALSE(PathExists(dir + "log"));
}

// Which defaults are in force is told by --help and --check: a program
// outside /usr/sbin keeps everything beside itself.
TEST(CommandLine, HelpAndCheckTellTheDefaultsInForce) {
  TServerProcess server;
  const std::string dir = server.Dir();
  const std::string help = RunToEnd(server, {"--help"}).Out;
  EXPECT_NE(help.find("DEFAULTS (beside the program file):\n  program directory  " + dir + "\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("  settings file      " + dir + "FServer.ini"), std::string::npos) << help;
  EXPECT_NE(help.find("  log directory      " + dir + "log/"), std::string::npos) << help;
  const std::string check = RunToEnd(server, {"--check"}).Out;
  EXPECT_NE(check.find("(defaults)                beside the program: settings " + dir +
                       "FServer.ini, program directory " + dir + ", logs " + dir + "log/\n"),
            std::string::npos)
      << check;
}

// A start with the settings, the data and the logs each in a place of its
// own, as a packaged server runs: nothing lands beside the program.
TEST(CommandLine, SettingsDataAndLogsWhereTheSwitchesSay) {
  TServerProcess server;
  server.AddAccount("john");  // in the program directory: not the one served
  const std::string conf = server.Dir() + "etc/", data = server.Dir() + "data/",
                    logs = server.Dir() + "logs/";
  MakeDirs(conf);
  MakeDirs(data + "MoxUsers/john/");
  ASSERT_EQ(::rename((server.Dir() + "FServer.ini").c_str(), (conf + "FServer.ini").c_str()), 0);
  WriteFile(conf + "TimeZone.ini",
            "[AccountTimeZones]\r\njohn=Far\r\n[TimeZones]\r\nFar=5\r\n");
  WriteFile(data + "MoxUsers/john/out.txt", "queued");
  ASSERT_TRUE(server.Start({"--dir", data, "-f", conf, "--log-dir=" + logs})) << server.StdErr();
  TRawClient client;
  ASSERT_TRUE(client.Connect(server.Port()));
  ASSERT_TRUE(client.LoginJohn('a'));
  TRawClient uploader;
  ASSERT_TRUE(uploader.Connect(server.Port()));
  ASSERT_TRUE(uploader.LoginJohn('U'));
  EXPECT_EQ(uploader.Upload("up.txt", "data", 8192), 4);
  EXPECT_EQ(server.Stop(), 0);
  int stored = 0;
  for (const auto& e : std::filesystem::directory_iterator(data + "Recv/"))
    stored += e.path().filename().string().ends_with("_john_up.txt");
  EXPECT_EQ(stored, 1);
  EXPECT_NE(ReadFile(conf + "FServer.ini").find("FileSequence=2"), std::string::npos);
  EXPECT_FALSE(PathExists(server.Dir() + "FServer.ini"));
  EXPECT_FALSE(PathExists(server.Dir() + "log"));
  EXPECT_FALSE(PathExists(server.Dir() + "Recv"));
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(logs))
    if (e.path().filename().string().rfind("FServer", 0) == 0) log += ReadFile(e.path().string());
  EXPECT_NE(log.find("Time zone Far change of 5.00 hours to john"), std::string::npos) << log;
}

}  // namespace
}  // namespace moxf::test
