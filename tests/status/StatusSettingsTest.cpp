// The status page's settings: what the start's check refuses.
#include <gtest/gtest.h>

#include "TestUtil.h"
#include "service/SettingsCheck.h"

namespace moxf::test {
namespace {

// Each case adds one line to the same small ini, so a reported error can be laid to that line.
// 70000 and -1 expect different texts: above the range is told apart from below zero.
TEST(StatusSettings, ValuesTheListenerCannotUseStopTheStart) {
  const struct {
    const char* Line;
    const char* Error;  // a part of the one error; null: none
  } cases[] = {
      {"StatusPort=8066", nullptr},
      {"StatusPort=0", nullptr},
      {"StatusPort=70000", "not a port number (0..65535)"},
      {"StatusPort=-1", "not a number of 0 or more"},
      {"StatusAddress=127.0.0.1, ::1", nullptr},
      {"StatusAddress=localhost", "is not an IPv4 or IPv6 address"},
      {"StatusAllow=192.0.2.0/24 ::1", nullptr},
      {"StatusAllow=192.0.2.0/33", "is not an address or a network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    // A new directory for each round keeps one case's ini from reaching the next.
    ScopedTempDir app;
    WriteFile(app / "FServer.ini", std::string("[Setup]\r\nPassword=x\r\n") + c.Line + "\r\n");
    const TSettingsReport report = CheckSettings(app.Path(), DefaultFileSystem());
    if (!c.Error) {
      // front() runs only when the expectation fails, so never on an empty list.
      EXPECT_TRUE(report.Errors.empty()) << report.Errors.front();
      continue;
    }
    // Guards the index below; a failure here ends the whole test, leaving later cases unrun.
    ASSERT_EQ(report.Errors.size(), 1u);
    EXPECT_NE(report.Errors[0].find(c.Error), std::string::npos) << report.Errors[0];
  }
}

}  // namespace
}  // namespace moxf::test
