// The registry of live connections: one list, in the order they were
// accepted, each connection with its session, under the registry's own lock.
// The lock is held for an append, a removal and a whole sweep; log lines
// inside it take the log's lock second, never the reverse.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "log/MessLog.h"
#include "platform/Clock.h"
#include "platform/TcpServer.h"
#include "protocol/ClientInfo.h"
#include "protocol/Session.h"

namespace moxf {

// A live connection in the registry: its context and its session. The
// context's Registered slot points here while the connection is listed.
struct TRegistered {
  std::shared_ptr<TConnContext> Context;
  std::unique_ptr<TSession> Session;
  std::list<TRegistered>::iterator Self;
  bool Watched = false;  // a check of its delivery's silence is due; touched on its loop only
};

class TRegistry {
 public:
  // ALog takes the sweeps' lines; ATick measures idle time.
  TRegistry(TMessLog& ALog, TTickFn ATick);
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  // Lists AContext with its session, last, and points its slot at the record.
  TRegistered& Add(const std::shared_ptr<TConnContext>& AContext,
                   std::unique_ptr<TSession> ASession);
  // Takes the record out and empties the context's slot. The session is
  // handed back, so that it ends outside the lock.
  std::unique_ptr<TSession> Remove(TRegistered& AEntry);
  // The session of a connection, null once it has left the registry.
  static TSession* SessionOf(TConnContext& AContext);
  static TRegistered* EntryOf(TConnContext& AContext) { return AContext.Registered; }
  static bool IsConnected(TRegistered& AEntry);

  // Closes every connection that has been quiet for more than AIdleSeconds
  // (on the monotonic clock, either way, so a clock change closes nothing
  // early); the line shows the wall-clock time of its last activity.
  void SweepIdle(int64_t AIdleSeconds);
  // Whether any session has a transfer under way.
  bool Busy();
  // What is still open at a stop is closed by the stop, unless a reason of
  // its own is already noted.
  void MarkShutdown();
  // The shutdown sweep: connections still open are told to close (their
  // disconnect handler removes them); records whose connection is lost go now.
  void DisconnectAll();
  // The client records in the registry's order.
  std::vector<PClientInfo> Clients();

 private:
  TMessLog& FLog;
  TTickFn FTick;
  std::mutex FLock;
  std::list<TRegistered> FItems;  // guarded by FLock
};

}  // namespace moxf
