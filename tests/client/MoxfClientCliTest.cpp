// The moxfclient program against the real server: uploads of every block
// size, a fetch of home files and a command-file list, help texts and exit
// codes. Output goes to files, so stderr is never a terminal here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"

extern char** environ;

namespace moxf {
namespace {

using test::ListNames;
using test::RandomBytes;
using test::ReadFile;
using test::ScopedTempDir;
using test::WriteFile;

// Exit stays -1 until RunClient stores the child's result: its exit code, or 128 plus the signal
// number if a signal ended it, so a SIGKILL shows as 137.
struct TRun {
  int Exit = -1;
  std::string Out, Err;
};

// Runs moxfclient with AArgs; MOXF_PASSWORD = APassword unless null; stdin is /dev/null.
TRun RunClient(const std::vector<std::string>& AArgs, const char* APassword = "secret") {
  ScopedTempDir io;
  const std::string out = io / "out", err = io / "err";
  std::vector<std::string> env;
  // Drops an inherited MOXF_PASSWORD, so that a null APassword really means none and the variable
  // cannot appear twice. The 14 covers the equals sign, which keeps a longer variable name with
  // the same start.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "MOXF_PASSWORD=", 14) != 0) env.push_back(*e);
  if (APassword) env.push_back(std::string("MOXF_PASSWORD=") + APassword);
  // These arrays hold pointers into the strings of env, prog and args, so none of those may grow
  // or change before execve. Both need a null pointer at the end. They are built before the fork,
  // which leaves the child nothing to allocate.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = MOXF_CLIENT_BIN;
  std::vector<std::string> args = AArgs;
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    setsid();  // no controlling terminal: the password prompt cannot reach one
    execve(prog.c_str(), argv.data(), envp.data());
    // Reached when execve failed. _exit skips the exit handlers and the buffered output copied
    // from the test process, which would otherwise run or be written a second time; 127 is the
    // shell's code for a command that could not be run.
    _exit(127);
  }
  TRun run;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 5 ms instead of blocking, so a client that hangs is killed after 60 seconds and
  // fails its own case rather than stalling the whole run.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.Out = ReadFile(out);
  run.Err = ReadFile(err);
  return run;
}

// A small pattern: '*' stands for any run of bytes, '#' for one digit.
bool Matches(const char* APattern, const char* AText) {
  // The whole text must match, not just a part: an ended pattern accepts an ended text alone, so a
  // pattern for a full line has to include its newline.
  if (*APattern == '\0') return *AText == '\0';
  // Tries the star as an empty run first, then lets it take one character and tries again. For
  // '#*' against '42' the 4 goes to '#', then the star takes the 2.
  if (*APattern == '*')
    return Matches(APattern + 1, AText) || (*AText && Matches(APattern, AText + 1));
  if (*AText == '\0') return false;
  if (*APattern == '#') return *AText >= '0' && *AText <= '9' && Matches(APattern + 1, AText + 1);
  return *APattern == *AText && Matches(APattern + 1, AText + 1);
}

std::string Describe(const TRun& ARun) {
  return "exit " + std::to_string(ARun.Exit) + "\nstdout: " + ARun.Out + "\nstderr: " + ARun.Err;
}

// googletest builds this fixture anew for each test, so every test gets its own server object,
// with the account john, and its own scratch directory.
class TClientCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FServer.Start());
    FServer.AddAccount("john");
  }
  std::vector<std::string> Args(std::vector<std::string> AMore, const std::string& AAccount = "john") {
    std::vector<std::string> a = {"--host", "127.0.0.1", "--port", std::to_string(FServer.Port()),
                                  "--account", AAccount};
    a.insert(a.end(), AMore.begin(), AMore.end());
    return a;
  }
  // The receive dir as client name -> content, the "NN_john_" prefix checked and dropped.
  std::map<std::string, std::string> Received() {
    std::map<std::string, std::string> m;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    for (const auto& n : ListNames(FServer.RecvDir())) {
      // Two upper-case hex digits and '_john_' make 8 characters, so '0A_john_b.bin' becomes
      // 'b.bin'. The size test comes first to keep n[0] and n[1] in range. Any other name fails
      // the test and is left out of the map.
      bool stored = n.size() >= 8 && hex(n[0]) && hex(n[1]) && n.compare(2, 6, "_john_") == 0;
      EXPECT_TRUE(stored) << n;
      if (stored) m[n.substr(8)] = ReadFile(FServer.RecvDir() + n);
    }
    return m;
  }
  test::TServerProcess FServer;
  ScopedTempDir FDir;
};

