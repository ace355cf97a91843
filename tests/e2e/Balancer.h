// HAProxy in TCP mode in front of instances of the real program, on loopback.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "TestUtil.h"

namespace moxf::test {

inline std::string FindHaproxy() {
  for (const char* p : {"/usr/sbin/haproxy", "/usr/local/sbin/haproxy", "/usr/bin/haproxy"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// The balancer in front of the instances, in the foreground, with its
// configuration in a temporary directory; killed when the object goes,
// whatever the test's outcome.
class TBalancer {
 public:
  // AServerOptions go on every server line (say "send-proxy-v2").
  TBalancer(const std::string& AProgram, const std::vector<int>& AServers,
            const std::string& AServerOptions = "")
      : FPort(FreePort()) {
    // A connection that meets a closed port goes to another instance at once.
    std::string cfg =
        "global\n"
        "  maxconn 512\n"
        "defaults\n"
        "  mode tcp\n"
        "  timeout connect 1s\n"
        "  timeout client 30s\n"
        "  timeout server 30s\n"
        "  retries 3\n"
        "  option redispatch 1\n"
        "frontend moxf\n"
        "  bind 127.0.0.1:" + std::to_string(FPort) + "\n"
        "  default_backend instances\n"
        "backend instances\n"
        "  balance roundrobin\n"
        "  option tcp-check\n"
        "  tcp-check connect default\n"  // the server line's check-send-proxy too
        "  tcp-check expect binary 4f0000\n"  // the login prompt every connection gets
        "  default-server inter 100ms fall 1 rise 1\n";
    for (size_t i = 0; i < AServers.size(); ++i) {
      cfg += "  server s" + std::to_string(i) + " 127.0.0.1:" + std::to_string(AServers[i]) +
             " check";
      if (!AServerOptions.empty()) cfg.append(" ").append(AServerOptions);
      cfg += "\n";
    }
    WriteFile(FDir / "haproxy.cfg", cfg);
    const std::string config = FDir / "haproxy.cfg", err = FDir / "haproxy.err";
    FPid = ::fork();
    if (FPid == 0) {
      int errfd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (errfd >= 0) {
        ::dup2(errfd, 1);
        ::dup2(errfd, 2);
      }
      ::execl(AProgram.c_str(), AProgram.c_str(), "-db", "-f", config.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TBalancer() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      int st;
      ::waitpid(FPid, &st, 0);
    }
  }
  int Port() const { return FPort; }
  std::string Errors() { return ReadFile(FDir / "haproxy.err"); }
  // Waits until a connection through the balancer gets the login prompt.
  bool WaitReady(int ATimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      TRawClient probe;
      if (probe.Connect(FPort)) return true;
      int st;
      if (::waitpid(FPid, &st, WNOHANG) == FPid) {
        FPid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  ScopedTempDir FDir;
  int FPort;
  pid_t FPid = -1;
};

}  // namespace moxf::test
