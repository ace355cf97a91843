// Signals as control codes, the notify protocol, the syslog socket and the
// systemd unit.
#include "platform/ServiceHost.h"

#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace moxf {

namespace {

// Sends one notify-protocol message when NOTIFY_SOCKET is set; nothing otherwise.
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

}  // namespace

TServiceControl::TReportSink ServiceManagerReports() {
  auto messages = std::make_shared<TNotifyMessages>();
  return [messages](TRunState AState, const std::string& AStatus) {
    const std::string message = messages->Next(AState, AStatus, NowMicroTick());
    if (!message.empty()) NotifyServiceManager(message);
  };
}

struct TEventLogWriter::TState {
  std::string Ident;
  int Fd = -1;
  bool Stream = false;  // a syslog daemon that listens on a stream socket
};

namespace {

constexpr int kPriDaemon = 3 << 3;  // the facility
constexpr int kPriErr = 3, kPriInfo = 6;

// Opens a connection to the syslog socket: a datagram socket, as every
// common daemon offers, or a stream socket where that is all there is.
bool ConnectSyslog(int& AFd, bool& AStream) {
  const char* env = std::getenv("MOXF_SYSLOG_SOCKET");
  const std::string path = env && *env ? env : "/dev/log";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      AFd = fd;
      AStream = type == SOCK_STREAM;
      return true;
    }
    const int err = errno;
    ::close(fd);
    if (err != EPROTOTYPE) return false;
  }
  return false;
}

// "<30>Dec  7 09:00:01 MoxalFServer[412]: text", as glibc's syslog(3) writes it.
std::string SyslogMessage(const std::string& AIdent, const std::string& AText, bool AError) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  char head[64];
  std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ",
                kPriDaemon | (AError ? kPriErr : kPriInfo), kMonths[local.tm_mon % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return head + AIdent + "[" + std::to_string(::getpid()) + "]: " + AText;
}

}  // namespace

TEventLogWriter::TEventLogWriter(std::string AIdent) : FState(std::make_unique<TState>()) {
  FState->Ident = std::move(AIdent);
}

TEventLogWriter::~TEventLogWriter() {
  if (FState->Fd >= 0) ::close(FState->Fd);
}

TEventLogResult TEventLogWriter::Write(const std::string& AText, bool AError, int ATimeoutMs) {
  TState& st = *FState;
  if (st.Fd < 0 && !ConnectSyslog(st.Fd, st.Stream)) return TEventLogResult::Failed;
  std::string message = SyslogMessage(st.Ident, AText, AError);
  if (st.Stream) message += '\0';  // a stream needs the end of each line marked
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  size_t sent = 0;
  bool reconnected = false;
  for (;;) {
    const ssize_t n = ::send(st.Fd, message.data() + sent, message.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      if (!st.Stream || sent == message.size()) return TEventLogResult::Written;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left > 0) {
        pollfd p{st.Fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
        continue;
      }
      if (sent > 0) {
        // Half a line on a stream: the next try begins on a fresh connection.
        ::close(st.Fd);
        st.Fd = -1;
      }
      return TEventLogResult::Busy;
    }
    // The daemon went away (restarted, say): once more on a new connection.
    ::close(st.Fd);
    st.Fd = -1;
    if (reconnected || !ConnectSyslog(st.Fd, st.Stream)) return TEventLogResult::Failed;
    reconnected = true;
    sent = 0;
  }
}

void WriteEventLog(const std::string& AIdent, const std::string& AText, bool AError) {
  TEventLogWriter writer(AIdent);
  writer.Write(AText, AError, 1000);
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
          case SIGHUP: AControl.Post(kControlParamChange); break;
        }
      } catch (...) {
        // out of memory for the queue: this request is lost, the next may not be
      }
    }
  }).detach();
}

void ShowOutcome(const std::string& AText, bool AError) {
  std::fprintf(AError ? stderr : stdout, "%s\n", AText.c_str());
}

bool RunUnderServiceManager(const std::function<int(TServiceControl&)>&, int&) {
  return false;  // systemd runs the service in the foreground
}

const char* ServiceUsageText() {
  return "Without a switch the file server runs in the foreground until SIGTERM or\n"
         "SIGINT; SIGHUP reloads the settings.\n"
         "\n"
         "  /install    write and enable the systemd unit MoxalFServer.service, which\n"
         "              starts the server with the LOCATIONS given here\n"
         "  /uninstall  disable and remove that unit\n";
}

