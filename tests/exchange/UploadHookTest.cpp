// The upload hook: one run per stored upload with its arguments, in order,
// off the caller's thread; a hook that hangs is killed at its limit; a full
// queue drops runs rather than holding uploads; every outcome is logged.
#include "exchange/UploadHook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "TestUtil.h"

namespace moxf {
namespace {

using test::ReadFile;
using test::ScopedTempDir;
using test::WriteFile;

size_t Count(const std::string& AText, const std::string& AWhat) {
  size_t n = 0;
  for (size_t at = AText.find(AWhat); at != std::string::npos; at = AText.find(AWhat, at + 1)) ++n;
  return n;
}

class UploadHookTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& ABody) {
    std::string path = FDir.Path() + "hook.sh";
    WriteFile(path, "#!/bin/sh\n" + ABody);
    ::chmod(path.c_str(), 0700);
    return path;
  }
  std::string LogText() { return ReadFile(Log.CurrentName()); }
  static TUploadHook::TJob Job(const std::string& AStored) {
    return {{"0000000a", "192.0.2.1", 4000}, "/recv/" + AStored, "john", "C:\\a b.txt"};
  }

  ScopedTempDir FDir;
  TTransferLog Log{FDir.Path() + "log/"};
  void SetUp() override { test::MakeDirs(FDir.Path() + "log/"); }
};

TEST_F(UploadHookTest, RunsOncePerUploadWithItsArgumentsInOrder) {
  const std::string out = FDir.Path() + "calls";
  TUploadHook hook(Script("printf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" >> '" + out +
                          "'; echo done >&2; exit 4\n"),
                   10000, 100, &Log);
  for (const char* n : {"01_john_a.txt", "02_john_b.txt", "03_john_c.txt"})
    EXPECT_TRUE(hook.Enqueue(Job(n)));
  hook.Drain();
  EXPECT_EQ(ReadFile(out),
            "/recv/01_john_a.txt|john|C:\\a b.txt\n/recv/02_john_b.txt|john|C:\\a b.txt\n"
            "/recv/03_john_c.txt|john|C:\\a b.txt\n");
  const std::string log = LogText();
  EXPECT_NE(log.find("event=hook stored=\"/recv/02_john_b.txt\" result=exit status=4 seconds="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("stderr=\"done\""), std::string::npos) << log;
}

TEST_F(UploadHookTest, AHangingHookIsKilledAndAFullQueueDropsRatherThanWaits) {
  TUploadHook hook(Script("sleep 60\n"), 1500, 1, &Log);  // a short limit stands in for a long one
  int taken = 0;
  for (int i = 0; i < 4; ++i) taken += hook.Enqueue(Job("0" + std::to_string(i) + "_x")) ? 1 : 0;
  // Enqueueing never waits for a hook: the first is still running.
  EXPECT_EQ(LogText().find("event=hook "), std::string::npos);
  EXPECT_GE(taken, 1);
  EXPECT_LE(taken, 2);  // one may already be running, one waits
  hook.Drain();
  const std::string log = LogText();
  EXPECT_NE(log.find("result=killed reason=\"time limit\""), std::string::npos) << log;
  EXPECT_NE(log.find("event=hook-dropped"), std::string::npos) << log;
}

TEST_F(UploadHookTest, AMissingProgramIsLoggedAndTheStopDropsWhatWaits) {
  {
    TUploadHook hook(FDir.Path() + "no-such-hook", 1000, 10, &Log);
    hook.Enqueue(Job("01_a"));
    hook.Drain();
  }
  EXPECT_NE(LogText().find("result=not-started reason=\"No such file or directory\""),
            std::string::npos);
  {
    TUploadHook hook(Script("sleep 60\n"), 300, 10, &Log);
    for (int i = 0; i < 4; ++i) hook.Enqueue(Job("1" + std::to_string(i) + "_b"));
  }  // the stop waits for the one running (to its limit), not for the rest
  EXPECT_NE(LogText().find("reason=\"shutdown\""), std::string::npos);
}

TEST_F(UploadHookTest, TheStopDropsWhatWaitsAndGivesTheRunningHookOnlyTheGrace) {
  const struct {
    const char* Name;
    const char* Rest;  // of the script, after it told that it runs
    int WaitMs;
    const char* Outcome;
  } cases[] = {
      {"ends inside the grace", "sleep 0.3\nexit 0\n", 10000, "result=exit status=0"},
      {"killed when the grace ends", "sleep 60 & sleep 60\n", 300,
       "result=killed reason=\"shutdown\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string pidFile = FDir.Path() + "hook.pid";
    ::unlink(pidFile.c_str());
    // The time limit is far off: only the stop's grace may end the hook.
    TUploadHook hook(Script("echo $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" +
                            pidFile + "'\n" + c.Rest),
                     60000, 10, &Log);
    const size_t before = LogText().size();
    for (int i = 0; i < 3; ++i) hook.Enqueue(Job(std::to_string(i) + "_" + c.Name));
    for (int i = 0; i < 500 && !test::PathExists(pidFile); ++i) ::usleep(10000);
    ASSERT_TRUE(test::PathExists(pidFile));
    const pid_t group = static_cast<pid_t>(std::stol(ReadFile(pidFile)));

    // What waits is dropped and logged at once, and so is what comes later.
    hook.Stop();
    EXPECT_FALSE(hook.Enqueue(Job("9_late")));
    std::string log = LogText().substr(before);
    EXPECT_EQ(Count(log, "event=hook-dropped"), 3u) << log;
    EXPECT_EQ(Count(log, "reason=\"shutdown\""), 3u) << log;

    const auto started = std::chrono::steady_clock::now();
    hook.Finish(c.WaitMs);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    log = LogText().substr(before);
    EXPECT_NE(log.find("event=hook stored=\"/recv/0_" + std::string(c.Name) + "\" " + c.Outcome),
              std::string::npos)
        << log;
    EXPECT_EQ(Count(log, "event=hook "), 1u) << log;
    // Nothing of the hook's process group is left running (a zombie waits for init).
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !test::GroupRunning(group);
      if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone);
  }
}

}  // namespace
}  // namespace moxf
