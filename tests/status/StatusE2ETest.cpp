// The fleet as the real program shows it: handhelds sync, the back office
// queues a file, and the status listener's JSON and metrics, the account's
// page and "--status" tell it, while the server runs and after it stopped;
// the listener refuses peers it does not allow and requests too large.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <thread>

#include "TestUtil.h"
#include "client/MoxfClient.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;

struct THttpReply {
  int Status = 0;  // 0: no answer (the connection was refused or closed)
  std::string Body;
};

// One request over loopback; AExtra goes among the headers as it is.
THttpReply HttpGet(int APort, const std::string& APath, const std::string& AExtra = {}) {
  THttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  timeval tv{30, 0};  // generous: only a failure waits it out
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(APort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return reply;
  }
  const std::string request =
      "GET " + APath + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + AExtra + "\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Up to the end of the body its length gives: a listener may keep the
  // connection after an error answer, until its own deadline.
  std::string in;
  char buf[8192];
  size_t want = std::string::npos;
  for (ssize_t n; in.size() < want && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    in.append(buf, static_cast<size_t>(n));
    const size_t head = in.find("\r\n\r\n");
    const size_t length = in.find("Content-Length: ");
    if (head != std::string::npos && length != std::string::npos && length < head)
      want = head + 4 + std::strtoul(in.c_str() + length + 16, nullptr, 10);
  }
  ::close(fd);
  if (in.compare(0, 9, "HTTP/1.1 ") != 0) return reply;
  reply.Status = std::atoi(in.c_str() + 9);
  const size_t body = in.find("\r\n\r\n");
  if (body != std::string::npos) reply.Body = in.substr(body + 4);
  return reply;
}

