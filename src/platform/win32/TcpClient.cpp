// A blocking TCP client socket on Winsock; see TcpClient.h. The socket is
// kept in the int the header holds (Winsock handles fit it in practice).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/TcpClient.h"
#include "platform/win32/WinText.h"

namespace moxf {

namespace {

// A closed client's -1 widens to INVALID_SOCKET, so a call made without a connection fails in
// Winsock and cannot reach some other socket.
SOCKET SocketOf(int AFd) { return static_cast<SOCKET>(AFd); }

// Winsock is started once for the program and left running.
bool StartWinsock() {
  // The static initializer runs once even with several threads connecting; a failed start is
  // remembered too, so later calls return false without another try.
  static const bool ok = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

}  // namespace

TTcpClient::~TTcpClient() { Close(); }

bool TTcpClient::Connect(const std::string& AHost, int APort, std::string& AError) {
  // Drops an earlier connection and leaves FFd at -1, which the test at the end needs to tell
  // success from failure.
  Close();
  if (!StartWinsock()) {
    AError = "Winsock did not start";
    return false;
  }
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are asked for; the loop below tries them in the order the
  // resolver gives.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(APort);
  int rc = ::getaddrinfo(AHost.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    AError = SystemErrorText(static_cast<DWORD>(rc));
    return false;
  }
  // Stands unless a connect fails and puts its own reason here. It is not cleared on success, so
  // AError counts only when false is returned.
  AError = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    // The first address that answers wins; a refused one has its socket closed before the next is
    // tried, and the last refusal is the one reported.
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      BOOL one = TRUE;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      FFd = static_cast<int>(s);
      break;
    }
    AError = SystemErrorText(static_cast<DWORD>(::WSAGetLastError()));
    ::closesocket(s);
  }
  ::freeaddrinfo(res);
  return FFd >= 0;
}

bool TTcpClient::SendAll(const void* AData, size_t ALen) {
  const char* p = static_cast<const char*>(AData);
  while (ALen > 0) {
    // Winsock takes the length as an int, so large buffers go in pieces of at most 256 MiB: 600
    // MiB is asked for as 256, 256 and 88 if each call takes all it is offered.
    const int want = ALen > 0x10000000u ? 0x10000000 : static_cast<int>(ALen);
    int n = ::send(SocketOf(FFd), p, want, 0);
    if (n == SOCKET_ERROR) return false;
    p += n;
    ALen -= static_cast<size_t>(n);
  }
  return true;
}

bool TTcpClient::RecvExact(void* ABuf, size_t ALen) {
  char* p = static_cast<char*>(ABuf);
  while (ALen > 0) {
    const int want = ALen > 0x10000000u ? 0x10000000 : static_cast<int>(ALen);
    int n = ::recv(SocketOf(FFd), p, want, 0);
    // Zero means the peer closed its side before ALen bytes came. What arrived until then is
    // already in ABuf and gone from the socket.
    if (n == SOCKET_ERROR || n == 0) return false;
    p += n;
    ALen -= static_cast<size_t>(n);
  }
  return true;
}

bool TTcpClient::WaitReadable(int AMs) {
  WSAPOLLFD p{};
  p.fd = SocketOf(FFd);
  p.events = POLLRDNORM;
  // Also true when the peer hung up or the socket has an error, so the next receive may fail
  // instead of giving data. A timeout gives false; a negative AMs waits without limit.
  return ::WSAPoll(&p, 1, AMs) > 0;
}

void TTcpClient::SetReceiveTimeout(int AMs) {
  // Winsock takes this option as a DWORD of milliseconds, not as a timeval; 0 means no timeout.
  DWORD ms = static_cast<DWORD>(AMs);
  ::setsockopt(SocketOf(FFd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void TTcpClient::AbortiveClose() {
  if (FFd < 0) return;
  // Linger on with zero seconds makes the close drop unsent data and reset the connection, so it
  // has to be set before Close.
  linger l{1, 0};
  ::setsockopt(SocketOf(FFd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  Close();
}

int TTcpClient::LocalPort() const {
  sockaddr_storage local{};
  int len = sizeof local;
  if (FFd < 0 || ::getsockname(SocketOf(FFd), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return 0;
  // The port sits in network byte order in a structure that depends on the address family; 0 is
  // the answer when there is no socket.
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

void TTcpClient::Close() {
  if (FFd >= 0) ::closesocket(SocketOf(FFd));
  // Makes a second Close, such as the destructor's, do nothing.
  FFd = -1;
}

}  // namespace moxf
