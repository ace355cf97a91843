// The client's address through a balancer: connections from a ProxyProtocol
// address begin with a PROXY header, and from then on the client's address
// is the peer everywhere (the transfer log, the message log, the limit by
// address, the penalties). A header from any other peer, a malformed one or
// none in time closes the connection; with ProxyProtocol empty nothing
// changes. Last, HAProxy with send-proxy-v2 and its health checks.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Balancer.h"
#include "RawClient.h"
#include "TestUtil.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// A v1 header naming the client ASource:APort (the destination is the server's own).
std::string V1(const std::string& ASource, int APort, int AServerPort) {
  return "PROXY TCP4 " + ASource + " 127.0.0.1 " + std::to_string(APort) + " " +
         std::to_string(AServerPort) + "\r\n";
}

const std::string kSig2("\r\n\r\n\0\r\nQUIT\n", 12);

double Metric(TServerProcess& AServer, const std::string& AName) {
  std::map<std::string, double> m;
  std::string error;
  EXPECT_TRUE(ParsePrometheus(ReadFile(AServer.Dir() + "moxf.prom"), m, error)) << error;
  return m[AName];
}

constexpr const char* kRejected = "moxfserv_proxy_headers_rejected_total";

// The fields of the transfer log that name a connection's client.
std::string Peer(const std::string& AAddress, int APort) {
  return "peer=" + AAddress + " port=" + std::to_string(APort) + " event=";
}

// A listed balancer tells a client address of its choice: the connection is
// that client's in the transfer log and the message log, and only after the
// header does it get the prompt.
TEST(ProxyProtocolE2E, AListedPeersHeaderNamesTheClient) {
  TServerProcess server(
      "[Setup]\r\nPassword=secret\r\nDebugLog=1\r\nProxyProtocol=10.9.9.9, 127.0.0.0/8\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  {
    // No prompt before the header.
    TRawClient early;
    std::string error;
    ASSERT_TRUE(early.Conn().Connect("127.0.0.1", server.Port(), error));
    EXPECT_TRUE(early.Quiet(300));
    // The header split in two writes, the login right behind it in the second.
    const std::string header = V1("192.0.2.7", 40001, server.Port());
    ASSERT_TRUE(early.SendBytes(header.substr(0, 9)));
    EXPECT_TRUE(early.Quiet(100));
    ASSERT_TRUE(early.SendBytes(header.substr(9) + EncodeFrame('U', "john@secret")));
    TFrame prompt = early.Next();
    EXPECT_EQ(prompt.Cmd, kLoginPrompt);
    TFrame ready = early.Next();
    EXPECT_EQ(ready.Cmd, kReady);
    const std::string data = "hello through the balancer";
    EXPECT_EQ(early.Upload("a.txt", data, 512), static_cast<int32_t>(data.size()));
  }
  {
    // A v2 header, IPv6.
    std::string block(36, '\0');
    const unsigned char addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    for (int i = 0; i < 16; ++i) block[static_cast<size_t>(i)] = static_cast<char>(addr[i]);
    block[15 + 16] = 1;
    block[32] = static_cast<char>(0x9C);  // port 40002
    block[33] = 0x42;
    std::string v2 = kSig2 + std::string("\x21\x21\x00\x24", 4) + block;
    TRawClient c;
    ASSERT_TRUE(c.Connect(server.Port(), "127.0.0.1", v2));
    EXPECT_TRUE(c.LoginJohn());
  }
  EXPECT_EQ(server.Stop(), 0);
  const std::string transfers = server.TransferLogText();
  EXPECT_NE(transfers.find(Peer("192.0.2.7", 40001) + "login-accepted"), std::string::npos)
      << transfers;
  EXPECT_NE(transfers.find(Peer("192.0.2.7", 40001) + "upload-done"), std::string::npos)
      << transfers;
  EXPECT_NE(transfers.find(Peer("2001:db8::42", 40002) + "login-accepted"), std::string::npos)
      << transfers;
  EXPECT_EQ(transfers.find("peer=127.0.0.1"), std::string::npos) << transfers;
  EXPECT_NE(server.LogText().find(P("192.0.2.7")), std::string::npos) << server.LogText();
}

