// A blocking TCP client socket for the client library and the tests.
#pragma once

#include <string>

namespace moxf {

class TTcpClient {
 public:
  TTcpClient() = default;
  ~TTcpClient();
  TTcpClient(const TTcpClient&) = delete;
  TTcpClient& operator=(const TTcpClient&) = delete;

  // False with AError when no address of AHost accepts the connection.
  bool Connect(const std::string& AHost, int APort, std::string& AError);
  bool SendAll(const void* AData, size_t ALen);
  // Reads exactly ALen bytes; false on close, error or timeout.
  bool RecvExact(void* ABuf, size_t ALen);
  // Waits up to AMs for input; true when some is there (or the peer closed).
  bool WaitReadable(int AMs);
  void SetReceiveTimeout(int AMs);
  void Close();
  // Closes with a reset instead of an orderly close (tests of peers that vanish).
  void AbortiveClose();
  bool IsOpen() const { return FFd >= 0; }
  // The port this end of the connection was given; 0 when not connected.
  int LocalPort() const;

 private:
  int FFd = -1;
};

}  // namespace moxf
