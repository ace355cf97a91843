// The fault-injecting proxy of the tests; see FaultProxy.h. Sockets are
// non-blocking and every wait is a poll() that a link's eventfd can end, so
// a link blocked on a peer that reads nothing still stops when told.
#include "FaultProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace moxf::test {

namespace {

using TClock = std::chrono::steady_clock;

int64_t MsSince(TClock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count();
}

void SetNonBlocking(int AFd) { fcntl(AFd, F_SETFL, fcntl(AFd, F_GETFL) | O_NONBLOCK); }

void NoDelay(int AFd) {
  int one = 1;
  setsockopt(AFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes with a reset rather than a FIN.
void ResetClose(int AFd) {
  if (AFd < 0) return;
  linger l{1, 0};
  setsockopt(AFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(AFd);
}

// An orderly close: the FIN goes first, also when input lies unread (a close
// on unread input alone would reset).
void FinClose(int AFd) {
  if (AFd < 0) return;
  shutdown(AFd, SHUT_RDWR);
  close(AFd);
}

void Drain(int AEventFd) {
  uint64_t v;
  if (read(AEventFd, &v, sizeof v) < 0) {
  }
}

void Signal(int AEventFd) {
  uint64_t one = 1;
  if (write(AEventFd, &one, sizeof one) < 0) {
  }
}

bool Triggered(const TFault& AFault) {
  return AFault.Kind == TFaultKind::Cut || AFault.Kind == TFaultKind::Reset ||
         AFault.Kind == TFaultKind::BlackHole;
}

}  // namespace

const char* FaultName(TFaultKind AKind) {
  switch (AKind) {
    case TFaultKind::None:
      return "none";
    case TFaultKind::Delay:
      return "delay";
    case TFaultKind::Throttle:
      return "throttle";
    case TFaultKind::Cut:
      return "cut";
    case TFaultKind::Reset:
      return "reset";
    case TFaultKind::BlackHole:
      return "black hole";
  }
  return "?";
}

struct TFaultProxy::TLink {
  uint64_t Id = 0;
  int Client = -1;
  int Server = -1;
  int ClientPort = 0;
  int Wake = -1;  // eventfd: a new fault or the stop
  std::mutex Lock;
  std::optional<TFault> Pending;  // guarded by Lock
  std::atomic<bool> Done{false};
  std::thread Thread;
};

TFaultProxy::TFaultProxy(int ATargetPort) : FTargetPort(ATargetPort) {
  // Each link holds three descriptors here; a few hundred links pass the
  // usual soft limit of 1024.
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 1024) != 0)
    throw std::runtime_error("the proxy cannot listen");
  socklen_t len = sizeof a;
  getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
  FPort = ntohs(a.sin_port);
  FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FAcceptor = std::thread([this] { AcceptLoop(); });
}

TFaultProxy::~TFaultProxy() {
  FStopping.store(true);
  Signal(FWake);
  FAcceptor.join();
  std::map<uint64_t, std::shared_ptr<TLink>> links;
  {
    std::lock_guard<std::mutex> g(FMutex);
    links.swap(FLinks);
  }
  for (auto& [id, link] : links) Signal(link->Wake);
  for (auto& [id, link] : links) {
    link->Thread.join();
    close(link->Wake);
  }
  ReleaseBlackHoles();
  close(FListen);
  close(FWake);
}

void TFaultProxy::SetFault(const TFault& AFault) {
  std::lock_guard<std::mutex> g(FMutex);
  FFault = AFault;
}

void TFaultProxy::SetPlanner(std::function<TFault(uint64_t)> APlanner) {
  std::lock_guard<std::mutex> g(FMutex);
  FPlanner = std::move(APlanner);
}

bool TFaultProxy::Strike(int AClientPort, const TFault& AFault) {
  std::lock_guard<std::mutex> g(FMutex);
  for (auto& [id, link] : FLinks) {
    if (link->ClientPort != AClientPort || link->Done.load()) continue;
    {
      std::lock_guard<std::mutex> lg(link->Lock);
      link->Pending = AFault;
    }
    Signal(link->Wake);
    return true;
  }
  return false;
}

void TFaultProxy::ReleaseBlackHoles() {
  std::vector<int> held;
  {
    std::lock_guard<std::mutex> g(FMutex);
    held.swap(FHeld);
  }
  for (int fd : held) FinClose(fd);
}

TFaultProxy::TCounts TFaultProxy::Counts() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FCounts;
}

