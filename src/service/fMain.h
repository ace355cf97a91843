// The service class: a thin owner of the settings, the log, the client
// registry, the listener, the disk pool and the upload store, and the run
// loop that starts and stops them. The protocol itself lives in one
// TSession per connection. The run loop alone opens and closes what the
// class owns, before the listener starts and after it has stopped; the
// connection handlers run on the listener's loops. A reload of the settings
// runs on the run loop too; what other threads read of the settings they
// take as a snapshot (FSettings, FSessionEnv.Live). Locks: FClients->Lock,
// then the log's; never reversed. FLimitLock is taken alone.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/OutboxLock.h"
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
#include "protocol/Passwords.h"
#include "protocol/Penalties.h"
#include "protocol/Session.h"
#include "service/Metrics.h"
#include "service/Paths.h"
#include "service/SettingsCheck.h"

namespace moxf {

struct TReloadPlan;

constexpr const char* kServiceName = "MoxalFServer";
constexpr const char* kDisplayName = "File Server for Moxal";
constexpr int kIdleSeconds = 300;

// What "FServer.ini" says, directories made absolute (ending with '/').
struct TSettings {
  std::string AppDir;
  std::string SettingsFile;  // the file these were read from
  std::string LogDir;        // the message log and the transfer log
  std::string RecvDir;
  std::string UsersDir;
  std::string LockDir;  // the outbox locks; on the shared storage when instances share UsersDir
  // Whether other machines reach UsersDir too (and may write its files).
  TSharedStorage SharedStorage = TSharedStorage::Auto;
  std::string AccessPassword;
  bool DebugLog = false;
  int Port = 2066;
  std::string ListenAddress;  // addresses separated by blanks or commas; empty: every address
  // Limits against floods and guessing; 0 turns each off, except
  // MaxConnections, where 0 means DefaultMaxConnections.
  int MaxConnections = 0;
  int MaxConnectionsPerAddress = 0;
  int LoginTimeoutMs = 30000;      // for a connection that has not logged in
  int FailedLoginDelayMs = 1000;   // before the prompt after a refused login
  int MaxFailedLogins = 3;         // refused logins before the connection is closed
  bool PerSourcePenalties = true;  // penalties by source address for refused logins
  std::string PenaltyExempt;       // addresses and networks never penalised
  // Balancers (addresses and networks) whose connections begin with a PROXY
  // header naming the client; empty: none, every peer is a client.
  std::string ProxyProtocol;
  int StopGraceSeconds = 10;       // transfers under way may finish at a stop (0: cut at once)
  int DeliveryTimeoutSeconds = 60;  // a delivery that hears nothing this long ends (0: never)
  std::string MetricsFile;         // absolute; empty: no metrics file
  std::string UploadCommand;       // run after each stored upload; empty: none
  int UploadCommandTimeout = 60;   // seconds
  int TransferLogMaxMB = 100;      // a day's transfer log file at most (0: no cap)
  std::string PasswordFile;        // absolute; empty: the shared Password alone
  bool RequireAccountPasswords = false;  // with a PasswordFile: accounts without an entry are refused
};
// Reads the settings file; a missing file or key (or a negative limit)
// gives the defaults. Throws std::runtime_error for a port outside 1..65535.
TSettings ReadSettings(const TLocations& ALocations, TFileSystem& AFs);
// The same for "FServer.ini" in AAppDir, logs in its "log".
TSettings ReadSettings(const std::string& AAppDir, TFileSystem& AFs);
// Connections served at once when the settings name no number: the
// descriptor limit less a reserve for files, logs and the server's own
// descriptors (one in sixteen, at least 64); never below 1.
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
};

// A live connection in the registry: its context and its session.
struct TRegistered {
  std::shared_ptr<TConnContext> Context;
  std::unique_ptr<TSession> Session;
  std::list<TRegistered>::iterator Self;
  bool Watched = false;  // a check of its delivery's silence is due; touched on its loop only
};

// The registry: connections in the order they were accepted, with its lock.
class TClientList {
 public:
  std::mutex Lock;
  std::list<TRegistered> Items;  // guarded by Lock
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
  // Reads the settings file again, as a start would check it, and
  // applies what a running server can take; keys that need a restart keep
  // their values, and settings that fail the check change nothing. Tells
  // the system log and the transfer log either way. Run loop only.
  void Reload(const TLocations& AWhere);

