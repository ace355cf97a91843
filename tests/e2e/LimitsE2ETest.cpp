// The real program under pressure from the network: descriptors run out and
// come back, connections beyond the limits in total and per address, silent
// connections that never log in, password guessing, and a message log that
// cannot be written. Every interval is set short in "FServer.ini".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <cstdio>

#include "RawClient.h"
#include "platform/PasswordHash.h"
#include "TestUtil.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// What a fresh connection meets: the prompt, the end of the connection, or
// nothing at all within the wait.
enum class TMet { Prompt, Closed, Nothing };

const char* Text(TMet AMet) {
  switch (AMet) {
    case TMet::Prompt: return "the prompt";
    case TMet::Closed: return "a close";
    case TMet::Nothing: return "nothing";
  }
  return "?";
}

// A loopback connection from a source address of the test's choice, so that
// one machine can be several peers.
class TPeerSocket {
 public:
  ~TPeerSocket() { Close(); }
  // Connects from ASource (any local address when empty) to AHost:APort.
  bool Connect(const std::string& AHost, int APort, const std::string& ASource = {}) {
    const bool v6 = AHost.find(':') != std::string::npos;
    FFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0) return false;
    if (v6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(static_cast<uint16_t>(APort));
      inet_pton(AF_INET6, AHost.c_str(), &to.sin6_addr);
      return ::connect(FFd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    if (!ASource.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, ASource.c_str(), &from.sin_addr);
      if (::bind(FFd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(APort));
    inet_pton(AF_INET, AHost.c_str(), &to.sin_addr);
    return ::connect(FFd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  // What arrives first within AMs.
  TMet Meet(int AMs) {
    std::string frame;
    if (!Read(3, frame, AMs)) return FClosed ? TMet::Closed : TMet::Nothing;
    return frame == std::string("O\0\0", 3) ? TMet::Prompt : TMet::Closed;
  }
  bool Send(const std::string& ABytes) {
    return ::send(FFd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(ABytes.size());
  }
  // The letter of the next frame (0 when the connection closed or nothing
  // came within AMs); its payload is read and dropped.
  char NextCmd(int AMs = kRecvTimeoutMs) {
    std::string head, payload;
    if (!Read(3, head, AMs)) return 0;
    const size_t len = static_cast<uint8_t>(head[1]) | static_cast<size_t>(static_cast<uint8_t>(head[2])) << 8;
    if (len > 0 && !Read(len, payload, AMs)) return 0;
    return head[0];
  }
  // True when the server ends the connection within AMs.
  bool ClosedWithin(int AMs) {
    std::string rest;
    while (Read(1, rest, AMs)) rest.clear();
    return FClosed;
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  bool Read(size_t ALen, std::string& AOut, int AMs) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(AMs);
    while (AOut.size() < ALen) {
      const int64_t left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      pollfd p{FFd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[512];
      const ssize_t n = ::recv(FFd, buf, std::min(sizeof buf, ALen - AOut.size()), 0);
      if (n <= 0) {
        FClosed = true;
        return false;
      }
      AOut.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  int FFd = -1;
  bool FClosed = false;
};

bool HasIPv6Loopback(int APort) {
  TPeerSocket probe;
  return probe.Connect("::1", APort);
}

// A fresh client on AHost logs in as john and is answered; false otherwise.
bool FreshLogin(const std::string& AHost, int APort, const std::string& ASource = {}) {
  TPeerSocket conn;
  if (!conn.Connect(AHost, APort, ASource) || conn.Meet(kRecvTimeoutMs) != TMet::Prompt)
    return false;
  conn.Send(EncodeFrame('U', "john@secret"));
  return conn.NextCmd() == kReady;
}

// The same, tried again for up to AMs while the server catches up.
bool LogsInAgainWithin(const std::string& AHost, int APort, int AMs) {
  const auto start = TClock::now();
  do {
    if (FreshLogin(AHost, APort)) return true;
    std::this_thread::sleep_for(50ms);
  } while (MsSince(start) < AMs);
  return false;
}

// Descriptors run out: with the limit derived from them, connections beyond
// it are closed at once; with a limit set above them, accepting pauses. In
// both the program lives on, and serves every address family again once the
// connections end.
TEST(LimitsE2E, RunningOutOfDescriptorsLeavesTheServerServingOnceConnectionsEnd) {
  constexpr unsigned long kDescriptors = 256;
  const struct {
    const char* Name;
    const char* Ini;
    bool EachMetAtOnce;  // every connection finds the prompt or a close at once
  } cases[] = {
      {"limit from the descriptors", "", true},
      {"limit above the descriptors", "MaxConnections=100000\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerProcess server(std::string("[Setup]\r\nPassword=secret\r\nDebugLog=1\r\n") + c.Ini);
    server.AddAccount("john");
    server.LimitChild(RLIMIT_NOFILE, kDescriptors);
    ASSERT_TRUE(server.Start()) << server.StdErr();
    std::vector<std::string> hosts = {"127.0.0.1"};
    if (HasIPv6Loopback(server.Port())) hosts.push_back("::1");

    std::vector<std::unique_ptr<TPeerSocket>> conns;
    int prompts = 0, closes = 0, silent = 0;
    for (size_t i = 0; i < kDescriptors + 150; ++i) {
      auto conn = std::make_unique<TPeerSocket>();
      if (!conn->Connect(hosts[i % hosts.size()], server.Port())) continue;  // a full backlog
      switch (conn->Meet(c.EachMetAtOnce ? 1000 : 20)) {
        case TMet::Prompt: ++prompts; break;
        case TMet::Closed: ++closes; break;
        case TMet::Nothing: ++silent; break;
      }
      conns.push_back(std::move(conn));
    }
    EXPECT_LT(prompts, static_cast<int>(kDescriptors));
    if (c.EachMetAtOnce) {
      // 256 descriptors, less 64 kept back, at four a connection: 48.
      EXPECT_GE(prompts, 40);
      EXPECT_EQ(silent, 0) << "connections beyond the limit were left waiting";
      EXPECT_GT(closes, 150);
    }
    EXPECT_TRUE(server.Running()) << server.StdErr();

    conns.clear();
    for (const auto& host : hosts) {
      SCOPED_TRACE(host);
      EXPECT_TRUE(LogsInAgainWithin(host, server.Port(), 5000));
    }
    EXPECT_EQ(server.Stop(), 0) << server.StdErr();
  }
}

// Beyond the limits a connection is closed at once, while a client within
// them still logs in promptly.
TEST(LimitsE2E, ConnectionsBeyondTheLimitsAreClosedAtOnce) {
  const struct {
    const char* Name;
    const char* Ini;
    int Held;                // connections from 127.0.0.1 that fill the limit
    const char* FreshFrom;   // where the fresh client connects from while they are held
  } cases[] = {
      {"total", "MaxConnections=5\r\n", 5, nullptr},
      {"per address", "MaxConnectionsPerAddress=3\r\n", 3, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerProcess server(std::string("[Setup]\r\nPassword=secret\r\n") + c.Ini);
    server.AddAccount("john");
    ASSERT_TRUE(server.Start()) << server.StdErr();
    std::vector<std::unique_ptr<TPeerSocket>> held;
    for (int i = 0, tries = 0; i < c.Held && tries < 20; ++tries) {
      // The server may still be ending the start-up probe's connection.
      auto conn = std::make_unique<TPeerSocket>();
      ASSERT_TRUE(conn->Connect("127.0.0.1", server.Port(), "127.0.0.1"));
      if (conn->Meet(kRecvTimeoutMs) != TMet::Prompt) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      held.push_back(std::move(conn));
      ++i;
    }
    ASSERT_EQ(held.size(), static_cast<size_t>(c.Held));
    for (int i = 0; i < 3; ++i) {
      TPeerSocket over;
      ASSERT_TRUE(over.Connect("127.0.0.1", server.Port(), "127.0.0.1"));
      const auto start = TClock::now();
      const TMet met = over.Meet(kRecvTimeoutMs);
      EXPECT_EQ(met, TMet::Closed) << Text(met);
      EXPECT_LT(MsSince(start), 1000);
    }
    if (c.FreshFrom) {
      const auto start = TClock::now();
      EXPECT_TRUE(FreshLogin("127.0.0.1", server.Port(), c.FreshFrom));
      EXPECT_LT(MsSince(start), 1000);
    }
    // A place that comes free is taken by the next client.
    held.front()->Close();
    EXPECT_TRUE(LogsInAgainWithin("127.0.0.1", server.Port(), 3000));
    EXPECT_EQ(server.Stop(), 0);
  }
}

// A connection that does not log in within the deadline is closed, whatever
// it sends meanwhile; one that logged in stays.
TEST(LimitsE2E, LoginDeadlineClosesConnectionsThatDoNotLogIn) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\nLoginTimeoutMs=400\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  const struct {
    const char* Name;
    std::string Every100Ms;  // sent every 100 ms
    bool LogIn;
    bool Closed;
  } cases[] = {
      {"silent", "", false, true},
      {"one byte at a time", "M", false, true},
      {"ignored frames", EncodeFrame('M', "keep me"), false, true},
      {"a refused login", EncodeFrame('U', "john@wrong"), false, true},
      {"logged in", EncodeFrame('M', "x"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPeerSocket conn;
    ASSERT_TRUE(conn.Connect("127.0.0.1", server.Port()));
    ASSERT_EQ(conn.Meet(kRecvTimeoutMs), TMet::Prompt);
    if (c.LogIn) {
      conn.Send(EncodeFrame('U', "john@secret"));
      ASSERT_EQ(conn.NextCmd(), kReady);
    }
    const auto start = TClock::now();
    bool closed = false;
    while (!closed && MsSince(start) < 1200) {
      if (!c.Every100Ms.empty()) conn.Send(c.Every100Ms);
      closed = conn.ClosedWithin(100);
    }
    EXPECT_EQ(closed, c.Closed);
    if (closed) {
      EXPECT_GE(MsSince(start), 300);
    }
  }
  EXPECT_EQ(server.Stop(), 0);
}

// Guessing on one connection is answered no faster than the delay and cut
// off at the limit of failures, however fast the guesses come; a connection
// that logs in after a failure goes on.
TEST(LimitsE2E, PasswordGuessingIsSlowedAndCutOff) {
  // The limits of one connection alone: the address's penalty is the next test's.
  TServerProcess server(
      "[Setup]\r\nPassword=secret\r\nFailedLoginDelayMs=250\r\nMaxFailedLogins=3\r\n"
      "PerSourcePenalties=0\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  const struct {
    const char* Name;
    int AtOnce;        // guesses sent in one write (the rest one after the other)
    int Prompts;       // prompts that answer them before the close
  } cases[] = {{"one by one", 1, 2}, {"all in one write", 50, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPeerSocket conn;
    ASSERT_TRUE(conn.Connect("127.0.0.1", server.Port()));
    ASSERT_EQ(conn.Meet(kRecvTimeoutMs), TMet::Prompt);
    const auto start = TClock::now();
    std::string burst;
    for (int i = 0; i < c.AtOnce; ++i) burst += EncodeFrame('U', "john@guess" + std::to_string(i));
    conn.Send(burst);
    int prompts = 0;
    for (int i = 1; i <= 10; ++i) {  // bounded: a server that never cuts must fail, not hang
      const char cmd = conn.NextCmd();
      if (cmd != kLoginPrompt) break;
      ++prompts;
      EXPECT_GE(MsSince(start), 250 * i - 20) << "prompt " << i << " came early";
      if (c.AtOnce == 1) conn.Send(EncodeFrame('U', "john@again"));
    }
    EXPECT_EQ(prompts, c.Prompts);
    EXPECT_TRUE(conn.ClosedWithin(1000));
  }
  TPeerSocket late;
  ASSERT_TRUE(late.Connect("127.0.0.1", server.Port()));
  ASSERT_EQ(late.Meet(kRecvTimeoutMs), TMet::Prompt);
  late.Send(EncodeFrame('U', "john@wrong") + EncodeFrame('U', "john@secret") + EncodeFrame('L', ""));
  EXPECT_EQ(late.NextCmd(), kLoginPrompt);
  EXPECT_EQ(late.NextCmd(), kReady);
  EXPECT_EQ(late.NextCmd(), kTransferEnd);
  EXPECT_EQ(server.Stop(), 0);
}

// Guessing from one address over many connections at once: its first few
// guesses are checked, then it is refused, on the connections it holds open
// and at accept, while a client from another address logs in as fast as
// before. An exempt address, and one whose password was right, are never
// held; nor is any with the penalties turned off.
TEST(LimitsE2E, GuessingFromOneAddressIsPenalisedWhileOthersLogIn) {
  constexpr int kConnections = 40;
  constexpr int kGuessesEach = 3;  // MaxFailedLogins closes each connection after them
  const struct {
    const char* Name;
    const char* Ini;
    bool RightFirst;  // the guessing address logs in rightly first
    bool Penalised;
  } cases[] = {
      {"by default", "", false, true},
      {"exempt network", "PenaltyExempt=10.0.0.0/8, 127.0.0.0/31\r\n", false, false},
      {"the address logged in rightly", "", true, false},
      {"turned off", "PerSourcePenalties=0\r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerProcess server(std::string("[Setup]\r\nPassword=secret\r\nDebugLog=1\r\n"
                                      "FailedLoginDelayMs=0\r\nMaxFailedLogins=3\r\n") +
                          c.Ini);
    server.AddAccount("john");
    ASSERT_TRUE(server.Start()) << server.StdErr();
    const int port = server.Port();
    if (c.RightFirst) {
      ASSERT_TRUE(FreshLogin("127.0.0.1", port, "127.0.0.1"));
    }
    std::vector<std::unique_ptr<TPeerSocket>> guessers;
    for (int i = 0; i < kConnections; ++i) {
      auto conn = std::make_unique<TPeerSocket>();
      ASSERT_TRUE(conn->Connect("127.0.0.1", port, "127.0.0.1"));
      ASSERT_EQ(conn->Meet(kRecvTimeoutMs), TMet::Prompt);
      guessers.push_back(std::move(conn));
    }
    for (int i = 0; i < kConnections; ++i) {
      std::string burst;
      for (int g = 0; g < kGuessesEach; ++g)
        burst += EncodeFrame('U', "john@guess" + std::to_string(i * kGuessesEach + g));
      guessers[static_cast<size_t>(i)]->Send(burst);
    }
    for (auto& conn : guessers) EXPECT_TRUE(conn->ClosedWithin(kRecvTimeoutMs));
    // Now a new connection from the guessing address...
    TPeerSocket again;
    ASSERT_TRUE(again.Connect("127.0.0.1", port, "127.0.0.1"));
    const TMet met = again.Meet(kRecvTimeoutMs);
    EXPECT_EQ(met, c.Penalised ? TMet::Closed : TMet::Prompt) << Text(met);
    // ...and a right login from another one, which is never held up.
    const auto start = TClock::now();
    EXPECT_TRUE(FreshLogin("127.0.0.1", port, "127.0.0.2"));
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(server.Stop(), 0);
    const std::string log = server.LogText();
    size_t checked = 0;
    const std::string denied = "Access denied john - Invalid Password";
    for (size_t at = 0; (at = log.find(denied, at)) != std::string::npos; at += denied.size())
      ++checked;
    EXPECT_EQ(checked, c.Penalised ? 5u : static_cast<size_t>(kConnections * kGuessesEach));
    const std::string transfers = server.TransferLogText();
    EXPECT_EQ(transfers.find("reason=penalty") != std::string::npos, c.Penalised) << transfers;
  }
}

// A message log that cannot be written drops no connection, and with
// DebugLog=0 a peer's reset or guesses leave nothing in the log.
// A flood of wrong logins from many addresses at once, each within its free
// tries, against accounts with their own passwords: the checks that wait are
// bounded, so a fleet address that logged in before is answered at once, a
// new address is answered (if only with a refusal) within its pause, and a
// stop with the flood still sending ends within its grace.
TEST(LimitsE2E, LoginFloodHoldsUpNeitherRightLoginsNorTheStop) {
  constexpr int kAddresses = 200;
  constexpr int kConnectionsEach = 3;
  constexpr int kGraceSeconds = 2;
  std::string alice, bob, error;
  ASSERT_TRUE(HashPassword("alice-pw", alice, error)) << error;
  ASSERT_TRUE(HashPassword("bob-pw", bob, error)) << error;
  TServerProcess server("[Setup]\r\nPassword=secret\r\nPasswordFile=passwords\r\n"
                        "StopGraceSeconds=" + std::to_string(kGraceSeconds) + "\r\n");
  WriteFile(server.Dir() + "passwords", "alice:" + alice + "\nbob:" + bob + "\n");
  server.AddAccount("alice");
  server.AddAccount("bob");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  const int port = server.Port();
  const auto login = [port](const std::string& ASource, const std::string& APayload,
                            int64_t* AMs = nullptr) -> char {
    TPeerSocket conn;
    if (!conn.Connect("127.0.0.1", port, ASource) || conn.Meet(kRecvTimeoutMs) != TMet::Prompt)
      return 0;
    const auto start = TClock::now();
    conn.Send(EncodeFrame('U', APayload));
    const char answer = conn.NextCmd(10000);
    if (AMs) *AMs = MsSince(start);
    return answer;
  };
  // The fleet's address logged in before the flood: it holds trust.
  ASSERT_EQ(login("127.0.0.2", "alice@alice-pw"), kReady);

  std::vector<std::unique_ptr<TPeerSocket>> flood;
  for (int a = 0; a < kAddresses; ++a)
    for (int c = 0; c < kConnectionsEach; ++c) {
      auto conn = std::make_unique<TPeerSocket>();
      const std::string source = "127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
      ASSERT_TRUE(conn->Connect("127.0.0.1", port, source)) << source;
      std::string burst;
      for (int g = 0; g < 5; ++g) burst += EncodeFrame('U', "bob@guess" + std::to_string(g));
      conn->Send(burst);
      flood.push_back(std::move(conn));
    }
  std::this_thread::sleep_for(300ms);
  // bob's own password is not remembered yet: it needs crypt.
  int64_t fleetMs = 0, freshMs = 0;
  EXPECT_EQ(login("127.0.0.2", "bob@bob-pw", &fleetMs), kReady);
  EXPECT_LT(fleetMs, 1000) << "the fleet address's right login under the flood";
  EXPECT_NE(login("127.0.0.3", "bob@bob-pw", &freshMs), 0);
  EXPECT_LT(freshMs, 1000 + 1500) << "a new address: answered within its pause";

  const auto stopping = TClock::now();
  EXPECT_EQ(server.Stop(15, 60000), 0);
  const int64_t stopMs = MsSince(stopping);
  EXPECT_LT(stopMs, (kGraceSeconds + 5) * 1000) << "the stop with checks waiting";
  std::printf("flood: fleet login %lld ms, new address answered %lld ms, stop %lld ms\n",
              static_cast<long long>(fleetMs), static_cast<long long>(freshMs),
              static_cast<long long>(stopMs));
  const std::string transfers = server.TransferLogText();
  EXPECT_NE(transfers.find("event=login-busy"), std::string::npos)
      << "the flood met the bound of the checks";
  size_t refused = 0;
  for (size_t at = 0; (at = transfers.find("event=login-refused", at)) != std::string::npos; ++at)
    ++refused;
  EXPECT_LT(refused, static_cast<size_t>(kAddresses * kConnectionsEach * 5));
}

TEST(LimitsE2E, MessageLogTroubleNeverReachesTheClients) {
  {
    SCOPED_TRACE("log directory gone while serving, DebugLog=1");
    TServerProcess server;
    server.AddAccount("john");
    // A start refuses a log directory it cannot write; one lost later is
    // what the connections must survive.
    ASSERT_TRUE(server.Start()) << server.StdErr();
    ASSERT_EQ(std::rename((server.Dir() + "log").c_str(), (server.Dir() + "log.old").c_str()), 0);
    WriteFile(server.Dir() + "log", "a file where the log directory belongs");
    for (int i = 0; i < 3; ++i) {
      TRawClient conn;
      ASSERT_TRUE(conn.Connect(server.Port()));
      ASSERT_TRUE(conn.LoginJohn('U'));
      std::string why;
      EXPECT_EQ(conn.Upload("a.txt", "some data", 512, &why), 9) << why;
      conn.Send(kOutboxRequest);
      EXPECT_EQ(conn.Next().Cmd, kTransferEnd);
    }
    EXPECT_TRUE(server.Running());
    // The stop still reports that the log's last lines could not be written.
    EXPECT_EQ(server.Stop(), 1);
    EXPECT_NE(server.StdErr().find("Service failed on execute: Cannot create file " + server.Dir() +
                                   "log/FServer"),
              std::string::npos)
        << server.StdErr();
  }
  {
    SCOPED_TRACE("DebugLog=0");
    TServerProcess server("[Setup]\r\nPassword=secret\r\nFailedLoginDelayMs=0\r\n");
    server.AddAccount("john");
    ASSERT_TRUE(server.Start()) << server.StdErr();
    for (const char* payload : {"john@wrong", "nobody@secret", "no at sign"}) {
      TRawClient conn;
      ASSERT_TRUE(conn.Connect(server.Port()));
      EXPECT_EQ(conn.Login('U', payload).Cmd, kLoginPrompt);
      conn.Conn().AbortiveClose();
    }
    TRawClient reset;
    ASSERT_TRUE(reset.Connect(server.Port()));
    ASSERT_TRUE(reset.LoginJohn('U'));
    reset.Send('M', "unread");  // nothing answers it; the reset follows
    reset.Conn().AbortiveClose();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.Stop(), 0);
    const auto lines = LogLineTexts(server.LogText());
    EXPECT_EQ(lines, (std::vector<std::string>{"Start Log", "End Log"})) << server.LogText();
  }
}

}  // namespace
}  // namespace moxf::test