// The limit by address and the penalties count the client the header names,
// not the balancer whose connections all come from one address.
TEST(ProxyProtocolE2E, LimitsAndPenaltiesCountTheClientsAddress) {
  TServerProcess server(
      "[Setup]\r\nPassword=secret\r\nProxyProtocol=127.0.0.1\r\nMaxConnectionsPerAddress=1\r\n"
      "FailedLoginDelayMs=0\r\nMaxFailedLogins=0\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  const int port = server.Port();
  {
    TRawClient held;
    ASSERT_TRUE(held.Connect(port, "127.0.0.1", V1("192.0.2.7", 40001, port)));
    // A second connection of the same client is over its limit...
    TRawClient over;
    const auto start = TClock::now();
    EXPECT_FALSE(over.Connect(port, "127.0.0.1", V1("192.0.2.7", 40002, port)));
    EXPECT_LT(MsSince(start), 1000);
    // ...while other clients behind the same balancer are served.
    TRawClient other;
    ASSERT_TRUE(other.Connect(port, "127.0.0.1", V1("192.0.2.8", 40003, port)));
    EXPECT_TRUE(other.LoginJohn());
    // The client's place comes free with its connection.
    held.Close();
    bool again = false;
    for (int tries = 0; tries < 50 && !again; ++tries) {
      TRawClient next;
      again = next.Connect(port, "127.0.0.1", V1("192.0.2.7", 40008, port));
      if (!again) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(again);
  }
  {
    // Guessing from one client: past its free failures, it is penalised.
    TRawClient guesser;
    ASSERT_TRUE(guesser.Connect(port, "127.0.0.1", V1("198.51.100.9", 40004, port)));
    for (int i = 0; i < 10; ++i) {
      TFrame f = guesser.Login('U', "john@guess" + std::to_string(i));
      if (f.Cmd != kLoginPrompt) break;
    }
  }
  for (int tries = 0; tries < 50; ++tries) {
    // The guesser's connection may still be ending.
    TRawClient again;
    if (!again.Connect(port, "127.0.0.1", V1("198.51.100.9", 40005, port))) break;
    std::this_thread::sleep_for(20ms);
  }
  TRawClient penalised;
  EXPECT_FALSE(penalised.Connect(port, "127.0.0.1", V1("198.51.100.9", 40006, port)));
  TRawClient fresh;
  ASSERT_TRUE(fresh.Connect(port, "127.0.0.1", V1("192.0.2.8", 40007, port)));
  EXPECT_TRUE(fresh.LoginJohn());
  EXPECT_EQ(server.Stop(), 0);
  const std::string transfers = server.TransferLogText();
  EXPECT_NE(transfers.find(Peer("192.0.2.7", 40002) + "closed account=\"\" reason=limit"),
            std::string::npos)
      << transfers;
  EXPECT_NE(transfers.find(Peer("198.51.100.9", 40004) + "login-refused"), std::string::npos)
      << transfers;
  // The penalised client's first refusal (the loop's) has its line at once,
  // the next one is in its summary.
  EXPECT_NE(transfers.find(Peer("198.51.100.9", 40005) + "closed account=\"\" reason=penalty"),
            std::string::npos)
      << transfers;
  EXPECT_NE(transfers.find(" event=refused-summary peer=198.51.100.9 reason=penalty count=1 "),
            std::string::npos)
      << transfers;
}

// A header from a peer not listed, or a malformed one from a listed peer,
// closes the connection and is counted; a listed peer that sends no header
// in time is closed as a connection without a login is.
TEST(ProxyProtocolE2E, HeadersNotAllowedMalformedOrLateCloseTheConnection) {
  const struct {
    const char* Name;
    const char* Listed;  // ProxyProtocol
    bool Prompt;         // a direct client gets the prompt first
    std::string Bytes;   // what the peer sends
    bool Counted;
    const char* Line;  // in the message log
  } cases[] = {
      {"v1 from a peer not listed", "192.0.2.1", true, "PROXY TCP4 192.0.2.7 127.0.0.1 1 2\r\n",
       true, "Refused - PROXY header from an address not in ProxyProtocol"},
      {"v2 signature from a peer not listed", "2001:db8::/32", true, kSig2, true,
       "Refused - PROXY header from an address not in ProxyProtocol"},
      {"v1 from a listed peer, bad address", "127.0.0.1", false,
       "PROXY TCP4 192.0.2.999 127.0.0.1 1 2\r\n", true, "Refused - malformed PROXY header"},
      {"v1 too long", "127.0.0.1", false, "PROXY UNKNOWN " + std::string(200, 'x'), true,
       "Refused - malformed PROXY header"},
      {"v2 version 1", "127.0.0.1", false, kSig2 + std::string("\x11\x11\x00\x0c", 4), true,
       "Refused - malformed PROXY header"},
      {"a client's login instead", "127.0.0.1", false, EncodeFrame('U', "john@secret"), true,
       "Refused - malformed PROXY header"},
      {"nothing in time", "127.0.0.1", false, "", false, "Closed - no login in time"},
      {"half a header in time", "127.0.0.1", false, "PROXY TCP4 192.0.2", false,
       "Closed - no login in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerProcess server(std::string("[Setup]\r\nPassword=secret\r\nDebugLog=1\r\n"
                                      "LoginTimeoutMs=400\r\nMetricsFile=moxf.prom\r\n"
                                      "ProxyProtocol=") +
                          c.Listed + "\r\n");
    server.AddAccount("john");
    ASSERT_TRUE(server.Start()) << server.StdErr();
    TRawClient conn;
    std::string error;
    ASSERT_TRUE(conn.Conn().Connect("127.0.0.1", server.Port(), error));
    conn.Conn().SetReceiveTimeout(kRecvTimeoutMs);
    if (c.Prompt) {
      ASSERT_EQ(conn.Next().Cmd, kLoginPrompt);
    }
    const auto start = TClock::now();
    if (!c.Bytes.empty()) {
      ASSERT_TRUE(conn.SendBytes(c.Bytes));
    }
    // Closed without a prompt (or anything else) first.
    EXPECT_EQ(conn.Next().Cmd, 0);
    EXPECT_LT(MsSince(start), c.Counted ? 300 : 1500);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(Metric(server, kRejected), c.Counted ? 1 : 0);
    EXPECT_NE(server.LogText().find(P("127.0.0.1") + c.Line), std::string::npos)
        << server.LogText();
    const std::string transfers = server.TransferLogText();
    EXPECT_EQ(transfers.find("peer=127.0.0.1 port=" + std::to_string(conn.Conn().LocalPort()) +
                             " event=closed account=\"\" reason=proxy-header") != std::string::npos,
              c.Counted)
        << transfers;
  }
}

// With ProxyProtocol empty the server is what it was: a PROXY header is a
// client's bytes like any other, and every peer is the connection's own.
TEST(ProxyProtocolE2E, WithoutProxyProtocolNothingChanges) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\nMetricsFile=moxf.prom\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  TRawClient header;
  ASSERT_TRUE(header.Connect(server.Port()));
  ASSERT_TRUE(header.SendBytes("PROXY TCP4 192.0.2.7 127.0.0.1 1 2\r\n"));
  TRawClient plain;
  ASSERT_TRUE(plain.Connect(server.Port()));
  ASSERT_TRUE(plain.LoginJohn());
  const int local = plain.Conn().LocalPort();
  plain.Close();
  header.Close();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Metric(server, kRejected), 0);
  const std::string transfers = server.TransferLogText();
  EXPECT_NE(transfers.find(Peer("127.0.0.1", local) + "login-accepted"), std::string::npos)
      << transfers;
  EXPECT_EQ(transfers.find("192.0.2.7"), std::string::npos) << transfers;
  EXPECT_EQ(transfers.find("proxy-header"), std::string::npos) << transfers;
}

