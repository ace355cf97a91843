// A blocking TCP client socket; see TcpClient.h.
#include "platform/TcpClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace moxf {

// Opens a connection, moves bytes over it with blocking calls and closes it, all through FFd,
// where -1 means not connected. Connect drops an earlier connection first, and a receive timeout
// belongs to the socket, so it has to be set again after each Connect. SendAll and RecvExact loop
// over partial transfers; after a false result part of the data may already have moved.
TTcpClient::~TTcpClient() { Close(); }

bool TTcpClient::Connect(const std::string& AHost, int APort, std::string& AError) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(APort);
  int rc = ::getaddrinfo(AHost.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    AError = ::gai_strerror(rc);
    return false;
  }
  // Stays in AError even when the first address connects, so only the return value tells success.
  AError = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      FFd = fd;
      break;
    }
    char buf[256];
    // Taken before the close, which could overwrite errno; the last address that failed to connect
    // leaves its text.
    AError = ::strerror_r(errno, buf, sizeof buf);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return FFd >= 0;
}

bool TTcpClient::SendAll(const void* AData, size_t ALen) {
  const char* p = static_cast<const char*>(AData);
  while (ALen > 0) {
    // Without MSG_NOSIGNAL, sending to a peer that has gone could end the process with SIGPIPE.
    ssize_t n = ::send(FFd, p, ALen, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    ALen -= static_cast<size_t>(n);
  }
  return true;
}

bool TTcpClient::RecvExact(void* ABuf, size_t ALen) {
  char* p = static_cast<char*>(ABuf);
  while (ALen > 0) {
    ssize_t n = ::recv(FFd, p, ALen, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    ALen -= static_cast<size_t>(n);
  }
  return true;
}

bool TTcpClient::WaitReadable(int AMs) {
  pollfd p{FFd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, AMs);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

void TTcpClient::SetReceiveTimeout(int AMs) {
  // 1500 ms becomes 1 s and 500000 us; 0 means no timeout.
  timeval tv{AMs / 1000, (AMs % 1000) * 1000};
  ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void TTcpClient::AbortiveClose() {
  if (FFd < 0) return;
  // Lingering for zero seconds makes the close discard unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

int TTcpClient::LocalPort() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (FFd < 0 || ::getsockname(FFd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

void TTcpClient::Close() {
  // The -1 set below makes a repeated Close, as from the destructor, do nothing.
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

}  // namespace moxf