TEST_F(TClientCliTest, UploadsEverySizeWithEachBlockSize) {
  std::map<std::string, std::string> sent;
  // The sizes sit on both sides of a block's end, for 512 at 511, 512 and 513, where the count of
  // blocks or the length of the last one changes; 0 and 300000 add the empty and the many-block
  // file.
  for (int bs : {512, 1456, 8192}) {
    std::vector<std::string> args = {"upload", "--block-size", std::to_string(bs)};
    std::string expectedOut;
    for (size_t size : {size_t{0}, size_t{1}, size_t(bs - 1), size_t(bs), size_t(bs + 1),
                        size_t{300000}}) {
      // The block size is part of the name, so the 18 files stay apart in the receive dir and can
      // be compared in one go at the end.
      std::string name = "b" + std::to_string(bs) + "_" + std::to_string(size) + ".bin";
      sent[name] = RandomBytes(size, static_cast<unsigned>(size + bs));
      WriteFile(FDir / name, sent[name]);
      args.push_back(FDir / name);
      expectedOut += "uploaded " + name + " (" + std::to_string(size) + " bytes)\n";
    }
    TRun run = RunClient(Args(args));
    EXPECT_EQ(run.Exit, 0) << Describe(run);
    EXPECT_EQ(run.Out, expectedOut);
    EXPECT_EQ(run.Err, "");  // not a terminal: no progress bar
  }
  EXPECT_EQ(Received(), sent);
}

TEST_F(TClientCliTest, FetchCollectsHomeFilesAndTheCommandFileList) {
  const std::string home = FServer.Home("john");
  const std::string outside = FDir / "out side/x y.bin";
  test::MakeDirs(FDir / "out side");
  std::map<std::string, std::string> expected = {
      {"empty", ""}, {"a.txt", "hello\n"}, {"big.bin", RandomBytes(300000, 5)},
      {"x y.bin", RandomBytes(20000, 6)}};
  for (const auto& [name, data] : expected)
    if (name != "x y.bin") WriteFile(home + name, data);
  WriteFile(outside, expected["x y.bin"]);
  // The path is quoted because it holds blanks; the fields after it and the CRLF must not end up
  // in the file name. The file is expected in the target under its last path part, 'x y.bin'.
  WriteFile(home + "command.upd", "\"" + outside + "\",more,fields\r\n");
  const std::string target = FDir / "target/";
  test::MakeDirs(target);

  TRun run = RunClient(Args({"fetch", target, "--block-size", "1456"}));
  EXPECT_EQ(run.Exit, 0) << Describe(run);
  EXPECT_EQ(run.Err, "");
  for (const auto& [name, data] : expected) {
    EXPECT_EQ(ReadFile(target + name), data) << name;
    EXPECT_NE(run.Out.find("fetched " + name + " (" + std::to_string(data.size()) + " bytes) -> " +
                           target + name + "\n"),
              std::string::npos)
        << run.Out;
  }
  // Rules out extras, such as command.upd itself or a leftover temporary file.
  EXPECT_EQ(ListNames(target).size(), expected.size());
  EXPECT_TRUE(ListNames(home).empty());  // delivered home files and command.upd are gone
  // A file named by the command file is copied, not moved: it must outlive its delivery, unlike
  // the home files.
  EXPECT_EQ(ReadFile(outside), expected["x y.bin"]);

  // Home is empty by now, so both runs below have nothing to deliver. With --quiet even the line
  // saying so is held back, which the second of them prints.
  run = RunClient(Args({"--quiet", "fetch", target}));
  EXPECT_EQ(run.Exit, 0) << Describe(run);
  EXPECT_EQ(run.Out, "");
  run = RunClient(Args({"fetch", target}));
  EXPECT_EQ(run.Out, "nothing to fetch\n");
}

