// The glue between the listener and the sessions: each connection gets a
// session in the registry, its input goes to the session, the session's jobs
// go to the connection's pool, and two deadlines guard it (a login in
// time, a delivery that hears from its client). The handlers run on the
// connection's own loop, as the listener calls them. Connections closed by
// a limit are counted here too and told to the system log now and then.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "log/MessLog.h"
#include "log/ReportThrottle.h"
#include "log/TransferLog.h"
#include "platform/Clock.h"
#include "platform/TcpServer.h"
#include "protocol/Session.h"
#include "service/Metrics.h"
#include "service/Registry.h"

namespace moxf {

// Connections closed by a limit: counted, and the counts told to the system
// log at once the first time, then at most once a minute, the rest when
// forced (at a stop).
class TLimitTally {
 public:
  using TSystemLogFn = std::function<void(const std::string& AText, bool AError)>;
  TLimitTally(TTickFn ATick, TSystemLogFn ASystemLog);
  void Hit(TLimitHit AWhat);
  void Report(bool AForce);

 private:
  TSystemLogFn FSystemLog;
  std::mutex FLock;
  std::array<long long, kLimitHits> FCounts{};  // by TLimitHit, not yet told; guarded by FLock
  TReportThrottle FReports;                     // guarded by FLock
};

// The deadlines in force; a reload may change them between two calls.
struct TConnDeadlines {
  int LoginTimeoutMs = 0;          // for a connection that has not logged in; 0: none
  int DeliveryTimeoutSeconds = 0;  // a delivery that hears nothing this long ends; 0: never
};

// What the glue works with; everything outlives it.
struct TConnectionsEnv {
  TRegistry* Registry = nullptr;
  TSessionEnv* Sessions = nullptr;  // each new session's environment
  TMessLog* Log = nullptr;
  TTransferLog* Transfers = nullptr;  // may be null
  TMetrics* Metrics = nullptr;
  TLimitTally* Limits = nullptr;
  TTickFn Tick;
  std::function<TConnDeadlines()> Deadlines;
};

class TConnections {
 public:
  explicit TConnections(TConnectionsEnv AEnv);
  TConnections(const TConnections&) = delete;
  TConnections& operator=(const TConnections&) = delete;

  // The listener's handlers.
  void ServerConnect(const std::shared_ptr<TConnContext>& AContext);
  void ServerExecute(const std::shared_ptr<TConnContext>& AContext, const char* AData, size_t ALen);
  void ServerSent(const std::shared_ptr<TConnContext>& AContext);
  void ServerDisconnect(const std::shared_ptr<TConnContext>& AContext);
  void ServerException(const std::shared_ptr<TConnContext>& AContext, const std::string& AMessage);
  void ServerListenException(const std::string& AMessage);
  void ServerStatus(const std::string& AStatusText);
  void ServerReadFailure(const std::shared_ptr<TConnContext>& AContext,
                         const std::string& AMessage);
  void ServerWriteFailure(const std::shared_ptr<TConnContext>& AContext, const std::string& AOut,
                          size_t ASent);
  void ServerRefused(const std::string& APeer, int APort, TTcpServer::TRefusal AReason);
  void ServerProxyRejected(const std::string& APeer, int APort, TTcpServer::TProxyRejection AReason,
                           const std::string& AWhy);

 private:
  // The runner of a connection's jobs.
  class TRunner;
  // After the session's input or a job's end: watches a delivery, and
  // closes what must close.
  void Pump(const std::shared_ptr<TConnContext>& AContext);
  // Closes the connection should it not log in within ALimitMs.
  void WatchLogin(TConnContext* AContext, int ALimitMs);
  // Ends the connection's delivery once it has heard nothing from its client
  // for DeliveryTimeoutSeconds (checked again after AMs while it goes on).
  void WatchDelivery(TConnContext* AContext, int64_t AMs);

  TConnectionsEnv FEnv;
};

}  // namespace moxf
