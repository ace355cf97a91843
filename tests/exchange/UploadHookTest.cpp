// The upload hook: one run per stored upload with its arguments, in order,
// off the caller's thread; a hook that hangs is killed at its limit; a full
// queue drops runs rather than holding uploads; every outcome is logged.
#include "exchange/UploadHook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestUtil.h"

namespace moxf {
namespace {

using test::ReadFile;
using test::ScopedTempDir;
using test::WriteFile;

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

}  // namespace
}  // namespace moxf