  // Connections (registry, idle sweep, shutdown sweep).
  void ServerConnect(const std::shared_ptr<TConnContext>& AContext);
  void ServerExecute(const std::shared_ptr<TConnContext>& AContext, const char* AData, size_t ALen);
  void ServerSent(const std::shared_ptr<TConnContext>& AContext);
  void ServerDisconnect(const std::shared_ptr<TConnContext>& AContext);
  void ServerException(const std::shared_ptr<TConnContext>& AContext, const std::string& AMessage);
  void ServerListenException(const std::string& AMessage);
  void ServerStatus(const std::string& AStatusText);
  void ServerReadFailure(const std::shared_ptr<TConnContext>& AContext, const std::string& AMessage);
  void ServerWriteFailure(const std::shared_ptr<TConnContext>& AContext, const std::string& AOut,
                          size_t ASent);
  void ServerRefused(const std::string& APeer, int APort, TTcpServer::TRefusal AReason);
  void ServerProxyRejected(const std::string& APeer, int APort,
                           TTcpServer::TProxyRejection AReason, const std::string& AWhy);
  // A connection closed by a limit: counted, and the counts told to the
  // system log at once the first time, then at most once a minute (also
  // from the idle sweep), the rest at Close.
  void LimitHit(TLimitHit AWhat);
  void TimerTimer();
  void DisconnectAll();
  static bool IsClientConnected(TRegistered& AClient);
  // The session of a connection, null once it is disconnected.
  static TSession* SessionOf(TConnContext& AContext);

  // The settings in force (a reload may replace them).
  TSettings Settings() const { return *FSettings.Get(); }
  TMessLog* Log() { return FLog.get(); }
  TClientList* Clients() { return FClients.get(); }
  TUploadStore* Store() { return FStore.get(); }
  TDiskPool* Disk() { return FDisk.get(); }  // null without disk threads
  TMetrics& Metrics() { return FMetrics; }
  TTransferLog* Transfers() { return FTransfers.get(); }
  // The per-account passwords the logins check; a reload may replace the book.
  TPasswordSlot& Passwords() { return FPasswords; }

  // One line to the system log; never waits for it. What is queued when the
  // object goes is written within TSystemLog::kStopWaitMs, or dropped.
  void SystemLog(const std::string& AText, bool AError);

 private:
  // Hands the session's disk work to the connection and closes what must close.
  void Pump(const std::shared_ptr<TConnContext>& AContext, TSession& ASession);
  void ReportLimits(bool AForce);
  // Writes the metrics file, when there is one; a failure goes to the system log.
  void WriteMetrics();
  // What sessions read of the settings while they run: made new by the
  // start (AChange null) and by each reload that changes a part of it; a
  // hook the reload replaces finishes what it was given (FRetiredHooks).
  std::shared_ptr<const TSessionTunables> MakeTunables(const TSettings& ASettings,
                                                       const TReloadPlan* AChange);
  void ApplyReload(const TReloadPlan& APlan);
  // Connections at once, in all and by address, the deadline of a PROXY
  // header and the balancers that send one, from the settings.
  void ApplyLimits(const TSettings& ASettings);
  // Ends the replaced hooks that have nothing left to run.
  void EndRetiredHooks();
  // Returns once no session has a transfer under way, or after AGraceMs.
  void AwaitTransfers(int AGraceMs);
  // Ends the connection's delivery once it has heard nothing from its client
  // for DeliveryTimeoutSeconds (checked again after AMs while it goes on).
  void WatchDelivery(TConnContext* AContext, int64_t AMs);
  static constexpr size_t kHookQueue = 1000;  // stored uploads waiting for their hook

  TEnvironment FEnv;
  // First, so that it goes last: whatever goes before it may still tell it a line.
  std::unique_ptr<TSystemLog> FSystemLog;  // null when FEnv.SystemLog is set
  TLive<TSettings> FSettings;  // written by the run loop only
  TSessionEnv FSessionEnv;
  std::unique_ptr<TMessLog> FLog;
  std::unique_ptr<TClientList> FClients;
  std::unique_ptr<TDiskPool> FDisk;
  // Runs crypt for logins, one thread a core, so that a crowd of logins
  // after an outage neither delays the disk work nor holds the memory of
  // many hashes at once; made at Open with a PasswordFile (without one,
  // a book a reload brings is checked on the disk pool).
  std::unique_ptr<TDiskPool> FHashing;
  std::unique_ptr<TUploadStore> FStore;
  std::unique_ptr<TTransferLog> FTransfers;
  // Hooks a reload replaced, still running what they were given (run loop only).
  std::vector<std::shared_ptr<TUploadHook>> FRetiredHooks;
  TMetrics FMetrics;
  TPasswordSlot FPasswords;  // empty without a PasswordFile
  TLive<std::vector<TNetwork>> FBalancers;  // ProxyProtocol's entries, read at each accept
  TOutboxHolders FHolders;  // the deliveries of this instance that hold an outbox lock
  std::atomic<bool> FStopping{false};
  int64_t FStopGraceEnd = -1;  // tick at which the stop's grace ends; -1: none begun (run loop only)
  std::mutex FLimitLock;
  // By TLimitHit, not yet told; guarded by FLimitLock.
  std::array<long long, kLimitHits> FLimitCounts{};
  bool FLimitsEverReported = false;         // guarded by FLimitLock
  int64_t FLimitsReported = 0;              // tick of the latest report; guarded by FLimitLock
};

}  // namespace moxf
