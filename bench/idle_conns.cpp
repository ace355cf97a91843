// Many idle logged-in connections against the real server: opens N
// connections (default 10000) from one thread with non-blocking sockets and
// epoll, at most 256 of them still logging in at a time, and logs each in;
// prints the time until all are in. Then holds them (default 3 s) and prints
// the server's CPU use over the hold (% of one core) and its memory per
// connection (Pss, else RSS, after minus before, divided by N).
// The descriptor limit is raised to the hard limit first; the server,
// started from here, inherits it.
//
//   idle_conns [-n N] [-t HOLD_SECONDS] [-T LOGIN_LIMIT_SECONDS] [-q]
//   (-q: 1000 connections, 1 s; the limit defaults to 120 s)
#include <sys/epoll.h>
#include <sys/resource.h>

#include "BenchUtil.h"

using namespace moxf;
using namespace moxf::bench;

namespace {

enum class TState { Connecting, Prompt, Login, In, Gone };

struct TConn {
  int Fd = -1;
  TState State = TState::Connecting;
  std::string Rx;
};

struct TCounts {
  int Opened = 0, Pending = 0, In = 0, Failed = 0, Dropped = 0;
};

void Fail(int AEpoll, TConn& AConn, TCounts& ACounts) {
  epoll_ctl(AEpoll, EPOLL_CTL_DEL, AConn.Fd, nullptr);
  close(AConn.Fd);
  if (AConn.State == TState::In) {
    ++ACounts.Dropped;
  } else {
    ++ACounts.Failed;
    --ACounts.Pending;
  }
  AConn.State = TState::Gone;
}

// One readiness event of a connection: completes the connect, answers the
// prompt with the login, counts the Ready reply; later input is discarded.
void Handle(int AEpoll, TConn& AConn, uint32_t AEvents, TCounts& ACounts, const std::string& ALogin) {
  if (AConn.State == TState::Gone) return;
  if (AConn.State == TState::Connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(AConn.Fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || (AEvents & (EPOLLERR | EPOLLHUP))) return Fail(AEpoll, AConn, ACounts);
    AConn.State = TState::Prompt;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &AConn;
    epoll_ctl(AEpoll, EPOLL_CTL_MOD, AConn.Fd, &ev);
    return;
  }
  char buf[4096];
  ssize_t n = recv(AConn.Fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) return Fail(AEpoll, AConn, ACounts);
  if (AConn.State == TState::In) return;
  AConn.Rx.append(buf, static_cast<size_t>(n));
  TFrame f;
  while (AConn.State != TState::In && CutFrame(AConn.Rx, f) == TCutResult::Frame) {
    if (AConn.State == TState::Prompt && f.Cmd == kLoginPrompt) {
      if (!SendAllFd(AConn.Fd, ALogin.data(), ALogin.size())) return Fail(AEpoll, AConn, ACounts);
      AConn.State = TState::Login;
    } else if (AConn.State == TState::Login && (f.Cmd == kReady || f.Cmd == kTimeStamp)) {
      AConn.State = TState::In;
      ++ACounts.In;
      --ACounts.Pending;
      std::string().swap(AConn.Rx);
    } else {
      return Fail(AEpoll, AConn, ACounts);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  bool quick = HasFlag(argc, argv, "-q");
  const int kConns = static_cast<int>(ArgOr(argc, argv, "-n", quick ? 1000 : 10000));
  const double kHold = static_cast<double>(ArgOr(argc, argv, "-t", quick ? 1 : 3));
  const double kLimit = static_cast<double>(ArgOr(argc, argv, "-T", 120));  // seconds for all to log in
  const int kMaxPending = 256;
  if (kConns < 1 || kHold <= 0) return 64;

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(kConns) + 64)
    std::fprintf(stderr, "idle_conns: descriptor limit %llu is below %d connections\n",
                 static_cast<unsigned long long>(rl.rlim_cur), kConns);

  try {
    TBenchServer server({"idle"}, "benchpw");
    const std::string login = EncodeFrame('D', std::string("idle@benchpw"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long memBefore = ProcMemKiB(server.Pid);

    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<TConn> conns(static_cast<size_t>(kConns));
    TCounts counts;
    std::vector<epoll_event> events(1024);
    auto pump = [&](int AMs) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), AMs);
      for (int i = 0; i < n; ++i)
        Handle(ep, *static_cast<TConn*>(events[static_cast<size_t>(i)].data.ptr),
               events[static_cast<size_t>(i)].events, counts, login);
    };

    auto t0 = TClock::now();
    while ((counts.Opened < kConns || counts.Pending > 0) && SecondsSince(t0) < kLimit) {
      while (counts.Opened < kConns && counts.Pending < kMaxPending) {
        TConn& c = conns[static_cast<size_t>(counts.Opened++)];
        c.Fd = ConnectLoopback(server.Port, true);
        if (c.Fd < 0) {
          c.State = TState::Gone;
          ++counts.Failed;
          continue;
        }
        ++counts.Pending;
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.ptr = &c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.Fd, &ev);
      }
      pump(100);
    }
    double loginSecs = SecondsSince(t0);
    if (counts.In < kConns)
      std::fprintf(stderr, "idle_conns: %d of %d logged in (%d failed)\n", counts.In, kConns, counts.Failed);

    pump(200);  // the last replies settle
    double cpu0 = ProcCpuSeconds(server.Pid);
    auto h0 = TClock::now();
    while (SecondsSince(h0) < kHold) pump(100);
    double cpu = ProcCpuSeconds(server.Pid) - cpu0, held = SecondsSince(h0);
    long memAfter = ProcMemKiB(server.Pid), threads = ProcThreads(server.Pid);

    std::printf("idle_conns=%d\nidle_logged_in=%d\nidle_login_all_s=%.3f\nidle_conns_per_s=%.0f\n", kConns,
                counts.In, loginSecs, counts.In / loginSecs);
    std::printf("idle_hold_s=%.1f\nidle_server_cpu_pct=%.2f\n", held, 100.0 * cpu / held);
    std::printf("idle_server_mem_before_kib=%ld\nidle_server_mem_after_kib=%ld\nidle_server_kib_per_conn=%.2f\n",
                memBefore, memAfter, static_cast<double>(memAfter - memBefore) / std::max(counts.In, 1));
    int errors = kConns - counts.In + counts.Dropped;
    std::printf("idle_server_threads=%ld\nidle_dropped=%d\nerrors=%d\n", threads, counts.Dropped, errors);
    for (auto& c : conns)
      if (c.State != TState::Gone) close(c.Fd);
    close(ep);
    return errors ? 2 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "idle_conns: %s\n", e.what());
    return 1;
  }
}
