// Shared pieces of the benchmarks: the real server in a temporary program
// directory on a free loopback port, and a frame reader over TTcpClient.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/TcpClient.h"
#include "protocol/Frames.h"

namespace moxf::bench {

inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline void Run(const std::string& ACmd) {
  if (std::system(ACmd.c_str()) != 0) throw std::runtime_error("failed: " + ACmd);
}

// The server with debug logging off (as in production), account "john", password "pw".
class TBenchServer {
 public:
  TBenchServer() {
    char tmpl[] = "/tmp/moxf-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    Dir = std::string(tmpl) + "/";
    Port = FreePort();
    Run("cp '" MOXF_SERVER_BIN "' '" + Dir + "MoxFServ' && mkdir -p '" + Dir + "MoxUsers/john'");
    std::ofstream(Dir + "FServer.ini") << "[Setup]\r\nPort=" << Port << "\r\nPassword=pw\r\n";
    Pid = fork();
    if (Pid == 0) {
      std::string prog = Dir + "MoxFServ";
      execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      TTcpClient probe;
      std::string error;
      if (probe.Connect("127.0.0.1", Port, error)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("server did not start");
  }
  ~TBenchServer() {
    kill(Pid, SIGTERM);
    int st;
    waitpid(Pid, &st, 0);
    if (std::system(("rm -rf '" + Dir + "'").c_str()) != 0) std::fprintf(stderr, "cleanup failed\n");
  }
  std::string Dir;
  int Port = 0;
  pid_t Pid = -1;
};

inline bool ReadFrame(TTcpClient& AConn, TFrame& AFrame) {
  char head[3];
  if (!AConn.RecvExact(head, 3)) return false;
  int len = static_cast<uint8_t>(head[1]) | (static_cast<uint8_t>(head[2]) << 8);
  AFrame.Cmd = head[0];
  AFrame.Payload.resize(static_cast<size_t>(len));
  return len == 0 || AConn.RecvExact(AFrame.Payload.data(), static_cast<size_t>(len));
}

inline bool SendFrame(TTcpClient& AConn, char ACmd, const std::string& APayload) {
  std::string f = EncodeFrame(ACmd, APayload);
  return AConn.SendAll(f.data(), f.size());
}

inline double Seconds(std::chrono::steady_clock::duration ADur) {
  return std::chrono::duration<double>(ADur).count();
}

}  // namespace moxf::bench
