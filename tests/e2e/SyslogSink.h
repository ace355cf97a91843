// The system log of the programs started while a sink lives: a datagram
// socket of the test's own (MOXF_SYSLOG_SOCKET), read line by line. Asked
// for, it has a small buffer (a few lines stall it until the test reads)
// and sets systemd's INVOCATION_ID, so the program logs as under the unit.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "TestUtil.h"

namespace moxf::test {

class TSyslogSink {
 public:
  struct TOptions {
    bool SmallBuffer = false;
    bool UnderSystemd = false;
  };
  TSyslogSink() : TSyslogSink(TOptions{}) {}
  explicit TSyslogSink(const TOptions& AOptions) : FUnderSystemd(AOptions.UnderSystemd) {
    const std::string path = FDir.Path() + "log.sock";
    FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (FFd < 0 || path.size() >= sizeof addr.sun_path) return;
    std::strcpy(addr.sun_path, path.c_str());
    if (AOptions.SmallBuffer) {
      int small = 2048;
      ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ::setenv("MOXF_SYSLOG_SOCKET", path.c_str(), 1);
    if (FUnderSystemd) ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    FReady = true;
  }
  ~TSyslogSink() {
    ::unsetenv("MOXF_SYSLOG_SOCKET");
    if (FUnderSystemd) ::unsetenv("INVOCATION_ID");
    if (FFd >= 0) ::close(FFd);
  }
  TSyslogSink(const TSyslogSink&) = delete;
  TSyslogSink& operator=(const TSyslogSink&) = delete;

  bool Ready() const { return FReady; }
  // Reads lines until one matches AWanted or AWait passes; the match, or empty.
  std::string ReadUntil(const std::regex& AWanted, std::chrono::milliseconds AWait) {
    return ReadMatching(
        [&](const std::string& ALine) { return std::regex_search(ALine, AWanted); }, AWait);
  }
  // The same for the first line that holds AWanted.
  std::string ReadUntil(const std::string& AWanted, std::chrono::milliseconds AWait) {
    return ReadMatching(
        [&](const std::string& ALine) { return ALine.find(AWanted) != std::string::npos; }, AWait);
  }
  size_t Lines = 0;  // read so far

 private:
  template <typename TMatch>
  std::string ReadMatching(TMatch AMatch, std::chrono::milliseconds AWait) {
    const auto end = std::chrono::steady_clock::now() + AWait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(FFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      ++Lines;
      std::string line(buf, static_cast<size_t>(n));
      if (AMatch(line)) return line;
    }
    return {};
  }

  ScopedTempDir FDir;
  int FFd = -1;
  bool FReady = false;
  bool FUnderSystemd;
};

}  // namespace moxf::test
