// TCP keepalive on accepted connections, read back from the sockets
// themselves (a POSIX test: it walks /proc/self/fd).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/TcpClient.h"
#include "platform/TcpServer.h"

namespace moxf {
namespace {

// The keepalive options of every socket of this process that was accepted
// on APort (its own address has that port and it has a peer); one entry per socket.
struct TKeepAlive {
  int On = 0, Idle = 0, Interval = 0, Count = 0;
  bool operator==(const TKeepAlive&) const = default;
};
std::vector<TKeepAlive> AcceptedSocketsOn(int APort) {
  std::vector<TKeepAlive> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    if (e->d_name[0] == '.' || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage own{}, peer{};
    socklen_t ownLen = sizeof own, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        own.ss_family != AF_INET ||
        ntohs(reinterpret_cast<sockaddr_in*>(&own)->sin_port) != APort)
      continue;
    TKeepAlive k;
    socklen_t len = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.On, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.Idle, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.Interval, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.Count, &len);
    found.push_back(k);
  }
  ::closedir(dir);
  return found;
}

// A peer that vanished without a FIN or RST is found by keepalive probes:
// every accepted connection probes after 60 s of quiet, every 10 s, 3 times.
TEST(TcpKeepAliveTest, AcceptedConnectionsProbeAQuietPeer) {
  TTcpServer server;
  server.DefaultPort = 0;
  server.Loops = 1;
  std::atomic<bool> connected{false};
  server.OnConnect = [&](const auto&) { connected = true; };
  server.Activate();
  TTcpClient c;
  std::string error;
  ASSERT_TRUE(c.Connect("127.0.0.1", server.BoundPort(), error)) << error;
  for (int i = 0; i < 500 && !connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(connected);
  const auto sockets = AcceptedSocketsOn(server.BoundPort());
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0], (TKeepAlive{1, 60, 10, 3}));
  server.Deactivate();
}

}  // namespace
}  // namespace moxf
