// The fault proxy of the tests, against a plain loopback listener: bytes pass
// both ways and ends pass on; each fault does what the soak test relies on
// (a cut shows as an end, a reset as a reset, a black hole leaves the server
// a silent peer until released; a delay and a cap slow the link down).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "FaultProxy.h"
#include "TestUtil.h"

namespace moxf::test {
namespace {

using TClock = std::chrono::steady_clock;

// A socket end as a test holds it.
class TEnd {
 public:
  explicit TEnd(int AFd = -1) : FFd(AFd) {}
  ~TEnd() {
    if (FFd >= 0) close(FFd);
  }
  TEnd(TEnd&& AOther) noexcept : FFd(AOther.FFd) { AOther.FFd = -1; }
  TEnd& operator=(TEnd&& AOther) noexcept {
    if (this != &AOther) {
      if (FFd >= 0) close(FFd);
      FFd = AOther.FFd;
      AOther.FFd = -1;
    }
    return *this;
  }
  int Fd() const { return FFd; }
  bool Send(const std::string& AData) {
    return send(FFd, AData.data(), AData.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(AData.size());
  }
  enum TState { Open, Ended, WasReset };
  // Reads until ALen bytes came, the peer ended or reset, or AMs passed.
  TState Read(std::string& AInto, size_t ALen, int AMs) {
    const auto start = TClock::now();
    char buf[65536];
    while (AInto.size() < ALen) {
      const int64_t left = AMs - MsSince(start);
      pollfd p{FFd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return Open;
      ssize_t n = recv(FFd, buf, std::min(sizeof buf, ALen - AInto.size()), 0);
      if (n == 0) return Ended;
      if (n < 0) return errno == ECONNRESET ? WasReset : Ended;
      AInto.append(buf, static_cast<size_t>(n));
    }
    return Open;
  }
  // What ends the input within AMs: Open when nothing does.
  TState Fate(int AMs) {
    std::string rest;
    return Read(rest, size_t(1) << 30, AMs);
  }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int FFd;
};

TEnd ConnectTo(int APort) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(APort));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return TEnd(fd);
}

// A listener on a free loopback port standing for the server.
class TListener {
 public:
  TListener() {
    FFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(FFd, 16);
    socklen_t len = sizeof a;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~TListener() { close(FFd); }
  int Port() const { return FPort; }
  TEnd Accept() {
    pollfd p{FFd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) return TEnd();
    return TEnd(accept(FFd, nullptr, nullptr));
  }

 private:
  int FFd;
  int FPort;
};

class FaultProxyTest : public ::testing::Test {
 protected:
  // A link through the proxy: the client's end and the server's.
  void Link() {
    Client = ConnectTo(Proxy.Port());
    Server = Listener.Accept();
    ASSERT_GE(Server.Fd(), 0) << "the proxy did not connect to the server";
  }
  TListener Listener;
  TFaultProxy Proxy{Listener.Port()};
  TEnd Client, Server;
};

TEST_F(FaultProxyTest, BytesPassBothWaysAndEndsPassOn) {
  Link();
  const std::string up = RandomBytes(200000, 1), down = RandomBytes(150000, 2);
  ASSERT_TRUE(Client.Send(up));
  std::string got;
  EXPECT_EQ(Server.Read(got, up.size(), 3000), TEnd::Open);
  EXPECT_TRUE(got == up);
  ASSERT_TRUE(Server.Send(down));
  got.clear();
  EXPECT_EQ(Client.Read(got, down.size(), 3000), TEnd::Open);
  EXPECT_TRUE(got == down);
  // The client's close reaches the server; the server's the client.
  shutdown(Client.Fd(), SHUT_WR);
  EXPECT_EQ(Server.Fate(3000), TEnd::Ended);
  shutdown(Server.Fd(), SHUT_WR);
  EXPECT_EQ(Client.Fate(3000), TEnd::Ended);
  for (int i = 0; i < 100 && Proxy.LiveLinks() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Proxy.LiveLinks(), 0u);
  EXPECT_EQ(Proxy.Counts().Links, 1u);
}

TEST_F(FaultProxyTest, AResetOfOneSideResetsTheOther) {
  Link();
  linger l{1, 0};
  setsockopt(Server.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Server = TEnd();
  EXPECT_EQ(Client.Fate(3000), TEnd::WasReset);
}

// A fault that strikes after some bytes: what each side sees.
struct TStrikeCase {
  const char* Name;
  TFaultKind Kind;
  bool Upstream;
  TEnd::TState ClientSees;  // after the bytes up to the mark
  TEnd::TState ServerSees;  // Open: nothing, a silent peer
};

class FaultStrikes : public FaultProxyTest, public ::testing::WithParamInterface<TStrikeCase> {};

TEST_P(FaultStrikes, AtTheMarkInTheMiddleOfWhatIsSent) {
  const TStrikeCase& c = GetParam();
  TFault f;
  f.Kind = c.Kind;
  f.AfterBytes = 3001;
  f.Upstream = c.Upstream;
  Proxy.SetFault(f);
  Link();
  const std::string data = RandomBytes(10000, 3);
  TEnd& sender = c.Upstream ? Client : Server;
  TEnd& receiver = c.Upstream ? Server : Client;
  ASSERT_TRUE(sender.Send(data));
  // Exactly the bytes up to the mark arrive, then the fault shows.
  std::string got;
  const TEnd::TState after = receiver.Read(got, data.size(), 1000);
  EXPECT_EQ(got.size(), 3001u);
  EXPECT_TRUE(got == data.substr(0, 3001));
  // A reset can come with the bytes before it; the other side tells later.
  const TEnd::TState clientSees = c.Upstream ? Client.Fate(2000) : after;
  const TEnd::TState serverSees =
      c.Upstream ? after : Server.Fate(c.ServerSees == TEnd::Open ? 500 : 2000);
  EXPECT_EQ(clientSees, c.ClientSees);
  if (c.ServerSees == TEnd::Open) {
    // A black hole: no end reaches the server, and it can still send.
    EXPECT_EQ(serverSees, TEnd::Open);
    EXPECT_TRUE(Server.Send("still there?"));
    EXPECT_EQ(Proxy.HeldBlackHoles(), 1u);
    Proxy.ReleaseBlackHoles();
    EXPECT_NE(Server.Fate(2000), TEnd::Open);
  } else if (c.Kind == TFaultKind::Reset) {
    EXPECT_EQ(serverSees, TEnd::WasReset);
  } else {
    // A cut is an orderly close, which becomes a reset when the proxy had
    // input unread; either way the server sees the link end.
    EXPECT_NE(serverSees, TEnd::Open);
  }
  const auto n = Proxy.Counts();
  EXPECT_EQ(n.Cuts + n.Resets + n.BlackHoles, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultStrikes,
    ::testing::Values(
        TStrikeCase{"CutDown", TFaultKind::Cut, false, TEnd::Ended, TEnd::Ended},
        TStrikeCase{"CutUp", TFaultKind::Cut, true, TEnd::Ended, TEnd::Ended},
        TStrikeCase{"ResetDown", TFaultKind::Reset, false, TEnd::WasReset, TEnd::WasReset},
        TStrikeCase{"ResetUp", TFaultKind::Reset, true, TEnd::WasReset, TEnd::WasReset},
        TStrikeCase{"BlackHoleDown", TFaultKind::BlackHole, false, TEnd::WasReset, TEnd::Open},
        TStrikeCase{"BlackHoleUp", TFaultKind::BlackHole, true, TEnd::WasReset, TEnd::Open}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(FaultProxyTest, AFaultPutOnALiveLinkOrTimedStrikes) {
  Link();
  ASSERT_TRUE(Client.Send("ping"));
  std::string got;
  Server.Read(got, 4, 2000);
  EXPECT_EQ(got, "ping");
  TFault hole;
  hole.Kind = TFaultKind::BlackHole;
  hole.AfterMs = 150;
  const auto start = TClock::now();
  ASSERT_TRUE(Proxy.Strike(Client.LocalPort(), hole));
  EXPECT_EQ(Client.Fate(3000), TEnd::WasReset);
  EXPECT_GE(MsSince(start), 140);
  EXPECT_EQ(Server.Fate(300), TEnd::Open);
  EXPECT_FALSE(Proxy.Strike(Client.LocalPort(), hole)) << "the link has ended";
}

TEST_F(FaultProxyTest, ADelayAndACapSlowTheLink) {
  TFault delay;
  delay.Kind = TFaultKind::Delay;
  delay.DelayMs = 150;
  Proxy.SetFault(delay);
  Link();
  auto start = TClock::now();
  ASSERT_TRUE(Client.Send("x"));
  std::string got;
  Server.Read(got, 1, 3000);
  ASSERT_TRUE(Server.Send("y"));
  Client.Read(got, 2, 3000);
  EXPECT_EQ(got, "xy");
  EXPECT_GE(MsSince(start), 290) << "150 ms each way";

  TFault cap;
  cap.Kind = TFaultKind::Throttle;
  cap.BytesPerSecond = 100000;
  Proxy.SetFault(cap);
  Link();
  const std::string data = RandomBytes(50000, 4);
  start = TClock::now();
  ASSERT_TRUE(Server.Send(data));
  got.clear();
  Client.Read(got, data.size(), 5000);
  EXPECT_TRUE(got == data);
  EXPECT_GE(MsSince(start), 450) << "50 000 bytes at 100 000 a second";
  const auto n = Proxy.Counts();
  EXPECT_EQ(n.Delays, 1u);
  EXPECT_EQ(n.Throttles, 1u);
}

}  // namespace
}  // namespace moxf::test
