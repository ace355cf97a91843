// Running a program without a shell: its outcome, its standard error, its
// time limit (which takes what it started along), and the descriptors it
// must not inherit.
#include "platform/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TestUtil.h"

namespace moxf {
namespace {

using test::ReadFile;
using test::ScopedTempDir;
using test::WriteFile;

class ProcessTest : public ::testing::Test {
 protected:
  // A shell script made executable; the program itself runs without a shell.
  std::string Script(const std::string& AName, const std::string& ABody) {
    std::string path = FDir.Path() + AName;
    WriteFile(path, "#!/bin/sh\n" + ABody);
    ::chmod(path.c_str(), 0700);
    return path;
  }
  ScopedTempDir FDir;
};

TEST_F(ProcessTest, OutcomesAndStandardError) {
  const struct {
    const char* Name;
    std::string Body;
    std::vector<std::string> Args;
    int Exit, Signal;
    std::string StdErr;
  } cases[] = {
      {"exit 0", "exit 0\n", {}, 0, 0, ""},
      {"exit 3 with a message", "echo \"no $1\" >&2; exit 3\n", {"a b;c"}, 3, 0, "no a b;c\n"},
      {"arguments reach it unsplit and unexpanded", "printf '%s|' \"$@\" >&2\n",
       {"x y", "$HOME", "*"}, 0, 0, "x y|$HOME|*|"},
      {"killed by a signal", "kill -TERM $$\n", {}, -1, SIGTERM, ""},
      {"standard error is cut", "head -c 10000 /dev/zero | tr '\\0' e >&2\n", {}, 0, 0,
       std::string(4096, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> argv = {Script("s", c.Body)};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    TProcessResult r = RunProcess(argv, 10000);
    EXPECT_TRUE(r.Started) << r.Error;
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitStatus, c.Exit);
    EXPECT_EQ(r.Signal, c.Signal);
    EXPECT_EQ(r.StdErr, c.StdErr);
  }
  TProcessResult missing = RunProcess({FDir.Path() + "nothing-here"}, 1000);
  EXPECT_FALSE(missing.Started);
  EXPECT_EQ(missing.Error, "No such file or directory");
}

TEST_F(ProcessTest, TheTimeLimitOrAStopKillsItAndWhatItStarted) {
  for (bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "stopped from another thread" : "time limit");
    const std::string pidFile = FDir.Path() + "child.pid";
    ::unlink(pidFile.c_str());
    std::string prog = Script("hang", "sleep 60 & echo $! > '" + pidFile + "'\nsleep 60\n");
    TProcessStop stop;
    std::thread stopper([&] {
      if (!byStop) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.Stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // A short limit stands in for a long one; a stop comes long before its limit.
    TProcessResult r = RunProcess({prog}, byStop ? 60000 : 300, 4096, &stop);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(r.TimedOut, !byStop);
    EXPECT_EQ(r.Stopped, byStop);
    EXPECT_EQ(r.ExitStatus, -1);
    const pid_t child = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
    // The child is gone (or a zombie about to be reaped by init).
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
      gone = stat.empty() || stat.find(") Z") != std::string::npos;
      if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone);
  }
}

TEST_F(ProcessTest, NoDescriptorOfTheServerIsInherited) {
  const int fd = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as a socket may be
  ASSERT_GE(fd, 3);
  std::string prog = Script("fds", "[ -e /proc/$$/fd/$1 ] && echo inherited >&2; exit 0\n");
  TProcessResult r = RunProcess({prog, std::to_string(fd)}, 10000);
  ::close(fd);
  EXPECT_EQ(r.StdErr, "");
}

}  // namespace
}  // namespace moxf
