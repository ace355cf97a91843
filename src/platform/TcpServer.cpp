// The TCP server on POSIX sockets; see TcpServer.h.
#include "platform/TcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "platform/FileSystem.h"

namespace moxf {

namespace {

std::string ErrnoText(int AErr) {
  char buf[256];
  return ::strerror_r(AErr, buf, sizeof buf);
}

// A connection on a socket. The descriptor is closed only by CloseSocket,
// which the connection's own thread calls at its end; Disconnect from other
// threads only shuts it down, under FFdLock so it never meets a closed one.
class TSocketContext : public TConnContext {
 public:
  TSocketContext(int AFd, std::string APeer) : FFd(AFd), FPeer(std::move(APeer)) {}
  ~TSocketContext() override { CloseSocket(); }

  bool Connected() override { return !FDisconnected.load(); }

  TReadResult ReadAvailable(std::string& AData, int AWaitMs, size_t AMax,
                            std::string& AError) override {
    AData.clear();
    if (FDisconnected.load()) return TReadResult::ClosedGracefully;
    char buf[32768];
    size_t want = AMax < sizeof buf ? AMax : sizeof buf;
    // Try at once; wait only when nothing is there yet.
    ssize_t n;
    do n = ::recv(FFd, buf, want, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && AWaitMs > 0) {
      pollfd p{FFd, POLLIN, 0};
      int r;
      do r = ::poll(&p, 1, AWaitMs);
      while (r < 0 && errno == EINTR);
      if (r < 0) {
        AError = ErrnoText(errno);
        return TReadResult::Failed;
      }
      if (r == 0) return TReadResult::Ok;
      do n = ::recv(FFd, buf, want, MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
    }
    if (n > 0) {
      AData.assign(buf, static_cast<size_t>(n));
      return TReadResult::Ok;
    }
    if (n == 0) return TReadResult::ClosedGracefully;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TReadResult::Ok;
    if (errno == EBADF || errno == ENOTCONN || errno == ENOTSOCK)
      return TReadResult::Disconnected;
    AError = ErrnoText(errno);
    return TReadResult::Failed;
  }

  void Drain() override {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(FFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }

  bool Write(const void* AData, size_t ALen, std::string& AError) override {
    const char* p = static_cast<const char*>(AData);
    while (ALen > 0) {
      ssize_t n = ::send(FFd, p, ALen, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        AError = ErrnoText(errno);
        return false;
      }
      p += n;
      ALen -= static_cast<size_t>(n);
    }
    return true;
  }

  void Disconnect() override {
    FDisconnected.store(true);
    std::lock_guard<std::mutex> g(FFdLock);
    if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
  }

  std::string PeerIP() override { return FPeer; }

  void CloseSocket() {
    FDisconnected.store(true);
    std::lock_guard<std::mutex> g(FFdLock);
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd;  // written only under FFdLock, by CloseSocket
  std::mutex FFdLock;
  std::atomic<bool> FDisconnected{false};
  std::string FPeer;
};

std::string PeerText(const sockaddr_storage& AAddr) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (AAddr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(AAddr).sin_addr, buf, sizeof buf);
  else if (AAddr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(AAddr).sin6_addr, buf,
                sizeof buf);
  return buf;
}

}  // namespace

struct TTcpServer::TImpl {
  std::mutex Mutex;
  std::condition_variable Cond;
  std::vector<int> ListenFds;
  std::vector<std::thread> Listeners;
  int WakePipe[2] = {-1, -1};
  std::set<std::shared_ptr<TConnContext>> Conns;  // guarded by Mutex
  size_t Threads = 0;                              // guarded by Mutex
};

struct TThreadStart {
  TTcpServer* Server;
  std::shared_ptr<TConnContext> Context;
  std::function<void(const std::shared_ptr<TConnContext>&)> Run;
};

TTcpServer::TTcpServer() : FImpl(std::make_unique<TImpl>()) {}

TTcpServer::~TTcpServer() { Deactivate(); }

size_t TTcpServer::ConnectionCount() {
  std::lock_guard<std::mutex> g(FImpl->Mutex);
  return FImpl->Threads;
}

void TTcpServer::Activate() {
  if (FActive) return;
  auto fail = [this](const std::string& AText) {
    for (int fd : FImpl->ListenFds) ::close(fd);
    FImpl->ListenFds.clear();
    throw std::runtime_error(AText);
  };
  int port = DefaultPort;
  // IPv4 on every address.
  int fd4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd4 < 0) fail("Could not create socket: " + ErrnoText(errno));
  FImpl->ListenFds.push_back(fd4);
  int one = 1;
  ::setsockopt(fd4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  a4.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0)
    fail("Could not bind socket to port " + std::to_string(port) + ": " + ErrnoText(errno));
  if (::listen(fd4, Backlog) != 0) fail("Could not listen: " + ErrnoText(errno));
  socklen_t len = sizeof a4;
  ::getsockname(fd4, reinterpret_cast<sockaddr*>(&a4), &len);
  FBoundPort = ntohs(a4.sin_port);
  // IPv6 on every address, where the system has it; IPv4 peers stay on the socket above.
  if (ListenIPv6) {
    int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd6 >= 0) {
      ::setsockopt(fd6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_any;
      a6.sin6_port = htons(static_cast<uint16_t>(FBoundPort));
      if (::bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 &&
          ::listen(fd6, Backlog) == 0) {
        FImpl->ListenFds.push_back(fd6);
      } else {
        int err = errno;
        ::close(fd6);
        if (err == EADDRINUSE)
          fail("Could not bind socket to port " + std::to_string(FBoundPort) + ": " +
               ErrnoText(err));
      }
    }
  }
  if (::pipe2(FImpl->WakePipe, O_CLOEXEC) != 0) fail("Could not create pipe: " + ErrnoText(errno));
  FActive = true;
  for (int fd : FImpl->ListenFds) FImpl->Listeners.emplace_back([this, fd] { ListenLoop(fd); });
}

void TTcpServer::ListenLoop(int AFd) {
  for (;;) {
    pollfd p[2] = {{AFd, POLLIN, 0}, {FImpl->WakePipe[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (OnListenException) OnListenException(ErrnoText(errno));
      return;
    }
    if (p[1].revents || !FActive) return;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(AFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (OnListenException) OnListenException(ErrnoText(errno));
      // Out of descriptors or memory: give the connections a moment to end.
      ::poll(&p[1], 1, 50);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto ctx = std::make_shared<TSocketContext>(fd, PeerText(peer));
    {
      std::lock_guard<std::mutex> g(FImpl->Mutex);
      FImpl->Conns.insert(ctx);
      ++FImpl->Threads;
    }
    auto* start = new TThreadStart{this, ctx, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ThreadStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int err = pthread_create(
        &tid, &attr,
        [](void* AArg) -> void* {
          std::unique_ptr<TThreadStart> s(static_cast<TThreadStart*>(AArg));
          s->Server->RunConnection(s->Context);
          return nullptr;
        },
        start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
      delete start;
      static_cast<TSocketContext*>(ctx.get())->CloseSocket();
      {
        std::lock_guard<std::mutex> g(FImpl->Mutex);
        FImpl->Conns.erase(ctx);
        --FImpl->Threads;
        FImpl->Cond.notify_all();
      }
      if (OnListenException) OnListenException("Could not start a connection thread: " + ErrnoText(err));
    }
  }
}

void TTcpServer::RunConnection(const std::shared_ptr<TConnContext>& AContext) {
  auto report = [&](const std::string& AText) {
    try {
      if (OnException) OnException(AContext, AText);
    } catch (...) {
    }
  };
  try {
    if (OnConnect) OnConnect(AContext);
    while (AContext->Connected()) OnExecute(AContext);
  } catch (const std::exception& e) {
    report(e.what());
    AContext->Disconnect();
  } catch (...) {
    report("unknown failure");
    AContext->Disconnect();
  }
  try {
    if (OnDisconnect) OnDisconnect(AContext);
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown failure");
  }
  static_cast<TSocketContext*>(AContext.get())->CloseSocket();
  // Notified under the lock: once it is released, Deactivate may return and
  // the server may be gone.
  std::lock_guard<std::mutex> g(FImpl->Mutex);
  FImpl->Conns.erase(AContext);
  --FImpl->Threads;
  FImpl->Cond.notify_all();
}

void TTcpServer::Deactivate() {
  if (!FActive.exchange(false)) return;
  char c = 1;
  if (::write(FImpl->WakePipe[1], &c, 1) < 0) {
  }
  for (auto& t : FImpl->Listeners) t.join();
  FImpl->Listeners.clear();
  for (int fd : FImpl->ListenFds) ::close(fd);
  FImpl->ListenFds.clear();
  ::close(FImpl->WakePipe[0]);
  ::close(FImpl->WakePipe[1]);
  FImpl->WakePipe[0] = FImpl->WakePipe[1] = -1;
  std::unique_lock<std::mutex> g(FImpl->Mutex);
  for (auto& c2 : FImpl->Conns) c2->Disconnect();
  FImpl->Cond.wait(g, [this] { return FImpl->Threads == 0; });
}

}  // namespace moxf