// A reload that lists the balancer takes effect for the next connection:
// it must begin with a header, while a connection already served keeps its
// peer; a reload that empties the list serves every peer as before.
TEST(ProxyProtocolE2E, AReloadChangesTheBalancersForNewConnections) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  const std::string ini = server.Dir() + "FServer.ini";
  const std::string plain = ReadFile(ini);
  const auto reload = [&](const std::string& AText) {
    WriteFile(ini, AText);
    const size_t before = server.TransferLogText().size();
    kill(server.Pid(), SIGHUP);
    for (int i = 0; i < 500; ++i) {
      const std::string log = server.TransferLogText();
      if (size_t at = log.find("event=reload", before); at != std::string::npos)
        return log.substr(at, log.find('\n', at) - at);
      std::this_thread::sleep_for(10ms);
    }
    return std::string("(no reload line)");
  };
  TRawClient before;
  ASSERT_TRUE(before.Connect(server.Port()));
  EXPECT_EQ(reload(plain + "ProxyProtocol=127.0.0.1\r\n"),
            "event=reload result=ok changed=\"ProxyProtocol\"")
      << server.StdErr();
  EXPECT_TRUE(before.LoginJohn());
  TRawClient proxied;
  ASSERT_TRUE(proxied.Connect(server.Port(), "127.0.0.1", V1("192.0.2.7", 40001, server.Port())));
  EXPECT_TRUE(proxied.LoginJohn());
  EXPECT_EQ(reload(plain), "event=reload result=ok changed=\"ProxyProtocol\"");
  TRawClient direct;
  EXPECT_TRUE(direct.Connect(server.Port()));
  EXPECT_TRUE(direct.LoginJohn());
  EXPECT_EQ(server.Stop(), 0);
  const std::string transfers = server.TransferLogText();
  EXPECT_NE(transfers.find(Peer("127.0.0.1", before.Conn().LocalPort()) + "login-accepted"),
            std::string::npos)
      << transfers;
  EXPECT_NE(transfers.find(Peer("192.0.2.7", 40001) + "login-accepted"), std::string::npos)
      << transfers;
  EXPECT_NE(transfers.find(Peer("127.0.0.1", direct.Conn().LocalPort()) + "login-accepted"),
            std::string::npos)
      << transfers;
}

