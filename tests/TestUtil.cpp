// Shared test fixtures; see TestUtil.h.
#include "TestUtil.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <filesystem>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "protocol/Frames.h"

namespace moxf::test {

#ifdef _WIN32
// The unit tests of the Windows build: the temporary directory and the file
// helpers through the standard library; the real program is not started.
ScopedTempDir::ScopedTempDir() {
  namespace fs = std::filesystem;
  std::random_device seed;
  // create_directory returns false without an error when the name is already taken, so a clash
  // just leads to the next random name. The constructor throws only after 100 names have failed.
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / ("moxf-test-" + std::to_string(seed()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      // The separator at the end is part of the path: callers put a file name straight behind it.
      FPath = p.string() + "\\";
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

ScopedTempDir::~ScopedTempDir() {
  // The error_code overload reports a failed removal in ec instead of throwing, which a destructor
  // must not do.
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

bool PathExists(const std::string& APath) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing, as with lstat in the POSIX version.
  return std::filesystem::exists(std::filesystem::symlink_status(APath, ec));
}

void MakeDirs(const std::string& APath) {
  std::error_code ec;
  // An existing directory makes this return false with ec clear, so the check below is on ec and
  // not on the result.
  std::filesystem::create_directories(APath, ec);
  if (ec) throw std::runtime_error("mkdir failed: " + APath);
}

int FreePort() {
  // A listener on port 0 tells which port the system picks, then closes.
  TTcpServer probe;
  probe.DefaultPort = 0;
  probe.ListenIPv6 = false;
  probe.Loops = 1;
  probe.Activate();
  // The port is known only once the listener is bound, so this has to come after Activate and
  // before Deactivate.
  const int port = probe.BoundPort();
  probe.Deactivate();
  return port;
}

std::vector<std::string> ListNames(const std::string& ADir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened yields the end iterator, so the result is an empty list, as
  // when opendir fails in the POSIX version.
  for (const auto& e : std::filesystem::directory_iterator(ADir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
#else
ScopedTempDir::ScopedTempDir() {
  // A TMPDIR that is set but empty is treated like one that is not set; otherwise the directory
  // would be made in the root.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/moxf-test-XXXXXX";
  // mkdtemp writes the name it chose over the X characters, so it needs a writable copy that ends
  // in a null character.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  FPath = std::string(buf.data()) + "/";
}

ScopedTempDir::~ScopedTempDir() {
  std::string cmd = "rm -rf '" + FPath + "'";
  // The status is looked at but not acted on: a directory that cannot be removed stays behind and
  // does not change the test's result.
  if (std::system(cmd.c_str()) != 0) {
  }
}

#endif

void WriteFile(const std::string& APath, const std::string& AContent) {
  // Binary mode keeps CR LF and other bytes as given on Windows too; an existing file is replaced,
  // not appended to.
  std::ofstream out(APath, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + APath);
  out << AContent;
}

std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  // A file that cannot be opened reads as empty text. GroupRunning relies on this for processes
  // that end while it looks, and StdErr for a server that was not started.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifndef _WIN32
bool PathExists(const std::string& APath) {
  struct stat st;
  return lstat(APath.c_str(), &st) == 0;
}

void MakeDirs(const std::string& APath) {
  std::string cmd = "mkdir -p '" + APath + "'";
  // With -p, missing parents are created and a directory that already exists counts as success.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mkdir failed: " + APath);
}

std::vector<std::string> ListNames(const std::string& ADir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(ADir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir gives names in no fixed order. LogText and TransferLogText join the files in the order
  // returned here, so the sort decides the order of their text.
  std::sort(names.begin(), names.end());
  return names;
}

bool GroupRunning(pid_t AGroup) {
  for (const auto& n : ListNames("/proc")) {
    // Only the entries of /proc made up wholly of digits are processes.
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid pgrp ...": the name may hold anything, so read after its ')'.
    const std::string stat = ReadFile("/proc/" + n + "/stat");
    const size_t close = stat.rfind(')');
    // A process that ended after the listing reads as empty text, has no ')' and is skipped.
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    // For "12 (a) b) S 1 42 ..." the scan starts behind the last ')' and reads S, 1 and 42, so the
    // group is 42. The parent's number is read only to get to the group behind it.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
        pgrp == AGroup && state != 'Z')
      return true;
  }
  return false;
}
#endif

std::string RandomBytes(size_t ALen, unsigned ASeed) {
  // The standard fixes the output of mt19937, so the same length and seed give the same bytes on
  // each run and platform.
  std::mt19937 gen(ASeed);
  std::string s(ALen, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// ---- TFaultFileSystem

void TFaultFileSystem::FailAt(TOp AOp, int AAt, int AErrno, bool ASticky) {
  std::lock_guard<std::mutex> g(FMutex);
  // AAt counts from the calls already made: after three calls, AAt = 1 stores 4, the next call. A
  // new plan for the same kind replaces the earlier one.
  FFailAt[AOp] = FCalls[AOp] + AAt;
  FErrno[AOp] = AErrno;
  FSticky[AOp] = ASticky;
}

void TFaultFileSystem::Reset() {
  std::lock_guard<std::mutex> g(FMutex);
  // Only the plans are cleared, 0 meaning none. The counters run on, so Calls still gives the
  // total since construction, and the value set by LeaveErrno stays too.
  for (int i = 0; i < kOpCount; ++i) FFailAt[i] = 0, FSticky[i] = false;
}

int TFaultFileSystem::Calls(TOp AOp) {
  std::lock_guard<std::mutex> g(FMutex);
  return FCalls[AOp];
}

int TFaultFileSystem::Fail(TOp AOp) {
  std::lock_guard<std::mutex> g(FMutex);
  int n = ++FCalls[AOp];
  // With 5 stored, call 4 passes, call 5 fails, and call 6 fails only if the plan is sticky. A
  // call that is made to fail has been counted as well.
  if (FFailAt[AOp] > 0 && (n == FFailAt[AOp] || (FSticky[AOp] && n > FFailAt[AOp]))) {
    if (FLeaveErrno) errno = FLeaveErrno;
    return FErrno[AOp];
  }
  return 0;
}

// ADD_FAILURE marks the test as failed but does not leave the function, so the file operation
// still goes ahead after the report.
void TFaultFileSystem::OffLoop(const char* AName) {
  // Storage on an event loop would hold every connection of the loop.
  if (OnLoopThread()) ADD_FAILURE() << AName << " called on an event loop's thread";
}


void TFaultFileSystem::Called(const char* AMethod) {
  // The exempt methods are matched by the text passed in as AMethod, so a renamed one has to be
  // changed here as well.
  static const std::set<std::string> onLoop = {"Close", "Duplicate", "FileClockNs"};
  if (!onLoop.count(AMethod)) OffLoop(AMethod);
}

// The overrides share one pattern: check the thread, count the call, then either return the
// planned error or go on to the real file system. A planned failure returns before the real call,
// so it leaves the disk as it was.
TFd TFaultFileSystem::CreateNew(const std::string& APath, int AMode) {
  OffLoop("CreateNew");
  if (const int err = Fail(kCreate)) return TFd::Fail(err);
  return TFileSystemWrapper::CreateNew(APath, AMode);
}
TFd TFaultFileSystem::OpenRead(const std::string& APath) {
  OffLoop("OpenRead");
  if (const int err = Fail(kOpenRead)) return TFd::Fail(err);
  return TFileSystemWrapper::OpenRead(APath);
}
TFd TFaultFileSystem::OpenRegular(const std::string& APath, TDirEntry& AEntry, bool ASeen) {
  OffLoop("OpenRegular");
  // OpenRead, OpenRegular and OpenRegularAt share one counter, so a plan for the second open may
  // hit any of the three. On a planned failure AEntry is not filled in.
  if (const int err = Fail(kOpenRead)) return TFd::Fail(err);
  return TFileSystemWrapper::OpenRegular(APath, AEntry, ASeen);
}
TFd TFaultFileSystem::OpenRegularAt(const TDirRef& ADir, const std::string& AName,
                                    TDirEntry& AEntry, bool ASeen) {
  OffLoop("OpenRegularAt");
  if (const int err = Fail(kOpenRead)) return TFd::Fail(err);
  return TFileSystemWrapper::OpenRegularAt(ADir, AName, AEntry, ASeen);
}
TFd TFaultFileSystem::OpenAppend(const std::string& APath) {
  OffLoop("OpenAppend");
  if (const int err = Fail(kOpenAppend)) return TFd::Fail(err);
  return TFileSystemWrapper::OpenAppend(APath);
}
TFsStatus TFaultFileSystem::WriteAll(int AFd, const void* AData, size_t ALen) {
  OffLoop("WriteAll");
  // A planned failure writes none of the bytes; a write that stops part way is not imitated.
  if (const int err = Fail(kWrite)) return TFsStatus::Fail(err);
  return TFileSystemWrapper::WriteAll(AFd, AData, ALen);
}
TFsCount TFaultFileSystem::Read(int AFd, void* ABuf, size_t ALen) {
  OffLoop("Read");
  if (const int err = Fail(kRead)) return TFsCount::Fail(err);
  return TFileSystemWrapper::Read(AFd, ABuf, ALen);
}
TFsCount TFaultFileSystem::ReadAt(int AFd, int64_t AOffset, const TSlice* ASlices, int ACount) {
  OffLoop("ReadAt");
  // Read and ReadAt are counted together.
  if (const int err = Fail(kRead)) return TFsCount::Fail(err);
  return TFileSystemWrapper::ReadAt(AFd, AOffset, ASlices, ACount);
}
TFsStatus TFaultFileSystem::SyncFile(int AFd) {
  OffLoop("SyncFile");
  if (const int err = Fail(kSync)) return TFsStatus::Fail(err);
  return TFileSystemWrapper::SyncFile(AFd);
}
TFsStatus TFaultFileSystem::RenameNoReplace(const std::string& AFrom, const std::string& ATo) {
  OffLoop("RenameNoReplace");
  if (const int err = Fail(kRename)) return TFsStatus::Fail(err);
  return TFileSystemWrapper::RenameNoReplace(AFrom, ATo);
}
TFsStatus TFaultFileSystem::RenameReplace(const std::string& AFrom, const std::string& ATo) {
  OffLoop("RenameReplace");
  // Both kinds of rename use one counter, so a test must count them together when it picks AAt.
  if (const int err = Fail(kRename)) return TFsStatus::Fail(err);
  return TFileSystemWrapper::RenameReplace(AFrom, ATo);
}
TFsStatus TFaultFileSystem::DeleteFile(const std::string& APath) {
  OffLoop("DeleteFile");
  if (const int err = Fail(kDelete)) return TFsStatus::Fail(err);
  return TFileSystemWrapper::DeleteFile(APath);
}
TFsStatus TFaultFileSystem::DeleteAt(const TDirRef& ADir, const std::string& AName) {
  OffLoop("DeleteAt");
  if (const int err = Fail(kDelete)) return TFsStatus::Fail(err);
  return TFileSystemWrapper::DeleteAt(ADir, AName);
}
TFsStatus TFaultFileSystem::MakeDir(const std::string& APath) {
  OffLoop("MakeDir");
  if (const int err = Fail(kMakeDir)) return TFsStatus::Fail(err);
  return TFileSystemWrapper::MakeDir(APath);
}
TFsStatus TFaultFileSystem::SyncDir(const std::string& ADir) {
  OffLoop("SyncDir");
  if (const int err = Fail(kSyncDir)) return TFsStatus::Fail(err);
  return TFileSystemWrapper::SyncDir(ADir);
}
TFsStatus TFaultFileSystem::ListDir(const std::string& ADir, std::vector<TDirEntry>& AEntries) {
  OffLoop("ListDir");
  if (const int err = Fail(kList)) return TFsStatus::Fail(err);
  return TFileSystemWrapper::ListDir(ADir, AEntries);
}
TFsStatus TFaultFileSystem::ReadWholeFile(const std::string& APath, std::string& AContent) {
  OffLoop("ReadWholeFile");
  if (const int err = Fail(kReadWhole)) return TFsStatus::Fail(err);
  return TFileSystemWrapper::ReadWholeFile(APath, AContent);
}
TFsStatus TFaultFileSystem::ReadWholeFd(int AFd, size_t AMax, std::string& AContent) {
  OffLoop("ReadWholeFd");
  // Counted together with ReadWholeFile; AContent is left untouched when the failure is planned.
  if (const int err = Fail(kReadWhole)) return TFsStatus::Fail(err);
  return TFileSystemWrapper::ReadWholeFd(AFd, AMax, AContent);
}

// ---- TFakeContext


bool TFakeContext::Connected() { return IsConnected; }

void TFakeContext::Disconnect() {
  // IsConnected is public, so a test can clear it to play a peer that went away. DisconnectCalled
  // is set only here and tells the two cases apart.
  DisconnectCalled = true;
  IsConnected = false;
}

void TFakeContext::RunBlocking(std::function<void()> AWork, std::function<void()> ADone) {
  // Work and completion both run before this returns, so code under test must cope with ADone
  // being called inside its own call to RunBlocking.
  ++BlockingRuns;
  {
    // As on the disk pool: off the loop.
    TLoopThreadMark offLoop(false);
    AWork();
  }
  // Outside the block above, so the mark has ended and ADone runs under whatever mark the calling
  // thread had, as a completion back on the loop would.
  ADone();
}

void TFakeContext::Delay(int AMs, std::function<void()> ADone) {
  Delays.push_back(AMs);
  if (HoldDelays)
    FHeld.push_back(std::move(ADone));
  else
    ADone();
}

void TFakeContext::RunAfter(int AMs, std::function<void()> AFn) {
  Timers.push_back(AMs);
  FTimers.push_back(std::move(AFn));
}

void TFakeContext::EndDelays() {
  // The list is moved out first because a callback may call Delay again and append to FHeld, which
  // would upset a loop running over it. A delay held in this way waits for the next EndDelays.
  auto held = std::move(FHeld);
  // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly.
  FHeld.clear();
  for (auto& done : held) done();
}

void TFakeContext::RunTimers() {
  // As in EndDelays, a timer that sets itself again lands in the fresh list and waits for the next
  // RunTimers. The connection is checked before each timer: once one of them disconnects, the rest
  // are dropped and not kept for later.
  auto timers = std::move(FTimers);
  FTimers.clear();
  for (auto& fn : timers)
    if (IsConnected) fn();
}

std::vector<TOutFrame> SplitFrames(const std::string& ABytes) {
  std::vector<TOutFrame> out;
  size_t i = 0;
  TFrameView f;
  // The loop stops at the first place that does not hold a whole frame. Bytes left over there are
  // dropped without a report, so a test that cares about a broken tail must check the lengths
  // itself.
  while (PeekFrame(ABytes.data() + i, ABytes.size() - i, f) == TCutResult::Frame) {
    out.push_back({f.Cmd, ABytes.substr(i + kFrameHeader, static_cast<size_t>(f.Len))});
    i += kFrameHeader + static_cast<size_t>(f.Len);
  }
  return out;
}

// ---- TServerProcess
#ifndef _WIN32

namespace {

// Whether a listener could take APort on every address, IPv4 and IPv6.
bool PortIsFree(int APort) {
  // Binding is enough to find out, without listening. Both sockets are closed again before the
  // result is returned, so the port is not reserved for the caller.
  int fd4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(APort));
  bool free = bind(fd4, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd4);
  int fd6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (free && fd6 >= 0) {
    int one = 1;
    // Keeps this bind to IPv6 alone; a dual-stack socket would claim the IPv4 side of the port as
    // well.
    setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_any;
    b.sin6_port = htons(static_cast<uint16_t>(APort));
    // EADDRNOTAVAIL means the machine has no IPv6 address to bind, which does not make the port
    // taken. If no IPv6 socket can be made at all, the IPv4 result stands.
    free = bind(fd6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 || errno == EADDRNOTAVAIL;
  }
  if (fd6 >= 0) close(fd6);
  return free;
}

// The first port the system hands out by itself (to outgoing connections
// and to listeners on port 0).
int FirstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // Only the first number, the lower bound, is read. If the file is missing or unreadable, Linux's
  // usual lower bound is assumed.
  return range >> low ? low : 32768;
}

}  // namespace

int FreePort() {
  // A port the system never hands out by itself, so that no connection of a
  // test running alongside takes it before the server binds it; chosen at
  // random, so that two tests rarely choose the same.
  constexpr int kLowest = 10000;
  const int limit = FirstEphemeralPort();
  // Seeded once per process; the process id is mixed in so that processes running side by side
  // differ even if random_device gave them the same value.
  static std::mt19937 pick(static_cast<unsigned>(std::random_device{}()) ^
                           static_cast<unsigned>(getpid()));
  // At least 1000 ports must lie below the system's range, or random picks would clash too often.
  if (limit > kLowest + 1000) {
    for (int tries = 0; tries < 200; ++tries) {
      // With a limit of 32768 the remainder runs from 0 to 22767, so the port lies between 10000
      // and 32767; the limit itself is never chosen.
      const int port = kLowest + static_cast<int>(pick() % static_cast<unsigned>(limit - kLowest));
      if (PortIsFree(port)) return port;
    }
  }
  // No room below the system's range: one the system picks.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // Port 0 lets the system choose during bind, so the number can be read back only afterwards.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Only prepares the directory: the program is copied in and its settings are written, but nothing
// runs until Start.
TServerProcess::TServerProcess(const std::string& AIni) {
  FPort = FreePort();
  std::string cmd = "cp '" MOXF_SERVER_BIN "' '" + FDir.Path() + "MoxFServ'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot copy the program");
  std::string ini = AIni;
  // Settings given without the section heading get it put in front, so that they and the port fall
  // into that section.
  if (ini.find("[Setup]") == std::string::npos) ini = "[Setup]\r\n" + ini;
  // The 7 is the length of the heading. "[Setup]" CR LF "A=1" becomes "[Setup]" CR LF "Port=12000"
  // CR LF "A=1": the inserted text brings the line end before it, and the one already there closes
  // it.
  size_t at = ini.find("[Setup]") + 7;
  ini.insert(at, "\r\nPort=" + std::to_string(FPort));
  WriteFile(FDir.Path() + "FServer.ini", ini);
}

TServerProcess::~TServerProcess() {
  // The server must have ended before its error output is read, or a late report could be missed.
  // FDir is destroyed only after this body, so the file still exists.
  if (FPid > 0) Kill();
  // A sanitizer report of the server would otherwise vanish with the directory.
  std::string err = StdErr();
  if (err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos)
    std::fprintf(stderr, "server stderr:\n%s\n", err.c_str());
}

std::string TServerProcess::StdErr() { return ReadFile(FDir.Path() + "server.err"); }

static bool CanConnect(int APort) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(APort);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    // Take the prompt before closing: closing on unread bytes resets the
    // connection, which the server rightly logs as a read failure.
    timeval tv{1, 0};
    // The limit applies to each recv, so a server that accepts but stays silent cannot hold up
    // either of the loops below for good.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char prompt[3];
    size_t got = 0;
    // recv may return fewer bytes than asked for, so it is repeated until three are in, the peer
    // closes, or the timeout strikes.
    while (got < sizeof prompt) {
      ssize_t n = recv(fd, prompt + got, sizeof prompt - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Ends the sending direction only. The loop below then takes whatever the server still sends
    // until it closes too or a second passes in silence, so that close finds nothing unread.
    shutdown(fd, SHUT_WR);
    while (recv(fd, prompt, sizeof prompt, 0) > 0) {
    }
  }
  close(fd);
  return ok;
}

bool TServerProcess::Start(const std::vector<std::string>& AArgs) {
  std::string prog = FDir.Path() + "MoxFServ";
  std::string err = FDir.Path() + "server.err";
  std::vector<char*> argv;
  argv.push_back(prog.data());
  // argv holds plain pointers into prog and args, so both must stay alive and unchanged until
  // execv. The copy is needed because execv takes writable char pointers and AArgs is const.
  std::vector<std::string> args = AArgs;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  FPid = fork();
  if (FPid == 0) {
    // Set in the child, so the test's own limits stay as they are; they survive execv and hold for
    // the program from its first instruction.
    for (const auto& [resource, limit] : FLimits) {
      rlimit r{limit, limit};
      setrlimit(static_cast<decltype(RLIMIT_NOFILE)>(resource), &r);
    }
    // Drops a value inherited from the environment of the test run, so that the program sees only
    // the socket the test chose, if any.
    unsetenv("NOTIFY_SOCKET");
    if (!FNotifySocket.empty()) setenv("NOTIFY_SOCKET", FNotifySocket.c_str(), 1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    // Appending keeps the output of earlier starts in the same directory, so the destructor's
    // search for sanitizer reports covers them all.
    int errfd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (errfd >= 0) dup2(errfd, 2);
    execv(prog.c_str(), argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied from
    // the test process; the parent's waitpid then sees the child end and Start returns false.
    _exit(127);
  }
  // A minute before the start counts as failed: only a failure waits it out,
  // and a sanitizer build on a busy machine can take seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(FPort)) return true;
    int st;
    if (waitpid(FPid, &st, WNOHANG) == FPid) {
      // Once waitpid has collected the child, its number may go to another process, so it is
      // forgotten at once and no later signal can be sent to it.
      FPid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a timeout the child still runs and FPid is kept, so Stop, Kill or the destructor can end
  // it.
  return false;
}

int TServerProcess::Stop(int ASignal, int ATimeoutMs) {
  if (FPid <= 0) return -1;
  kill(FPid, ASignal);
  // Only the sleeps are counted, so the real wait is somewhat longer than ATimeoutMs. With a
  // timeout of 0 the signal is sent but the child is not waited for.
  for (int waited = 0; waited < ATimeoutMs; waited += 5) {
    int st;
    if (waitpid(FPid, &st, WNOHANG) == FPid) {
      FPid = -1;
      // An exit with status 3 gives 3; an end by SIGKILL, signal 9, gives 137, as a shell reports
      // it.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Still running after the timeout: FPid is kept, so the caller may try again or call Kill.
  return -1;
}

void TServerProcess::Kill() {
  if (FPid <= 0) return;
  kill(FPid, SIGKILL);
  int st;
  // SIGKILL cannot be caught or ignored, so waiting without a limit is fine here; it also collects
  // the zombie.
  waitpid(FPid, &st, 0);
  FPid = -1;
}

bool TServerProcess::Running() {
  if (FPid <= 0) return false;
  int st;
  // Finding that the program has ended collects its status and drops it, so a Stop after a false
  // result returns -1 and not the exit status.
  if (waitpid(FPid, &st, WNOHANG) == FPid) {
    FPid = -1;
    return false;
  }
  return true;
}

std::string TServerProcess::LogText() {
  std::string all;
  for (const auto& n : ListNames(FDir.Path() + "log/"))
    if (n.rfind("FServer", 0) == 0) all += ReadFile(FDir.Path() + "log/" + n);
  return all;
}

std::string TServerProcess::TransferLogText() {
  std::string all;
  for (const auto& n : ListNames(FDir.Path() + "log/"))
    if (n.rfind("Transfer", 0) == 0) all += ReadFile(FDir.Path() + "log/" + n);
  return all;
}

void TServerProcess::AddAccount(const std::string& AName) { MakeDirs(Home(AName)); }

#endif

std::vector<std::string> LogLineTexts(const std::string& ALogText) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = ALogText.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = ALogText.substr(start, end - start);
    // A header line has 21 dots where the timestamp stands: 12 for the time, a space and 8 for the
    // date.
    if (line.starts_with(std::string(21, '.') + " - ")) continue;  // header
    // "hh:nn:ss.zzz dd/mm/yy - " is 24 characters.
    EXPECT_GE(line.size(), 24u) << line;
    EXPECT_EQ(line.substr(21, 3), " - ") << line;
    out.push_back(line.size() >= 24 ? line.substr(24) : line);
  }
  // After the last line end, start equals the size of the text only if nothing follows. An empty
  // text passes, with 0 on both sides.
  EXPECT_EQ(start, ALogText.size()) << "text after the last CR LF";
  return out;
}

bool ParsePrometheus(const std::string& AText, std::map<std::string, double>& ASamples,
                     std::string& AError) {
  // The patterns are static because building a std::regex is costly; they are compiled on the
  // first call only.
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|untyped))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*\})? (-?[0-9.eE+-]+|NaN|[+-]Inf))");
  // After a failure the map holds the samples read before the bad line, so callers should look at
  // it only when the result is true.
  ASamples.clear();
  if (!AText.empty() && AText.back() != '\n') {
    AError = "no line end at the end";
    return false;
  }
  std::set<std::string> typed;
  size_t at = 0;
  for (size_t end; (end = AText.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = AText.substr(at, end - at);
    std::smatch m;
    if (std::regex_match(line, m, type)) {
      if (!typed.insert(m[1]).second) {
        AError = "second TYPE for " + m[1].str();
        return false;
      }
    } else if (std::regex_match(line, help)) {
    } else if (std::regex_match(line, m, sample)) {
      // The name without its labels must match a TYPE line exactly. A name with an added suffix
      // therefore needs a TYPE line of its own.
      if (!typed.count(m[1])) {
        AError = "sample before its TYPE: " + line;
        return false;
      }
      // The labels are part of the key just as written, and the second group is empty without
      // them. The same labels in another order make another key and do not count as doubled.
      const std::string key = m[1].str() + m[2].str();
      // The value is the fourth group, since the third is the repeated label inside the braces.
      // emplace does not overwrite, so a doubled key is noticed and the first value stays.
      if (!ASamples.emplace(key, std::stod(m[4])).second) {
        AError = "doubled sample " + key;
        return false;
      }
    } else {
      // Blank lines and comments other than HELP and TYPE end up here too and are refused.
      AError = "not a metrics line: " + line;
      return false;
    }
  }
  return true;
}

bool HaveIPv6Loopback() {
  TTcpServer probe;
  // Port 0 lets the system pick a free one, so a busy port cannot be mistaken for missing IPv6.
  probe.DefaultPort = 0;
  probe.ListenAddresses = {"::1"};
  try {
    // A runtime_error from Listen is taken to mean that the address cannot be used; other
    // exceptions go on to the caller.
    probe.Listen();
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

}  // namespace moxf::test
