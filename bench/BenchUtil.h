// Shared pieces of the benchmarks: the real server in a temporary program
// directory on a free loopback port, a frame reader and the client side of
// login and upload over TTcpClient, plain loopback sockets, the server's CPU
// time and memory from /proc, and the disk's floor for durable small files.
//
// The server program is $MOXF_SERVER when set, else the one of this build.
// Its shared data (Recv/, Users/, Locks/) goes under $MOXF_BENCH_ROOT when
// set (say a network mount), else into its program directory under /tmp.
// Every program prints one key=value per line on stdout (bench/run.sh reads
// them); MB is 10^6 bytes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/TcpClient.h"
#include "protocol/Frames.h"

#ifndef MOXF_SERVER_BIN
#define MOXF_SERVER_BIN ""
#endif

namespace moxf::bench {

using TClock = std::chrono::steady_clock;

inline double Seconds(TClock::duration ADur) { return std::chrono::duration<double>(ADur).count(); }

inline double SecondsSince(TClock::time_point AStart) { return Seconds(TClock::now() - AStart); }

// The server program to measure.
inline std::string ServerProgram() {
  const char* env = std::getenv("MOXF_SERVER");
  return env && *env ? env : MOXF_SERVER_BIN;
}

// Where the server's shared data goes: $MOXF_BENCH_ROOT, or "" for the
// program directory.
inline std::string StorageRoot() {
  const char* env = std::getenv("MOXF_BENCH_ROOT");
  return env && *env ? env : "";
}

inline std::string ErrnoText(const std::string& AWhat) { return AWhat + ": " + std::strerror(errno); }

inline sockaddr_in Loopback(int APort) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(APort));
  return a;
}

inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error(ErrnoText("free port"));
  close(fd);
  return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 (APort 0: any free port, read it back with BoundPort).
inline int ListenLoopback(int APort, int ABacklog = 16) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(APort);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, ABacklog) != 0)
    throw std::runtime_error(ErrnoText("listen"));
  return fd;
}