size_t TFaultProxy::LiveLinks() const {
  std::lock_guard<std::mutex> g(FMutex);
  size_t n = 0;
  for (const auto& [id, link] : FLinks) n += link->Done.load() ? 0 : 1;
  return n;
}

size_t TFaultProxy::HeldBlackHoles() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FHeld.size();
}

void TFaultProxy::ReapFinished() {
  for (auto it = FLinks.begin(); it != FLinks.end();) {
    if (!it->second->Done.load()) {
      ++it;
      continue;
    }
    it->second->Thread.join();
    close(it->second->Wake);
    it = FLinks.erase(it);
  }
}

void TFaultProxy::AcceptLoop() {
  uint64_t next = 1;
  for (;;) {
    pollfd p[2] = {{FListen, POLLIN, 0}, {FWake, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (FStopping.load()) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(FListen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, say: a moment, rather than a spinning loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto link = std::make_shared<TLink>();
    link->Id = next++;
    link->Client = fd;
    link->ClientPort = ntohs(peer.sin_port);
    link->Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard<std::mutex> g(FMutex);
    ReapFinished();
    link->Pending = FPlanner ? FPlanner(link->Id) : FFault;
    ++FCounts.Links;
    FLinks.emplace(link->Id, link);
    link->Thread = std::thread([this, link] { RunLink(link); });
  }
}

void TFaultProxy::RunLink(const std::shared_ptr<TLink>& ALink) {
  const int client = ALink->Client;
  const int wake = ALink->Wake;
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(FTargetPort));
  if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(server);
    ResetClose(client);
    std::lock_guard<std::mutex> g(FMutex);
    ++FCounts.Failed;
    ALink->Done.store(true);
    return;
  }
  NoDelay(client);
  NoDelay(server);
  SetNonBlocking(client);
  SetNonBlocking(server);

  TFault fault;
  auto since = TClock::now();      // when the fault was put on the link
  int64_t counted = 0;             // bytes the trigger counts
  auto capStart = since;           // when the cap's count began
  int64_t throttled = 0;           // bytes sent under the cap since then
  bool ended[2] = {false, false};  // EOF from the client, from the server
  bool shut = false;               // the link has ended one way or another

  // Waits until AFd is ready for AEvents or the link is woken; false when
  // the proxy stops.
  auto waitFor = [&](int AFd, short AEvents) {
    pollfd p[2] = {{AFd, AEvents, 0}, {wake, POLLIN, 0}};
    if (poll(p, 2, -1) > 0 && (p[1].revents & POLLIN)) Drain(wake);
    return !FStopping.load();
  };
  // Sleeps AMs unless the proxy stops (a new fault is looked at afterwards).
  auto sleepMs = [&](int64_t AMs) {
    const auto end = TClock::now() + std::chrono::milliseconds(AMs);
    while (!FStopping.load()) {
      const int64_t left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now()).count();
      if (left <= 0) return true;
      pollfd p{wake, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) > 0) Drain(wake);
    }
    return false;
  };
  auto sendAll = [&](int AFd, const char* AData, size_t ALen) {
    while (ALen > 0) {
      ssize_t n = send(AFd, AData, ALen, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        AData += n;
        ALen -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(AFd, POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  };
  auto strike = [&] {
    std::lock_guard<std::mutex> g(FMutex);
    switch (fault.Kind) {
      case TFaultKind::Cut:
        ++FCounts.Cuts;
        FinClose(client);
        FinClose(server);
        break;
      case TFaultKind::Reset:
        ++FCounts.Resets;
        ResetClose(client);
        ResetClose(server);
        break;
      default:
        ++FCounts.BlackHoles;
        ResetClose(client);
        FHeld.push_back(server);
        break;
    }
    shut = true;
  };

  char buf[65536];
  while (!shut) {
    if (FStopping.load()) break;
    std::optional<TFault> next;
    {
      // Strike takes FMutex before the link's lock; here they are never nested.
      std::lock_guard<std::mutex> g(ALink->Lock);
      next.swap(ALink->Pending);
    }
    if (next) {
      fault = *next;
      since = TClock::now();
      counted = 0;
      capStart = since;
      throttled = 0;
      std::lock_guard<std::mutex> g(FMutex);
      if (fault.Kind == TFaultKind::Delay) ++FCounts.Delays;
      if (fault.Kind == TFaultKind::Throttle) ++FCounts.Throttles;
    }
    int timeout = -1;
    if (Triggered(fault)) {
      if (fault.AfterBytes < 0 && fault.AfterMs < 0) {
        strike();
        break;
      }
      if (fault.AfterMs >= 0) {
        const int64_t left = fault.AfterMs - MsSince(since);
        if (left <= 0) {
          strike();
          break;
        }
        timeout = static_cast<int>(left);
      }
    }
    pollfd p[3] = {{ended[0] ? -1 : client, POLLIN, 0},
                   {ended[1] ? -1 : server, POLLIN, 0},
                   {wake, POLLIN, 0}};
    if (poll(p, 3, timeout) < 0 && errno != EINTR) break;
    if (p[2].revents & POLLIN) Drain(wake);
    for (int side = 0; side < 2 && !shut; ++side) {
      if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = side == 0 ? client : server;
      const int to = side == 0 ? server : client;
      ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) {
        // A reset on one side goes on to the other.
        ResetClose(client);
        ResetClose(server);
        shut = true;
        break;
      }
      if (n == 0) {
        ended[side] = true;
        shutdown(to, SHUT_WR);
        if (ended[0] && ended[1]) {
          close(client);
          close(server);
          shut = true;
        }
        continue;
      }
      size_t len = static_cast<size_t>(n);
      if (fault.Kind == TFaultKind::Delay && !sleepMs(fault.DelayMs)) break;
      const bool counts = fault.Upstream == (side == 0);
      if (Triggered(fault) && fault.AfterBytes >= 0 && counts &&
          counted + static_cast<int64_t>(len) >= fault.AfterBytes) {
        // The piece that crosses the mark goes only up to it.
        const size_t part = static_cast<size_t>(fault.AfterBytes - counted);
        if (part > 0) sendAll(to, buf, part);
        strike();
        break;
      }
      if (counts) counted += static_cast<int64_t>(len);
      if (fault.Kind == TFaultKind::Throttle && fault.BytesPerSecond > 0) {
        // A link that was quiet gets no more than a tenth of a second's
        // bytes at once.
        if (throttled * 1000 / fault.BytesPerSecond < MsSince(capStart) - 100) {
          capStart = TClock::now();
          throttled = 0;
        }
        throttled += static_cast<int64_t>(len);
        const int64_t due = throttled * 1000 / fault.BytesPerSecond - MsSince(capStart);
        if (due > 0 && !sleepMs(due)) break;
      }
      if (!sendAll(to, buf, len)) {
        if (FStopping.load()) break;
        ResetClose(client);
        ResetClose(server);
        shut = true;
      }
    }
  }
  if (!shut) {
    // Ended by the stop, or by a poll that failed.
    FinClose(client);
    FinClose(server);
  }
  ALink->Done.store(true);
}

}  // namespace moxf::test
