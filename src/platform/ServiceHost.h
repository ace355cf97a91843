// What the service manager offers the program, on systemd: control codes
// from signals, status through the notify protocol, the system log, and the
// unit file written by INSTALL and removed by UNINSTALL.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace moxf {

enum TControlCode : unsigned {
  kControlStop = 1,
  kControlPause = 2,
  kControlContinue = 3,
  kControlInterrogate = 4,
  kControlShutdown = 5,
  // Read the settings again (SIGHUP; on Windows the parameter-change control).
  kControlParamChange = 6
};

// What the run loop tells the service manager of itself.
enum class TRunState {
  Starting,   // the state before the first report; reporting it sends nothing
  Running,
  Paused,
  Reloading,  // reading the settings again
  Stopping,
  Failed      // the run loop ended on an error, which the status text names
};

// The notify-protocol message for each report of the run loop: "READY=1"
// when a start or a reload has come to Running or Paused, "STATUS=Running"
// or "STATUS=Paused" (with "; " and what the reloads left to tell, where
// there is something), "RELOADING=1" with the moment the reload began,
// "STOPPING=1", and the failure as the status. One thread at a time.
class TNotifyMessages {
 public:
  // The message for reporting AState; empty when nothing is to be sent.
  // AStatus names a failure, or follows Running and Paused; AMonotonicUsec is the monotonic clock in
  // microseconds, which systemd matches a reload against.
  std::string Next(TRunState AState, const std::string& AStatus, int64_t AMonotonicUsec);

 private:
  TRunState FLast = TRunState::Starting;
};

// The service thread's queue of control requests, and the way back for the
// run loop's reports. Any thread may post.
class TServiceControl {
 public:
  // Where reports go: the service manager of the system, or what a test or
  // the Windows service host puts there.
  using TReportSink = std::function<void(TRunState AState, const std::string& AStatus)>;
  // Reports go to ServiceManagerReports().
  TServiceControl();
  // Set before the run loop starts, never while it reports.
  void SetReportSink(TReportSink ASink);
  // The run loop's state for the service manager (from the run loop's
  // thread only); AStatus names a failure, or with Running and Paused what
  // the last reloads left to tell (a kept old setting, a pending restart).
  void Report(TRunState AState, const std::string& AStatus = {});

  void Post(unsigned ACode);
  // Takes the next queued code, waiting up to AWaitMs; false when none came.
  bool Take(unsigned& ACode, int AWaitMs);
  bool Terminated();
  void SetTerminated();

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  std::deque<unsigned> FQueue;  // guarded by FMutex
  bool FTerminated = false;     // guarded by FMutex
  TReportSink FReport;
};

// The reports of one run loop as the system's service manager takes them:
// on POSIX each message of TNotifyMessages to NOTIFY_SOCKET when that is
// set; on Windows nothing (outside the service host, which sets its own sink).
TServiceControl::TReportSink ServiceManagerReports();
// One line to the system log, facility daemon, with AIdent as source. It
// waits for a stalled log at most about a second; callers on an event loop
// go through TSystemLog (log/SystemLog.h) instead, which never waits.
void WriteEventLog(const std::string& AIdent, const std::string& AText, bool AError);

enum class TEventLogResult {
  Written,
  Busy,    // the log took nothing within the time allowed: try the line again
  Failed   // the log cannot be reached; the line is lost
};

// One connection to the system log, for one thread at a time. On POSIX a
// datagram client of the syslog socket ("/dev/log", or the path in
// MOXF_SYSLOG_SOCKET, which only tests set), lines as glibc writes them:
// "<PRI>Mmm dd hh:mm:ss ident[pid]: text". On Windows the event log.
class TEventLogWriter {
 public:
  explicit TEventLogWriter(std::string AIdent);
  ~TEventLogWriter();
  TEventLogWriter(const TEventLogWriter&) = delete;
  TEventLogWriter& operator=(const TEventLogWriter&) = delete;
  // Waits at most ATimeoutMs for a log that does not take the line.
  TEventLogResult Write(const std::string& AText, bool AError, int ATimeoutMs);

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};
// Turns SIGTERM, SIGINT, SIGUSR1, SIGUSR2 and SIGHUP (a reload) into control
// codes on AControl. Call on the main thread before any other thread starts.
void RouteSignalsTo(TServiceControl& AControl);
// Raises the soft limit of open descriptors to the hard limit: every
// connection holds one, and thousands of devices may be connected at once.
void RaiseDescriptorLimit();
// The soft limit of open descriptors as it stands now.
long long DescriptorLimit();
// Gives memory that the allocator holds free back to the system: after a
// burst, each disk thread's arena would otherwise keep its high-water mark.
void ReleaseFreeMemory();

// The outcome of INSTALL or UNINSTALL: one line, success on standard output,
// failure on standard error; on Windows also a message box when the program
// has a console of its own (started from the desktop, not from a prompt).
void ShowOutcome(const std::string& AText, bool AError);

// The full path of the running program.
std::string ProgramPath();

// The help's lines on how the service runs on this system and what
// /install and /uninstall do there, each line ending in a line feed.
const char* ServiceUsageText();

// Where the system's service manager started the program (not systemd,
// which runs the service in the foreground): runs ARun, the run loop with
// the control queue the manager's requests reach, on a service thread,
// hands the states the run loop reports on to the manager, and
// sets AExitStatus to what ARun returned. False at once where no service
// manager started the program; the caller then runs the service itself.
bool RunUnderServiceManager(const std::function<int(TServiceControl&)>& ARun, int& AExitStatus);

// What the unit names: the program, the account it runs as (empty: root) and
// the directories it may write (the program directory and any data
// directories outside it); everything else is read-only to it.
struct TUnitSpec {
  std::string ProgramPath;
  std::string User, Group;
  std::vector<std::string> WritableDirs;
  // Given to the program after its path, each as one word whatever it holds.
  std::vector<std::string> Arguments;
  // A group the service joins besides its own (a back office that shares
  // the uploads and home directories); empty for none.
  std::string SupplementaryGroup;
  // A server told to listen on given addresses starts once the network is
  // up, when those addresses exist; one on every address need not wait.
  bool WaitForNetwork = false;
};
struct TUnitOptions {
  std::string UnitDir = "/etc/systemd/system";
  TUnitSpec Unit;
  bool CallSystemctl = true;  // only where systemd runs
};
// Whether the unit directory can be written at all (the service manager can
// be reached); false with the system's error text.
bool CanWriteUnitDir(const TUnitOptions& AOptions, std::string& AError);
// Writes and enables the unit; false with the system's error text in AError.
bool InstallUnit(const TUnitOptions& AOptions, std::string& AError);
bool UninstallUnit(const TUnitOptions& AOptions, std::string& AError);
std::string UnitText(const TUnitSpec& ASpec);
// The unit for a program file that serves the program directory AAppDir:
// it runs as the owner of that directory (root gives no User= line) and may
// write that directory and the data directories outside it.
TUnitSpec UnitSpecFor(const std::string& AProgramPath, const std::string& AAppDir,
                      const std::vector<std::string>& ADataDirs);

}  // namespace moxf
