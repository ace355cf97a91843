// Running another program on Windows: its exit status and standard error
// come back, and one that outlives its time is ended with what it started.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/Process.h"

namespace moxf {
namespace {

std::string Shell() {
  char dir[260];
  unsigned n = ::GetSystemDirectoryA(dir, sizeof dir);
  return std::string(dir, n) + "\\cmd.exe";
}

TEST(WinProcess, ExitStatusStandardErrorAndTimeOut) {
  TProcessResult r = RunProcess({Shell(), "/c", "echo oops 1>&2 & exit 3"}, 30000);
  EXPECT_TRUE(r.Started) << r.Error;
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 3);
  EXPECT_NE(r.StdErr.find("oops"), std::string::npos) << r.StdErr;

  // Kept to its first bytes.
  r = RunProcess({Shell(), "/c", "echo 0123456789 1>&2"}, 30000, 4);
  EXPECT_EQ(r.StdErr, "0123");

  // A loop without end, stopped at a short limit.
  r = RunProcess({Shell(), "/c", "for /l %i in (1,0,2) do @rem"}, 300);
  EXPECT_TRUE(r.Started);
  EXPECT_TRUE(r.TimedOut);

  r = RunProcess({"C:\\no\\such\\program.exe"}, 1000);
  EXPECT_FALSE(r.Started);
  EXPECT_FALSE(r.Error.empty());
}

}  // namespace
}  // namespace moxf
