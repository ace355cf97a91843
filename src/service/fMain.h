// The service class: a thin owner of the settings, the log, the client
// registry, the listener, the disk pool and the upload store, and the run
// loop that starts and stops them. The protocol itself lives in one
// TSession per connection; TConnections ties the listener's connections to
// their sessions. The run loop alone opens and closes what the class owns,
// before the listener starts and after it has stopped; the connection
// handlers run on the listener's loops. A reload of the settings runs on the
// run loop too; what other threads read of the settings they take as a
// snapshot (FSettings, FSessionEnv.Live). Locks: the registry's, then the
// log's; never reversed. The limit tally's lock is taken alone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exchange/OutboxLock.h"
#include "fleet/FleetView.h"
#include "exchange/UploadHook.h"
#include "exchange/UploadStore.h"
#include "log/MessLog.h"
#include "log/SystemLog.h"
#include "log/TransferLog.h"
#include "platform/Clock.h"
#include "platform/DiskPool.h"
#include "platform/FileSystem.h"
#include "platform/ServiceHost.h"
#include "platform/TcpServer.h"
#include "platform/Timer.h"
#include "protocol/Live.h"
#include "protocol/LoginChecks.h"
#include "protocol/Passwords.h"
#include "protocol/Penalties.h"
#include "protocol/Session.h"
#include "service/Connections.h"
#include "service/Metrics.h"
#include "service/Paths.h"
#include "service/Registry.h"
#include "service/Reload.h"
#include "service/Settings.h"
#include "service/SettingsCheck.h"

namespace moxf {

class TStatusPage;

constexpr const char* kServiceName = "MoxalFServer";
constexpr const char* kDisplayName = "File Server for Moxal";
constexpr int kIdleSeconds = 300;
// In the program directory: the penalties by source address across a restart.
constexpr const char* kPenaltyStateFile = "penalties.state";

// What one connection may hold at once: its socket, and during a delivery
// the home directory, the outbox lock and the file being sent (an upload
// holds less: its file). Counting every admitted connection at this, an
// open never fails for want of a descriptor that another connection took.
constexpr long long kDescriptorsPerConnection = 4;
// Connections served at once when the settings name no number: the
// descriptor limit less a reserve for logs, hooks and the server's own
// descriptors (one in sixteen, at least 64), shared at
// kDescriptorsPerConnection a connection; never below 1.
size_t DefaultMaxConnections(long long ADescriptorLimit);
// The book of the settings' PasswordFile with their RequireAccountPasswords;
// null when they name no file. Throws std::runtime_error (file, line and
// reason) for a file that does not read.
std::shared_ptr<TPasswordBook> LoadPasswordBook(const TSettings& ASettings, TFileSystem& AFs);

// What the server runs on; tests give their own.
struct TEnvironment {
  TFileSystem* Fs = &DefaultFileSystem();
  TNowFn Now = NowLocal;
  TTickFn Tick = NowTick;     // measures idle time and spaces system-log reports
  // One line to the system log (refused logins, failures, limit counts).
  // Empty: the system log, through a queue that no caller waits for.
  std::function<void(const std::string& AText, bool AError)> SystemLog;
  std::string AppDir;         // empty: the program's own directory
  std::string SettingsFile;   // or a directory holding "FServer.ini"; empty: in AppDir
  std::string LogDir;         // empty: "log" in AppDir
  int TimerInterval = 30000;  // of the idle sweep, in ms
  int MetricsInterval = 15000;  // how often the metrics file is written, in ms
  int DiskThreads = 16;       // 0: disk work runs where it is asked for
  int CounterWriteMs = 1000;  // how often "FServer.ini" takes the upload counter at most
  TSettleRules Settle;        // how a reload waits for a settings file being written
  // The penalties' state file is written this often at most (and at the
  // stop), when the tables changed; its times are kept on the wall clock.
  int PenaltyStateMs = 60000;
  TWallClockFn Wall = WallNow;
  int FleetFlushMs = 1000;  // how often the fleet record takes its queued events
};

class TMoxalFServer {
 public:
  explicit TMoxalFServer(TEnvironment AEnv = {});
  ~TMoxalFServer();
  TMoxalFServer(const TMoxalFServer&) = delete;
  TMoxalFServer& operator=(const TMoxalFServer&) = delete;

  TTcpServer Server;
  TTimer Timer;
  TTimer MetricsTimer;

  // The run loop. Returns after the shutdown; throws when a start step fails.
  void ServiceExecute(TServiceControl& AControl);
  // Its start and end without the listener and the timer: directories, log,
  // registry, disk pool and store; then the shutdown sweep, the last counter
  // write and the log's last line (whose failure reaches the caller); only
  // then a hook still running gets what is left of the stop's grace.
  void Open(const TSettings& ASettings);
  void Close();
  // Reads the settings file again, once it is written whole (see
  // ReadSettledText), checks that text as a start would and applies what a
  // running server can take of the same text; keys that need a restart
  // keep their values, and settings that fail the check change nothing.
  // Tells the system log and the transfer log either way, and whether it
  // waited for the file. Run loop only.
  void Reload(const TLocations& AWhere);

