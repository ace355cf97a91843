// The registry of live connections; see Registry.h.
#include "service/Registry.h"

#include "platform/Clock.h"

namespace moxf {

// Keeps the live connections in a linked list under one mutex, and links each record with its
// context in both directions. Add files a connection and sets the context's slot, SessionOf reads
// that slot without the lock, and Remove undoes both. The sweeps walk the list under the lock;
// SweepIdle only asks a connection to close and leaves its record for Remove.
TRegistry::TRegistry(TMessLog& ALog, TTickFn ATick) : FLog(ALog), FTick(std::move(ATick)) {}

TRegistered& TRegistry::Add(const std::shared_ptr<TConnContext>& AContext,
                            std::unique_ptr<TSession> ASession) {
  TRegistered* entry;
  {
    std::lock_guard<std::mutex> g(FLock);
    FItems.push_back(TRegistered{AContext, std::move(ASession), {}});
    entry = &FItems.back();
    // List nodes never move, so this iterator and the slot's pointer hold while other records come
    // and go, and Remove erases without a search.
    entry->Self = std::prev(FItems.end());
  }
  AContext->Registered = entry;
  return *entry;
}

std::unique_ptr<TSession> TRegistry::Remove(TRegistered& AEntry) {
  // Declared before the lock so that a last reference dropped here is released after unlocking;
  // AEntry itself is gone once erased.
  std::shared_ptr<TConnContext> context;
  std::unique_ptr<TSession> owned;
  {
    std::lock_guard<std::mutex> g(FLock);
    owned = std::move(AEntry.Session);
    context = std::move(AEntry.Context);
    FItems.erase(AEntry.Self);
  }
  if (context) context->Registered = nullptr;
  return owned;
}

TSession* TRegistry::SessionOf(TConnContext& AContext) {
  TRegistered* entry = AContext.Registered;
  return entry ? entry->Session.get() : nullptr;
}

bool TRegistry::IsConnected(TRegistered& AEntry) {
  try {
    return AEntry.Context && AEntry.Context->Connected();
  } catch (...) {
    // A throwing check counts as lost, so DisconnectAll drops the record.
    return false;
  }
}

void TRegistry::SweepIdle(int64_t AIdleSeconds) {
  std::lock_guard<std::mutex> g(FLock);
  const int64_t now = FTick();
  for (auto& r : FItems) {
    const TClientInfo& client = r.Session->Client;
    const int64_t idleMs = now - client.LastActiveTick.load();
    // Whole seconds, rounded down: with a limit of 60, 60999 ms stays open and 61000 ms closes.
    if ((idleMs < 0 ? -idleMs : idleMs) / 1000 > AIdleSeconds) {
      FLog.DebugAdd(TSession::PeerPrefix(client.PeerIP) + "Timed out - " +
                    FormatShortStamp(client.LastActive.load()));
      r.Session->CloseReason = TSession::kClosedIdle;
      try {
        if (r.Context) r.Context->Disconnect();
      } catch (...) {
      }
    }
  }
}

bool TRegistry::Busy() {
  std::lock_guard<std::mutex> g(FLock);
  for (auto& r : FItems)
    if (r.Session && r.Session->Busy()) return true;
  return false;
}

void TRegistry::MarkShutdown() {
  std::lock_guard<std::mutex> g(FLock);
  for (auto& r : FItems) {
    // Set afresh for each record, because a failed exchange overwrites it with the reason it
    // found.
    TCloseReason byClient = TSession::kClosedByClient;
    if (r.Session)
      r.Session->CloseReason.compare_exchange_strong(byClient, TSession::kClosedShutdown);
  }
}

void TRegistry::DisconnectAll() {
  FLog.DebugAdd("DisconnectAll LockList");
  {
    std::lock_guard<std::mutex> g(FLock);
    FLog.DebugAdd("DisconnectAll List Locked");
    for (auto it = FItems.begin(); it != FItems.end();) {
      // Copied, since erasing the record destroys the session before the line is logged.
      std::string peer = it->Session->Client.PeerIP;
      const char* status;
      if (IsConnected(*it)) {
        status = "Force Disconnect";
        it->Session->CloseReason = TSession::kClosedShutdown;
        try {
          it->Context->Disconnect();
        } catch (...) {
        }
        ++it;
      } else {
        status = "Lost";
        if (it->Context) it->Context->Registered = nullptr;
        it = FItems.erase(it);
      }
      FLog.DebugAdd(Format("%15s: %s", peer.c_str(), status));
    }
  }
  FLog.DebugAdd("DisconnectAll List Unlocked");
}

std::vector<PClientInfo> TRegistry::Clients() {
  std::vector<PClientInfo> out;
  std::lock_guard<std::mutex> g(FLock);
  // These point into the sessions, so each is valid only while its session lives.
  for (auto& r : FItems) out.push_back(&r.Session->Client);
  return out;
}

}  // namespace moxf