std::string ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// One word of a unit's command line: quoted, with what systemd would take as
// an escape, a specifier ("%n") or a variable ("$HOME") made literal.
std::string UnitWord(const std::string& AText) {
  std::string out = "\"";
  for (char c : AText) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%' || c == '$') {
      out += c;
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string UnitText(const TUnitSpec& ASpec) {
  std::string switches;
  for (const auto& a : ASpec.Arguments) switches += " " + UnitWord(a);
  const std::string program = UnitWord(ASpec.ProgramPath);
  // The quiet check reads the same places the service will: a start or a
  // reload with settings the server would refuse fails at once, with the
  // reason in the journal, instead of a server that stops or keeps the old
  // settings without the administrator noticing.
  const std::string check = program + " \"-t\" \"-q\"" + switches;
  std::string dirs;
  for (const auto& d : ASpec.WritableDirs) dirs += " \"-" + d + "\"";  // one that is missing is left out
  std::string user;
  if (!ASpec.User.empty()) user = "User=" + ASpec.User + "\nGroup=" + ASpec.Group + "\n";
  if (!ASpec.SupplementaryGroup.empty())
    user += "SupplementaryGroups=" + ASpec.SupplementaryGroup + "\n";
  // An account of its own gets one capability, leases: a lease on an outbox
  // file tells whether someone still writes it, also when the file belongs
  // to a back office's account; without it such a file waits out the settle
  // time. Run as root, the service keeps no capability at all.
  const std::string lease = ASpec.User.empty() ? "" : "CAP_LEASE";
  // Confined as far as the server allows: it writes its own directories
  // only, and needs TCP and the system log. It reads what "command.upd" may
  // name, under /home, /root and /tmp too (read-only there, as everywhere
  // else). What it creates its group may read (UMask), so that a back office
  // in that group takes the uploads.
  return "[Unit]\n"
         "Description=File Server for Moxal\n"
         "Documentation=man:MoxFServ(8)\n" +
         std::string(ASpec.WaitForNetwork
                         ? "Wants=network-online.target\nAfter=network-online.target\n"
                         : "After=network.target\n") +
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStartPre=" + check + "\n" +
         "ExecStart=" + program + switches + "\n" +
         // SIGHUP has the server read its settings again, once they pass the check.
         "ExecReload=" + check + "\n" +
         "ExecReload=/bin/kill -HUP $MAINPID\n" +
         user +
         // A crash is restarted: handhelds in the field cannot call anyone.
         "Restart=on-failure\n"
         "TimeoutStopSec=30\n"
         "LimitNOFILE=524288\n"
         "UMask=0027\n"
         "ProtectSystem=strict\n"
         "ReadWritePaths=" + dirs.substr(dirs.empty() ? 0 : 1) + "\n" +
         "ProtectHome=read-only\n"
         // Its mounts are its own; those of the host (a share mounted later) still reach it.
         "PrivateMounts=yes\n"
         "PrivateDevices=yes\n"
         "DevicePolicy=closed\n"
         "ProtectHostname=yes\n"
         "ProtectClock=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=" + lease + "\n" +
         "AmbientCapabilities=" + lease + "\n" +
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "RemoveIPC=yes\n"
         "KeyringMode=private\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged\n"
         "SystemCallErrorNumber=EPERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n"
         // the name administrators type: "systemctl status moxfserv"
         "Alias=moxfserv.service\n";
}

TUnitSpec UnitSpecFor(const std::string& AProgramPath, const std::string& AAppDir,
                      const std::vector<std::string>& ADataDirs) {
  TUnitSpec unit;
  unit.ProgramPath = AProgramPath;
  const std::string programDir = AAppDir;
  unit.WritableDirs.push_back(programDir);
  for (const auto& d : ADataDirs) {
    bool inside = d.rfind(programDir, 0) == 0;
    for (const auto& w : unit.WritableDirs) inside = inside || d == w;
    if (!inside) unit.WritableDirs.push_back(d);
  }
  // The service runs as whoever owns the program directory, unless that is root.
  struct stat st;
  if (::stat(programDir.c_str(), &st) == 0 && st.st_uid != 0) {
    char buf[4096];
    passwd pw, *pwp = nullptr;
    group gr, *grp = nullptr;
    if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &pwp) == 0 && pwp) unit.User = pw.pw_name;
    else unit.User = std::to_string(st.st_uid);
    if (::getgrgid_r(st.st_gid, &gr, buf, sizeof buf, &grp) == 0 && grp) unit.Group = gr.gr_name;
    else unit.Group = std::to_string(st.st_gid);
  }
  return unit;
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
  if (const TFsStatus written = ReplaceFileDurably(fs, dir + kUnitName, UnitText(AOptions.Unit));
      !written) {
    AError = written.Text();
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
  if (const TFsStatus deleted = fs.DeleteFile(dir + kUnitName); !deleted) {
    AError = deleted.Text();
    return false;
  }
  (void)fs.SyncDir(dir);
  if (systemd) Systemctl("daemon-reload", false);
  return true;
}

long long DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY) return 1LL << 20;
  return static_cast<long long>(limit.rlim_cur);
}

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace moxf