  // The listener's handlers, from Open to Close.
  TConnections& Connections() { return *FConnections; }
  // The idle sweep (the timer's tick), then the limit counts and the
  // transfer log's summaries when they are due.
  void TimerTimer();
  // The listener's handlers under the names they had on this class.
  void ServerConnect(const std::shared_ptr<TConnContext>& AContext) {
    FConnections->ServerConnect(AContext);
  }
  void ServerExecute(const std::shared_ptr<TConnContext>& AContext, const char* AData,
                     size_t ALen) {
    FConnections->ServerExecute(AContext, AData, ALen);
  }
  void ServerDisconnect(const std::shared_ptr<TConnContext>& AContext) {
    FConnections->ServerDisconnect(AContext);
  }
  static TSession* SessionOf(TConnContext& AContext) { return TRegistry::SessionOf(AContext); }
  // A connection closed by a limit: counted, and the counts told to the
  // system log at once the first time, then at most once a minute (also
  // from the idle sweep), the rest at Close.
  void LimitHit(TLimitHit AWhat) { FLimits.Hit(AWhat); }

  // The settings in force (a reload may replace them).
  TSettings Settings() const { return *FSettings.Get(); }
  TMessLog* Log() { return FLog.get(); }
  TRegistry* Clients() { return FClients.get(); }  // null before Open and after Close
  TUploadStore* Store() { return FStore.get(); }
  TDiskPool* Disk() { return FDisk.get(); }  // null without disk threads
  TMetrics& Metrics() { return FMetrics; }
  TTransferLog* Transfers() { return FTransfers.get(); }
  TFleetRecord* Fleet() { return FFleet.get(); }  // null when it could not start
  // The status page's port, 0 when it is off (tests ask for a free one).
  int StatusPort() const;
  // The fleet as of now: this instance's record, the files of the other
  // instances in the program directory and a scan of the outboxes (AOnly's
  // alone when given). Off the event loops: the status page's threads.
  TFleetView FleetView(const std::string& AOnly);
  // The per-account passwords the logins check; a reload may replace the book.
  TPasswordSlot& Passwords() { return FPasswords; }

  // One line to the system log; never waits for it. What is queued when the
  // object goes is written within TSystemLog::kStopWaitMs, or dropped.
  void SystemLog(const std::string& AText, bool AError);

 private:
  // Writes the metrics file, when there is one; a failure goes to the system log.
  void WriteMetrics();
  // What sessions read of the settings while they run: made new by the
  // start (AChange null) and by each reload that changes a part of it; a
  // hook the reload replaces finishes what it was given (FRetiredHooks).
  std::shared_ptr<const TSessionTunables> MakeTunables(const TSettings& ASettings,
                                                       const TReloadPlan* AChange);
  // True when the password file's entries changed under the same name.
  bool ApplyReload(const TReloadPlan& APlan);
  // Connections at once, in all and by address, the deadline of a PROXY
  // header and the balancers that send one, from the settings.
  void ApplyLimits(const TSettings& ASettings);
  // Ends the replaced hooks that have nothing left to run.
  void EndRetiredHooks();
  // The penalties' tables across a restart: read at Open (a damaged file
  // is told and ignored), written at Close and, when they changed, by the
  // idle sweep every FEnv.PenaltyStateMs. AForce: even when unchanged.
  void LoadPenaltyState();
  void SavePenaltyState(bool AForce);
  // The fleet record and the status page, as the settings ask; a record
  // that cannot start is told and left out, a page that cannot listen
  // stops the start.
  void OpenFleet(const TSettings& ASettings);
  void CloseStatusPage();
  // Returns once no session has a transfer under way, or after AGraceMs.
  void AwaitTransfers(int AGraceMs);
  static constexpr size_t kHookQueue = 1000;  // stored uploads waiting for their hook

  TEnvironment FEnv;
  // First, so that it goes last: whatever goes before it may still tell it a line.
  std::unique_ptr<TSystemLog> FSystemLog;  // null when FEnv.SystemLog is set
  TLive<TSettings> FSettings;  // written by the run loop only
  TSessionEnv FSessionEnv;
  std::unique_ptr<TMessLog> FLog;
  TLimitTally FLimits;
  std::unique_ptr<TRegistry> FClients;
  std::unique_ptr<TConnections> FConnections;
  std::unique_ptr<TDiskPool> FDisk;
  // Runs crypt for logins, bounded, on pools of its own (one for trusted
  // sources, one for the rest), so that a crowd of logins after an outage
  // or a flood of guesses neither delays the disk work nor queues checks
  // without end; made at Open whether or not there is a PasswordFile.
  std::unique_ptr<TLoginChecks> FChecks;
  std::unique_ptr<TUploadStore> FStore;
  std::unique_ptr<TTransferLog> FTransfers;
  // Hooks a reload replaced, still running what they were given (run loop only).
  std::vector<std::shared_ptr<TUploadHook>> FRetiredHooks;
  TMetrics FMetrics;
  std::unique_ptr<TFleetRecord> FFleet;  // fed by the sessions' events; goes after them
  std::string FFleetInstance;            // names this instance's record files
  std::unique_ptr<TStatusPage> FStatusPage;  // goes before the record and the registry
  TPasswordSlot FPasswords;  // empty without a PasswordFile
  TReloadStatus FReloadStatus;  // what the service manager's status adds; run loop only
  TLive<std::vector<TNetwork>> FBalancers;  // ProxyProtocol's entries, read at each accept
  // The state file and what it holds: touched by Open, the idle sweep and
  // Close, which never run at once (the timer runs between Open and Close).
  std::string FPenaltyState;
  std::weak_ptr<TSourcePenalties> FPenaltyStateOf;  // the tables it was written from
  uint64_t FPenaltyStateChanges = 0;                // their change count then
  int64_t FPenaltyStateAt = 0;                      // tick of the last look
  TOutboxHolders FHolders;  // the deliveries of this instance that hold an outbox lock
  std::atomic<bool> FStopping{false};
  int64_t FStopGraceEnd = -1;  // tick at which the stop's grace ends; -1: none begun (run loop only)
};

}  // namespace moxf