TEST_F(TClientCliTest, ExitCodesAndOutput) {
  const int unused = test::FreePort();
  const struct {
    const char* What;
    std::vector<std::string> Args;
    const char* Password;
    int Exit;
    const char* Out;  // a pattern (see Matches) for stdout
    const char* Err;  // and for stderr: one line on failure, nothing on success
  } cases[] = {
      {"login", Args({"login"}), "secret", 0, "login accepted: account john, block size 8192*\n",
       ""},
      {"time", Args({"time"}), "secret", 0, "####-##-## ##:##:##\n", ""},
      {"wrong password", Args({"login"}), "Secret", 3, "",
       "moxfclient: login refused: wrong password or no such account\n"},
      {"no home directory", Args({"upload", FDir / "f"}, "nobody"), "secret", 3, "",
       "moxfclient: login refused: wrong password or no such account\n"},
      {"server not running", {"login", "--host", "127.0.0.1", "--port", std::to_string(unused),
                              "--account", "john"},
       "secret", 4, "", "moxfclient: cannot connect to 127.0.0.1 port #*: *\n"},
      {"no password, no terminal", Args({"login"}), nullptr, 2, "", "moxfclient: no password*\n"},
      {"missing account", {"login", "--port", "1"}, "secret", 2, "", "moxfclient: --account*\n"},
      {"unknown option", Args({"login", "--fast"}), "secret", 2, "", "moxfclient: unknown option*\n"},
      {"unknown command", Args({"send"}), "secret", 2, "", "moxfclient: unknown command*\n"},
      {"bad block size", Args({"login", "--block-size", "1000"}), "secret", 2, "",
       "moxfclient: --block-size*\n"},
      {"fetch upload-only", Args({"fetch", FDir.Path(), "--upload-only"}), "secret", 2, "",
       "moxfclient: fetch needs*\n"},
      {"missing file", Args({"upload", FDir / "f", FDir / "missing"}), "secret", 7, "",
       "moxfclient: cannot read *missing: No such file or directory\n"},
      {"target is a file", Args({"fetch", FDir / "f"}), "secret", 7, "",
       "moxfclient: *f is not a directory\n"},
      {"target below nothing", Args({"fetch", FDir / "no/such"}), "secret", 7, "",
       "moxfclient: *such is not a directory\n"},
      {"missing target is made", Args({"fetch", FDir / "newdir"}), "secret", 0,
       "nothing to fetch\n", ""},
  };
  WriteFile(FDir / "f", "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TRun run = RunClient(c.Args, c.Password);
    EXPECT_EQ(run.Exit, c.Exit) << Describe(run);
    EXPECT_TRUE(Matches(c.Out, run.Out.c_str())) << run.Out;
    EXPECT_TRUE(Matches(c.Err, run.Err.c_str())) << run.Err;
    // Needed beside the pattern, as '*' also matches newlines and would let further lines through.
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), c.Exit == 0 ? 0 : 1);
  }
  EXPECT_TRUE(ListNames(FServer.RecvDir()).empty());  // a missing file uploads none of the others
  EXPECT_TRUE(moxf::test::PathExists(FDir / "newdir"));
}

TEST(ClientCliHelpTest, HelpListsEveryCommandAndExitCode) {
  // The last entry is an empty argument list: a usage error that points to --help rather than
  // printing the help, hence the early continue.
  for (const auto& args : {std::vector<std::string>{"--help"}, {"-h"}, {}}) {
    TRun run = RunClient(args);
    if (args.empty()) {
      EXPECT_EQ(run.Exit, 2);
      EXPECT_EQ(run.Err, "moxfclient: no command given (see moxfclient --help)\n");
      continue;
    }
    EXPECT_EQ(run.Exit, 0);
    for (const char* word : {"login", "upload FILE", "fetch DIR", "time", "--host", "--port",
                             "--account", "--block-size", "--variant", "--upload-only", "--quiet",
                             "MOXF_PASSWORD"})
      EXPECT_NE(run.Out.find(word), std::string::npos) << word;
    // The newline and blanks around the code tie it to the start of its own line in the list, so a
    // digit elsewhere in the help does not count.
    for (int code : {0, 2, 3, 4, 5, 6, 7})
      EXPECT_NE(run.Out.find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;
  }
  for (const char* cmd : {"login", "upload", "fetch", "time"}) {
    // --help wins over the command's missing arguments and works on either side of it, without a
    // server. rfind with position 0 tests for a prefix.
    TRun before = RunClient({cmd, "--help"});
    TRun after = RunClient({"--help", cmd});
    EXPECT_EQ(before.Exit, 0);
    EXPECT_EQ(before.Out.rfind(std::string("Usage: moxfclient ") + cmd, 0), 0u) << before.Out;
    EXPECT_EQ(after.Out, before.Out);
  }
}

}  // namespace
}  // namespace moxf