// Writes AText as the settings file and reloads; the reload's transfer-log line.
std::string ReloadWith(TServerProcess& AServer, const std::string& AText) {
  WriteFile(AServer.Dir() + "FServer.ini", AText);
  const size_t before = AServer.TransferLogText().size();
  kill(AServer.Pid(), SIGHUP);
  for (int i = 0; i < 2000; ++i) {
    const std::string log = AServer.TransferLogText();
    if (size_t at = log.find("event=reload", before); at != std::string::npos)
      return log.substr(at, log.find('\n', at) - at);
    std::this_thread::sleep_for(10ms);
  }
  return "(no reload line)";
}

// A header that names no client (v2 LOCAL, v1 UNKNOWN: a health check)
// leaves the balancer's own address. Wrong logins on such connections never
// penalise it, and they count against no limit by address, so that its
// next check still gets the prompt; also once a reload has listed it.
TEST(ProxyProtocolE2E, TheBalancersOwnAddressIsNeitherPenalisedNorLimited) {
  const std::string local = kSig2 + std::string("\x20\x00\x00\x00", 4);
  const std::string unknown = "PROXY UNKNOWN\r\n";
  const struct {
    const char* Name;
    const std::string& Header;
    bool ByReload;      // listed by a reload rather than at the start
    const char* Extra;  // settings
  } cases[] = {
      {"v2 LOCAL", local, false, ""},
      {"v1 UNKNOWN", unknown, false, ""},
      {"listed by a reload", local, true, ""},
      {"the limit by address alone", unknown, false, "PerSourcePenalties=0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string ini = std::string("[Setup]\r\nPassword=secret\r\nFailedLoginDelayMs=0\r\n"
                                        "MaxFailedLogins=0\r\nMaxConnectionsPerAddress=1\r\n") +
                            c.Extra;
    TServerProcess server(ini + (c.ByReload ? "" : "ProxyProtocol=127.0.0.1\r\n"));
    server.AddAccount("john");
    ASSERT_TRUE(server.Start()) << server.StdErr();
    const int port = server.Port();
    if (c.ByReload) {
      const std::string settings = ReadFile(server.Dir() + "FServer.ini");
      ASSERT_EQ(ReloadWith(server, settings + "ProxyProtocol=127.0.0.1\r\n"),
                "event=reload result=ok changed=\"ProxyProtocol\"");
    }
    TRawClient guesser;
    ASSERT_TRUE(guesser.Connect(port, "127.0.0.1", c.Header));
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(guesser.Login('U', "john@wrong" + std::to_string(i)).Cmd, kLoginPrompt)
          << "guess " << i;
    // The next check, while the guesser's connection is still open.
    TRawClient check;
    EXPECT_TRUE(check.Connect(port, "127.0.0.1", c.Header));
    EXPECT_TRUE(check.LoginJohn());
    // A client the balancer names is still held by both.
    TRawClient client, second;
    ASSERT_TRUE(client.Connect(port, "127.0.0.1", V1("192.0.2.7", 40001, port)));
    EXPECT_FALSE(second.Connect(port, "127.0.0.1", V1("192.0.2.7", 40002, port)));
    EXPECT_EQ(server.Stop(), 0);
    const std::string transfers = server.TransferLogText();
    EXPECT_EQ(transfers.find("reason=penalty"), std::string::npos) << transfers;
    EXPECT_NE(transfers.find(Peer("192.0.2.7", 40002) + "closed account=\"\" reason=limit"),
              std::string::npos)
        << transfers;
  }
}

