// Signals as control codes, the notify protocol, syslog and the systemd unit.
#include "platform/ServiceHost.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/FileSystem.h"

namespace moxf {

void TServiceControl::Post(unsigned ACode) {
  {
    std::lock_guard<std::mutex> g(FMutex);
    FQueue.push_back(ACode);
  }
  FCond.notify_all();
}

bool TServiceControl::Take(unsigned& ACode, int AWaitMs) {
  std::unique_lock<std::mutex> g(FMutex);
  if (FQueue.empty() && AWaitMs > 0)
    FCond.wait_for(g, std::chrono::milliseconds(AWaitMs), [this] { return !FQueue.empty(); });
  if (FQueue.empty()) return false;
  ACode = FQueue.front();
  FQueue.pop_front();
  return true;
}

bool TServiceControl::Terminated() {
  std::lock_guard<std::mutex> g(FMutex);
  return FTerminated;
}

void TServiceControl::SetTerminated() {
  std::lock_guard<std::mutex> g(FMutex);
  FTerminated = true;
}

void NotifyServiceManager(const std::string& AMessage) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  socklen_t len = sizeof(sa_family_t) + std::strlen(path);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  ::sendto(fd, AMessage.data(), AMessage.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           len);
  ::close(fd);
}

void WriteEventLog(const std::string& AIdent, const std::string& AText, bool AError) {
  // openlog keeps the ident pointer, so it must outlive the call.
  static std::mutex m;
  static std::string ident;
  std::lock_guard<std::mutex> g(m);
  ident = AIdent;
  ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(AError ? LOG_ERR : LOG_INFO, "%s", AText.c_str());
  ::closelog();
}

void RouteSignalsTo(TServiceControl& AControl) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
  // Blocked here, so every thread started later inherits the mask and only
  // the waiting thread below ever sees these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes a write fail with EFBIG instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  std::thread([set, &AControl] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      try {
        switch (sig) {
          case SIGTERM:
          case SIGINT: AControl.Post(kControlStop); break;
          case SIGUSR1: AControl.Post(kControlPause); break;
          case SIGUSR2: AControl.Post(kControlContinue); break;
          case SIGHUP: AControl.Post(kControlInterrogate); break;
        }
      } catch (...) {
        // out of memory for the queue: this request is lost, the next may not be
      }
    }
  }).detach();
}

std::string ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string UnitText(const std::string& AProgramPath) {
  return "[Unit]\n"
         "Description=File Server for Moxal\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=\"" + AProgramPath + "\"\n"
         "Restart=on-failure\n"
         "TimeoutStopSec=30\n"
         "LimitNOFILE=524288\n"
         "NoNewPrivileges=yes\n"
         "PrivateTmp=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectControlGroups=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

namespace {

constexpr const char* kUnitName = "MoxalFServer.service";

bool SystemdRunning() {
  struct stat st;
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs systemctl with fixed arguments (no shell); true on exit status 0.
bool Systemctl(const char* AVerb, bool AWithUnit) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (AWithUnit)
      ::execlp("systemctl", "systemctl", AVerb, kUnitName, static_cast<char*>(nullptr));
    else
      ::execlp("systemctl", "systemctl", AVerb, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

bool CanWriteUnitDir(const TUnitOptions& AOptions, std::string& AError) {
  if (::access(AOptions.UnitDir.c_str(), W_OK | X_OK) == 0) return true;
  AError = LastErrorText();
  return false;
}

bool InstallUnit(const TUnitOptions& AOptions, std::string& AError) {
  TFileSystem& fs = DefaultFileSystem();
  std::string dir = AOptions.UnitDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  if (!fs.DirExists(dir)) {
    errno = ENOENT;
    AError = LastErrorText();
    return false;
  }
  if (!ReplaceFileDurably(fs, dir + kUnitName, UnitText(ProgramPath()))) {
    AError = LastErrorText();
    return false;
  }
  if (AOptions.CallSystemctl && SystemdRunning()) {
    if (!Systemctl("daemon-reload", false) || !Systemctl("enable", true)) {
      AError = "systemctl could not enable " + std::string(kUnitName);
      return false;
    }
  }
  return true;
}

bool UninstallUnit(const TUnitOptions& AOptions, std::string& AError) {
  TFileSystem& fs = DefaultFileSystem();
  std::string dir = AOptions.UnitDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  bool systemd = AOptions.CallSystemctl && SystemdRunning();
  if (systemd) Systemctl("disable", true);
  if (!fs.DeleteFile(dir + kUnitName)) {
    AError = LastErrorText();
    return false;
  }
  fs.SyncDir(dir);
  if (systemd) Systemctl("daemon-reload", false);
  return true;
}

long long DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY) return 1LL << 20;
  return static_cast<long long>(limit.rlim_cur);
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace moxf