// The program's standard output and exit status for AArgs.
std::pair<int, std::string> RunProgram(const std::string& AArgs) {
  std::string out;
  FILE* p = ::popen((std::string("'") + MOXF_SERVER_BIN + "' " + AArgs + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

template <typename F>
bool Eventually(F APred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (APred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return APred();
}

// A login with the shared password, then AThen with the client.
template <typename F>
void Session(int APort, const std::string& AAccount, const std::string& APassword, F AThen) {
  TMoxfClient c;
  c.SetTimeoutMs(30000);
  ASSERT_TRUE(c.Connect("127.0.0.1", APort).Ok());
  const TLoginResult login = c.Login(8192, false, false, AAccount, APassword);
  AThen(c, login);
}

const std::string kOdd = "<i onclick=alert(1)>&\"'";  // a name the page must escape

class StatusE2ETest : public ::testing::Test {
 protected:
  std::string Ini(const std::string& AAllow) {
    StatusPort = FreePort();
    return "[Setup]\r\nPassword=secret\r\nStatusPort=" + std::to_string(StatusPort) + "\r\n" +
           (AAllow.empty() ? "" : "StatusAllow=" + AAllow + "\r\n");
  }
  int StatusPort = 0;
};

TEST_F(StatusE2ETest, SyncsAndWaitingFilesShowInTheJsonTheMetricsAndTheStatusCommand) {
  TServerProcess server(Ini(""));
  for (const char* a : {"alpha", "beta", "idle"}) server.AddAccount(a);
  std::filesystem::create_directories(server.Home(kOdd));
  WriteFile(server.Home("beta") + "price-list.csv", "1;2;3\n");
  ASSERT_TRUE(server.Start()) << server.StdErr();

  Session(server.Port(), "alpha", "secret", [](TMoxfClient& c, const TLoginResult& AL) {
    ASSERT_EQ(AL.Outcome, TLoginOutcome::Ready);
    EXPECT_TRUE(c.UploadBytes("hello", "<script>alert(1)</script>&\"'").Status.Ok());
  });
  ScopedTempDir inbox;
  Session(server.Port(), "beta", "secret", [&](TMoxfClient& c, const TLoginResult& AL) {
    ASSERT_EQ(AL.Outcome, TLoginOutcome::Ready);
    EXPECT_TRUE(c.Fetch(inbox.Path()).Status.Ok());
  });
  Session(server.Port(), kOdd, "wrong", [](TMoxfClient&, const TLoginResult& AL) {
    EXPECT_EQ(AL.Outcome, TLoginOutcome::Refused);
  });
  // The back office queues a file for alpha after its sync.
  WriteFile(server.Home("alpha") + "order-17.txt", "0123456789");

  std::string json;
  ASSERT_TRUE(Eventually([&] {
    json = HttpGet(StatusPort, "/status.json").Body;
    return json.find("\"account\":\"beta\"") != std::string::npos &&
           json.find("\"files\":1,\"bytes\":") != std::string::npos &&
           json.find("\"refused_24h\":1") != std::string::npos;
  })) << json;
  // Never seen first; then the longest unseen.
  const size_t idle = json.find("\"account\":\"idle\""), alpha = json.find("\"account\":\"alpha\"");
  ASSERT_NE(idle, std::string::npos);
  EXPECT_LT(json.find("\"account\":\"\\u003ci onclick=alert(1)\\u003e\\u0026\\\"\\u0027\""),
            alpha);
  EXPECT_LT(idle, alpha);
  const std::string alphaRow = json.substr(alpha, json.find('\n', alpha) - alpha);
  EXPECT_NE(alphaRow.find("\"last_login\":{"), std::string::npos) << alphaRow;
  EXPECT_NE(alphaRow.find("\"waiting\":{\"files\":1,\"bytes\":10,"), std::string::npos) << alphaRow;
  EXPECT_NE(alphaRow.find("\"stored\":"), std::string::npos);
  EXPECT_EQ(json.find('<'), std::string::npos);

  const THttpReply account = HttpGet(StatusPort, "/account/beta.json");
  EXPECT_EQ(account.Status, 200);
  EXPECT_NE(account.Body.find("\"last_delivery\":{"), std::string::npos) << account.Body;
  EXPECT_NE(account.Body.find("\"days\":[{\"date\":"), std::string::npos) << account.Body;
  EXPECT_EQ(HttpGet(StatusPort, "/account/nosuch.json").Status, 404);
  EXPECT_EQ(HttpGet(StatusPort, "/account/..%2F..%2Fetc.json").Status, 404);

  const THttpReply metrics = HttpGet(StatusPort, "/metrics");
  std::map<std::string, double> samples;
  std::string error;
  ASSERT_TRUE(ParsePrometheus(metrics.Body, samples, error)) << error << "\n" << metrics.Body;
  EXPECT_EQ(samples["moxfserv_logins_total{result=\"accepted\"}"], 2);
  EXPECT_EQ(samples["moxfserv_logins_total{result=\"refused\"}"], 1);
  EXPECT_EQ(samples["moxfserv_uploads_total{result=\"done\"}"], 1);

  const std::string dir = "--dir '" + server.Dir() + "'";
  const auto running = RunProgram(dir + " --status");
  EXPECT_EQ(running.first, 0) << running.second;
  for (const char* word : {"alpha", "beta", "idle", "never", "1 (10 B"})
    EXPECT_NE(running.second.find(word), std::string::npos) << word << "\n" << running.second;

  // Kept across the stop, and read without the server.
  ASSERT_EQ(server.Stop(), 0);
  const auto stopped = RunProgram(dir + " --status beta --json");
  EXPECT_EQ(stopped.first, 0) << stopped.second;
  EXPECT_NE(stopped.second.find("\"last_delivery\":{"), std::string::npos) << stopped.second;
  EXPECT_NE(stopped.second.find("\"files\":1,\"bytes\":6}"), std::string::npos) << stopped.second;
  const auto unknown = RunProgram(dir + " --status nosuch");
  EXPECT_EQ(unknown.first, 1) << unknown.second;
}

TEST_F(StatusE2ETest, PeersNotAllowedGetNothingButRefusal) {
  TServerProcess server(Ini("192.0.2.0/24"));
  server.AddAccount("alpha");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  for (const char* path : {"/", "/status.json", "/metrics", "/account/alpha.json"}) {
    const THttpReply r = HttpGet(StatusPort, path);
    EXPECT_EQ(r.Status, 403) << path;
    EXPECT_EQ(r.Body.find("alpha"), std::string::npos) << path;
  }
}

TEST_F(StatusE2ETest, OversizedRequestsAreRefusedAndTheListenerGoesOn) {
  TServerProcess server(Ini(""));
  server.AddAccount("alpha");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  const std::string big(64 * 1024, 'a');
  const THttpReply header = HttpGet(StatusPort, "/", "X-Big: " + big + "\r\n");
  EXPECT_NE(header.Status, 200);
  EXPECT_EQ(header.Body.find("alpha"), std::string::npos);
  const THttpReply uri = HttpGet(StatusPort, "/" + big);
  EXPECT_NE(uri.Status, 200);
  EXPECT_EQ(HttpGet(StatusPort, "/status.json").Status, 200);
}

}  // namespace
}  // namespace moxf::test