// HAProxy with send-proxy-v2 in front: the transfer log names the client's
// own address and port, not the balancer's connection, and the balancer's
// health checks (a LOCAL header, then the prompt expected) keep the server up.
TEST(ProxyProtocolE2E, ThroughHaproxyTheTransferLogNamesTheClient) {
  const std::string haproxy = FindHaproxy();
  if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (Debian package haproxy)";
  TServerProcess server(
      "[Setup]\r\nPassword=secret\r\nProxyProtocol=127.0.0.1\r\n"
      "MetricsFile=moxf.prom\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  TBalancer balancer(haproxy, {server.Port()}, "send-proxy-v2 check-send-proxy");
  ASSERT_TRUE(balancer.WaitReady(10000)) << balancer.Errors();
  TRawClient client;
  ASSERT_TRUE(client.Connect(balancer.Port()));
  const int local = client.Conn().LocalPort();
  ASSERT_TRUE(client.LoginJohn());
  EXPECT_EQ(client.Upload("through.txt", RandomBytes(1500, 3), 512), 1500);
  client.Close();
  // Checks every 100 ms meanwhile: each one a LOCAL header, each answered.
  std::this_thread::sleep_for(600ms);
  TRawClient later;
  EXPECT_TRUE(later.Connect(balancer.Port()));
  later.Close();
  EXPECT_EQ(balancer.Errors().find("DOWN"), std::string::npos) << balancer.Errors();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Metric(server, kRejected), 0);
  const std::string transfers = server.TransferLogText();
  EXPECT_NE(transfers.find(Peer("127.0.0.1", local) + "login-accepted"), std::string::npos)
      << "client port " << local << "\n"
      << transfers;
  EXPECT_NE(transfers.find(Peer("127.0.0.1", local) + "upload-done"), std::string::npos)
      << transfers;
}

}  // namespace
}  // namespace moxf::test