inline int BoundPort(int AFd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(AFd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A connection to 127.0.0.1:APort with TCP_NODELAY; blocking unless ANonBlocking,
// in which case the connect may still be in progress. -1 on failure.
inline int ConnectLoopback(int APort, bool ANonBlocking = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (ANonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = Loopback(APort);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !(ANonBlocking && errno == EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAllFd(int AFd, const void* AData, size_t ALen) {
  const char* p = static_cast<const char*>(AData);
  while (ALen > 0) {
    ssize_t n = send(AFd, p, ALen, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    ALen -= static_cast<size_t>(n);
  }
  return true;
}

// The real server in a fresh program directory: FServer.ini with a free
// loopback port, the password and debug logging off; one home directory per
// account. With a storage root the receive, users and lock directories are
// in a fresh directory under it, as instances sharing storage have them; the
// program directory and its log stay local. Stopped with SIGTERM and both
// directories removed at the end.
class TBenchServer {
 public:
  explicit TBenchServer(const std::vector<std::string>& AAccounts = {"john"}, const std::string& APassword = "pw",
                        const std::string& AStorageRoot = StorageRoot()) {
    namespace fs = std::filesystem;
    if (!fs::is_regular_file(ServerProgram())) throw std::runtime_error("no server program " + ServerProgram());
    char tmpl[] = "/tmp/moxf-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error(ErrnoText("mkdtemp"));
    Dir = std::string(tmpl) + "/";
    std::string settings;
    try {
      if (AStorageRoot.empty()) {
        DataDir = Dir;
        RecvDir = Dir + "Recv/";
        UsersDir = Dir + "MoxUsers/";
      } else {
        // absolute: the server reads relative paths against its program directory
        std::string data = fs::absolute(AStorageRoot).string() + "/moxf-bench-XXXXXX";
        if (!mkdtemp(data.data())) throw std::runtime_error(ErrnoText("mkdtemp in " + AStorageRoot));
        DataDir = data + "/";
        RecvDir = DataDir + "Recv/";
        UsersDir = DataDir + "Users/";
        fs::create_directories(DataDir + "Locks/");
        settings = "ReceiveFiles=" + RecvDir + "\r\nUsersDir=" + UsersDir + "\r\nLockDir=" + DataDir +
                   "Locks/\r\n";
      }
      Port = FreePort();
      fs::copy_file(ServerProgram(), Dir + "MoxFServ");
      fs::create_directories(RecvDir);
      for (const auto& a : AAccounts) fs::create_directories(UsersDir + a);
    } catch (...) {
      Stop();
      throw;
    }
    std::ofstream(Dir + "FServer.ini") << "[Setup]\r\nPort=" << Port << "\r\nPassword=" << APassword
                                       << "\r\nDebugLog=0\r\n" << settings;
    std::string prog = Dir + "MoxFServ", out = Dir + "server.out";
    Pid = fork();
    if (Pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      int fd = ConnectLoopback(Port);
      if (fd >= 0) {
        close(fd);
        return;
      }
      int st;
      if (waitpid(Pid, &st, WNOHANG) == Pid) {
        Pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    Stop();
    throw std::runtime_error("the server " + ServerProgram() + " did not start: " + text.str());
  }
  ~TBenchServer() { Stop(); }
  TBenchServer(const TBenchServer&) = delete;
  TBenchServer& operator=(const TBenchServer&) = delete;

  std::string Dir;       // the program directory
  std::string DataDir;   // what holds the receive and users directories (Dir without a storage root)
  std::string RecvDir, UsersDir;  // all end in '/'
  int Port = 0;
  pid_t Pid = -1;

 private:
  void Stop() {
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      int st;
      for (int i = 0; i < 500 && waitpid(Pid, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (waitpid(Pid, &st, WNOHANG) == 0) {
        kill(Pid, SIGKILL);
        waitpid(Pid, &st, 0);
      }
      Pid = -1;
    }
    std::error_code ec;
    if (!DataDir.empty() && DataDir != Dir) std::filesystem::remove_all(DataDir, ec);
    if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
  }
};

// ---- frames over TTcpClient ----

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

// Connects and logs in with letter 'D' (blocks of 8192); false on any failure.
inline bool ConnectAndLogin(TTcpClient& AConn, int APort, const std::string& AAccount, const std::string& APassword) {
  std::string error;
  if (!AConn.Connect("127.0.0.1", APort, error)) return false;
  AConn.SetReceiveTimeout(10000);
  TFrame f;
  return ReadFrame(AConn, f) && f.Cmd == kLoginPrompt && SendFrame(AConn, 'D', AAccount + "@" + APassword) &&
         ReadFrame(AConn, f) && f.Cmd == kReady;
}

constexpr size_t kBlockSizeD = 8192;  // the block size of login letter 'D'

// One upload, block by block, each acknowledged before the next (a short
// block, possibly empty, ends the file). AData is repeated as the content.
inline bool Upload(TTcpClient& AConn, const std::string& AName, size_t ASize, const std::string& AData) {
  std::string req;
  PutInt32(req, static_cast<int32_t>(ASize));
  TFrame f;
  if (!SendFrame(AConn, kUploadRequest, req + AName) || !ReadFrame(AConn, f) || f.Cmd != kUploadGo) return false;
  std::string block;
  size_t sent = 0;
  for (unsigned seq = 0;; ++seq) {
    size_t n = std::min(kBlockSizeD, ASize - sent);
    block.assign(1, static_cast<char>(seq & 0xFF));
    block.append(AData, sent % (AData.size() - kBlockSizeD), n);
    if (!SendFrame(AConn, moxf::kUploadBlock, block) || !ReadFrame(AConn, f)) return false;
    sent += n;
    if (n < kBlockSizeD) break;
    if (f.Cmd != kBlockAck || f.Payload.empty() || static_cast<uint8_t>(f.Payload[0]) != ((seq + 1) & 0xFF))
      return false;
  }
  if (f.Cmd != kUploadDone || f.Payload.size() < 4 || static_cast<size_t>(GetInt32(f.Payload, 0)) != ASize)
    return false;
  return ReadFrame(AConn, f) && f.Cmd == kReady;
}

// Content for Upload: at least two blocks of varied bytes.
inline std::string UploadData() {
  std::string d(4 * kBlockSizeD, '\0');
  uint32_t x = 12345;
  for (auto& c : d) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return d;
}

// ---- the server process from /proc ----

// User plus system CPU time of a process, in seconds.
inline double ProcCpuSeconds(pid_t APid) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream fields(s.substr(p + 2));  // from field 3 (state) on
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Memory of a process in KiB: Pss from smaps_rollup, else VmRSS.
inline long ProcMemKiB(pid_t APid) {
  std::string base = "/proc/" + std::to_string(APid) + "/";
  for (auto [file, key] : {std::pair{"smaps_rollup", "Pss:"}, std::pair{"status", "VmRSS:"}}) {
    std::ifstream in(base + file);
    std::string k;
    long v;
    while (in >> k) {
      if (k == key && in >> v) return v;
      in.ignore(1 << 20, '\n');
    }
  }
  return 0;
}

// The number of threads of a process.
inline long ProcThreads(pid_t APid) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/status");
  std::string k;
  long v;
  while (in >> k) {
    if (k == "Threads:" && in >> v) return v;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// ---- the disk's floor ----

// Durable small files as the disk allows them, in files/s: in a temporary
// directory under ADir, AFiles files of AFileSize bytes, each created as
// ".rcv", written, flushed, renamed without replacing and the directory flushed.
inline double DiskFloor(const std::string& ADir, int AFiles, size_t AFileSize = 4096) {
  std::string tmpl = ADir + "/moxf-floor-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error(ErrnoText("mkdtemp in " + ADir));
  int dfd = open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw std::runtime_error(ErrnoText("open " + tmpl));
  std::string data = UploadData().substr(0, std::min(AFileSize, 4 * kBlockSizeD));
  data.resize(AFileSize, 'x');
  auto t0 = TClock::now();
  for (int i = 0; i < AFiles; ++i) {
    std::string name = "f" + std::to_string(i), tmp = name + ".rcv";
    int fd = openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (ok && renameat2(dfd, tmp.c_str(), dfd, name.c_str(), RENAME_NOREPLACE) != 0)
      ok = (errno == EINVAL || errno == ENOSYS) && linkat(dfd, tmp.c_str(), dfd, name.c_str(), 0) == 0 &&
           unlinkat(dfd, tmp.c_str(), 0) == 0;
    if (!ok || fsync(dfd) != 0) {
      close(dfd);
      throw std::runtime_error(ErrnoText("disk floor file " + tmp));
    }
  }
  double s = SecondsSince(t0);
  close(dfd);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return AFiles / s;
}

// ---- options ----

// The value after a flag, or the default: ArgOr(argc, argv, "-n", 10000).
inline long ArgOr(int argc, char** argv, const char* AFlag, long ADefault) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], AFlag) == 0) return std::strtol(argv[i + 1], nullptr, 10);
  return ADefault;
}

inline bool HasFlag(int argc, char** argv, const char* AFlag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], AFlag) == 0) return true;
  return false;
}

}  // namespace moxf::bench
