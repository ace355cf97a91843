// The service class: a thin owner of the settings, the log, the client
// registry, the listener, the disk pool and the upload store, and the run
// loop that starts and stops them. The protocol itself lives in one
// TSession per connection. The run loop alone opens and closes what the
// class owns, before the listener starts and after it has stopped; the
// connection handlers run on the listener's loops. Locks: FClients->Lock,
// then the log's; never reversed.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "exchange/UploadStore.h"
#include "log/MessLog.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/ServiceHost.h"
#include "platform/TcpServer.h"
#include "platform/Timer.h"
#include "protocol/Session.h"

namespace moxf {

constexpr const char* kServiceName = "MoxalFServer";
constexpr const char* kDisplayName = "File Server for Moxal";
constexpr int kIdleSeconds = 300;

// What "FServer.ini" says, directories made absolute (ending with '/').
struct TSettings {
  std::string AppDir;
  std::string RecvDir;
  std::string UsersDir;
  std::string AccessPassword;
  bool DebugLog = false;
  int Port = 2066;
};
// Reads "FServer.ini" in AAppDir; a missing file or key gives the defaults.
// Throws std::runtime_error for a port outside 1..65535.
TSettings ReadSettings(const std::string& AAppDir, TFileSystem& AFs);

// What the server runs on; tests give their own.
struct TEnvironment {
  TFileSystem* Fs = &DefaultFileSystem();
  TNowFn Now = NowLocal;
  std::string AppDir;         // empty: the program's own directory
  int TimerInterval = 30000;  // of the idle sweep, in ms
  int DiskThreads = 16;       // 0: disk work runs where it is asked for
  int CounterWriteMs = 1000;  // how often "FServer.ini" takes the upload counter at most
};

// A live connection in the registry: its context and its session.
struct TRegistered {
  std::shared_ptr<TConnContext> Context;
  std::unique_ptr<TSession> Session;
  std::list<TRegistered>::iterator Self;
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

  // The run loop. Returns after the shutdown; throws when a start step fails.
  void ServiceExecute(TServiceControl& AControl);
  // Its start and end without the listener and the timer: directories, log,
  // registry, disk pool and store; then the shutdown sweep, the last counter
  // write and the log's last line (whose failure reaches the caller).
  void Open(const TSettings& ASettings);
  void Close();

  // Connections (registry, idle sweep, shutdown sweep).
  void ServerConnect(const std::shared_ptr<TConnContext>& AContext);
  void ServerExecute(const std::shared_ptr<TConnContext>& AContext, const char* AData, size_t ALen);
  void ServerDisconnect(const std::shared_ptr<TConnContext>& AContext);
  void ServerException(const std::shared_ptr<TConnContext>& AContext, const std::string& AMessage);
  void ServerListenException(const std::string& AMessage);
  void ServerStatus(const std::string& AStatusText);
  void ServerReadFailure(const std::shared_ptr<TConnContext>& AContext, const std::string& AMessage);
  void ServerWriteFailure(const std::shared_ptr<TConnContext>& AContext, const std::string& AOut,
                          size_t ASent);
  void TimerTimer();
  void DisconnectAll();
  static bool IsClientConnected(TRegistered& AClient);
  // The session of a connection, null once it is disconnected.
  static TSession* SessionOf(TConnContext& AContext);

  const TSettings& Settings() const { return FSettings; }
  TMessLog* Log() { return FLog.get(); }
  TClientList* Clients() { return FClients.get(); }
  TUploadStore* Store() { return FStore.get(); }

 private:
  // Hands the session's disk work to the connection and closes what must close.
  void Pump(const std::shared_ptr<TConnContext>& AContext, TSession& ASession);

  TEnvironment FEnv;
  TSettings FSettings;
  TSessionEnv FSessionEnv;
  std::unique_ptr<TMessLog> FLog;
  std::unique_ptr<TClientList> FClients;
  std::unique_ptr<TDiskPool> FDisk;
  std::unique_ptr<TUploadStore> FStore;
  std::atomic<bool> FStopping{false};
};

}  // namespace moxf
