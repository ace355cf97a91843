// The syslog client against a datagram socket of the test's own, named by
// MOXF_SYSLOG_SOCKET: the line as glibc writes it, a log that nobody reads
// (busy within the time allowed, never blocked), and a log that is missing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "TestUtil.h"
#include "platform/ServiceHost.h"

namespace moxf::test {
namespace {

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FPath = FDir.Path() + "log.sock";
    FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(FFd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(FPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, FPath.c_str());
    ASSERT_EQ(::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("MOXF_SYSLOG_SOCKET", FPath.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("MOXF_SYSLOG_SOCKET");
    if (FFd >= 0) ::close(FFd);
  }
  std::string Receive() {
    char buf[2048];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

  ScopedTempDir FDir;
  std::string FPath;
  int FFd = -1;
};

TEST_F(EventLogTest, ALineIsOneDatagramAsGlibcWritesIt) {
  TEventLogWriter writer("MoxalFServer");
  const std::string pid = std::to_string(::getpid());
  const struct {
    bool Error;
    const char* Pri;
  } cases[] = {{false, "<30>"}, {true, "<27>"}};  // facility daemon; info, error
  for (const auto& c : cases) {
    ASSERT_EQ(writer.Write("Refused login from 192.0.2.7", c.Error, 1000), TEventLogResult::Written);
    const std::string got = Receive();
    EXPECT_TRUE(std::regex_match(
        got, std::regex(std::string(c.Pri) +
                        R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d \d\d:\d\d:\d\d )"
                        "MoxalFServer\\[" + pid + "\\]: Refused login from 192\\.0\\.2\\.7")))
        << got;
  }
}

TEST_F(EventLogTest, ALogThatNobodyReadsIsBusyWithinTheTimeAllowed) {
  int rcvbuf = 1024;
  ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  TEventLogWriter writer("MoxalFServer");
  TEventLogResult result = TEventLogResult::Written;
  int written = 0;
  const auto start = std::chrono::steady_clock::now();
  while (written < 100000 && (result = writer.Write("a line", false, 50)) == TEventLogResult::Written)
    ++written;
  EXPECT_EQ(result, TEventLogResult::Busy) << written << " lines went";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Read, the log takes lines again.
  while (!Receive().empty()) {
  }
  EXPECT_EQ(writer.Write("again", false, 1000), TEventLogResult::Written);
}

TEST_F(EventLogTest, AMissingLogFailsAndAReturningOneIsFoundAgain) {
  TEventLogWriter writer("MoxalFServer");
  ASSERT_EQ(writer.Write("first", false, 100), TEventLogResult::Written);
  Receive();
  // The daemon restarts: its socket goes, and comes back under the same name.
  ::close(FFd);
  ::unlink(FPath.c_str());
  EXPECT_EQ(writer.Write("lost", false, 100), TEventLogResult::Failed);
  SetUp();
  EXPECT_EQ(writer.Write("found", false, 100), TEventLogResult::Written);
  EXPECT_NE(Receive().find(": found"), std::string::npos);
}

}  // namespace
}  // namespace moxf::test
