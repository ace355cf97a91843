// The client registry: connect and disconnect, the idle sweep and the
// shutdown sweep, and the glue between a connection and its session. The
// registry lock is held for an append, a removal and a whole sweep; log lines
// inside it take the log's lock second.
#include "protocol/Frames.h"
#include "service/fMain.h"

namespace moxf {

TSession* TMoxalFServer::SessionOf(TConnContext& AContext) {
  auto entry = static_cast<TRegistered*>(AContext.Data);
  return entry ? entry->Session.get() : nullptr;
}

void TMoxalFServer::ServerConnect(const std::shared_ptr<TConnContext>& AContext) {
  try {
    auto session = std::make_unique<TSession>(FSessionEnv, AContext->PeerIP(), AContext->Out);
    TRegistered* entry;
    {
      std::lock_guard<std::mutex> g(FClients->Lock);
      auto& items = FClients->Items;
      items.push_back(TRegistered{AContext, std::move(session), {}});
      entry = &items.back();
      entry->Self = std::prev(items.end());
    }
    AContext->Data = entry;
    entry->Session->Start();
  } catch (...) {
    AContext->Disconnect();
    try {
      FLog->DebugAdd("Exception during connect!");
    } catch (...) {
    }
  }
}

void TMoxalFServer::ServerExecute(const std::shared_ptr<TConnContext>& AContext, const char* AData,
                                  size_t ALen) {
  TSession* session = SessionOf(*AContext);
  if (!session) {
    AContext->Disconnect();  // the connect handler failed
    return;
  }
  session->Receive(AData, ALen);
  Pump(AContext, *session);
}

void TMoxalFServer::Pump(const std::shared_ptr<TConnContext>& AContext, TSession& ASession) {
  if (ASession.DiskWorkPending() && !ASession.DiskWorkTaken()) {
    // The session stays alive: the disconnect handler waits for this work.
    AContext->RunBlocking(ASession.TakeDiskWork(), [this, AContext, &ASession] {
      ASession.DiskWorkDone();
      Pump(AContext, ASession);
    });
  }
  if (ASession.CloseRequested()) AContext->Disconnect();
}

void TMoxalFServer::ServerDisconnect(const std::shared_ptr<TConnContext>& AContext) {
  auto entry = static_cast<TRegistered*>(AContext->Data);
  if (!entry) return;
  try {
    FLog->DebugAdd(TSession::PeerPrefix(entry->Session->Client.PeerIP) +
                   Format("Disconnect from \"%s\"", LogSafe(entry->Session->Client.UserName).c_str()));
  } catch (...) {
    // the record is released all the same
  }
  // A partly received upload keeps its temporary name; its file closes with the session.
  std::unique_ptr<TSession> owned;
  {
    std::lock_guard<std::mutex> g(FClients->Lock);
    owned = std::move(entry->Session);
    FClients->Items.erase(entry->Self);
  }
  AContext->Data = nullptr;
}

bool TMoxalFServer::IsClientConnected(TRegistered& AClient) {
  try {
    return AClient.Context && AClient.Context->Connected();
  } catch (...) {
    return false;
  }
}

void TMoxalFServer::TimerTimer() {
  Timer.SetEnabled(false);
  try {
    std::lock_guard<std::mutex> g(FClients->Lock);
    TDateTime now = FEnv.Now();
    for (auto& r : FClients->Items) {
      TDateTime last = r.Session->Client.LastActive.load();
      if (WholeSecondsBetween(now, last) > kIdleSeconds) {
        FLog->DebugAdd(TSession::PeerPrefix(r.Session->Client.PeerIP) + "Timed out - " +
                       FormatShortStamp(last));
        try {
          if (r.Context) r.Context->Disconnect();
        } catch (...) {
        }
      }
    }
  } catch (const std::exception& e) {
    WriteEventLog("MoxFServ", e.what(), true);
  } catch (...) {
    WriteEventLog("MoxFServ", "unknown failure in the idle sweep", true);
  }
  // A stopping service has shut the timer down; it stays off.
  if (!FStopping.load()) Timer.SetEnabled(true);
}

void TMoxalFServer::DisconnectAll() {
  FLog->DebugAdd("DisconnectAll LockList");
  {
    std::lock_guard<std::mutex> g(FClients->Lock);
    FLog->DebugAdd("DisconnectAll List Locked");
    auto& items = FClients->Items;
    for (auto it = items.begin(); it != items.end();) {
      std::string peer = it->Session->Client.PeerIP;
      const char* status;
      if (IsClientConnected(*it)) {
        status = "Force Disconnect";
        try {
          it->Context->Disconnect();
        } catch (...) {
        }
        ++it;
      } else {
        status = "Lost";
        if (it->Context) it->Context->Data = nullptr;
        it = items.erase(it);
      }
      FLog->DebugAdd(Format("%15s: %s", peer.c_str(), status));
    }
  }
  FLog->DebugAdd("DisconnectAll List Unlocked");
}

void TMoxalFServer::ServerException(const std::shared_ptr<TConnContext>&,
                                    const std::string& AMessage) {
  FLog->DebugAdd("Exception: " + LogSafe(AMessage));
}

void TMoxalFServer::ServerListenException(const std::string& AMessage) {
  FLog->DebugAdd("Listen Exception: " + LogSafe(AMessage));
}

void TMoxalFServer::ServerStatus(const std::string& AStatusText) {
  FLog->DebugAdd("Status - " + LogSafe(AStatusText));
}

void TMoxalFServer::ServerReadFailure(const std::shared_ptr<TConnContext>&,
                                      const std::string& AMessage) {
  FLog->Flush("Exception - ReadBytes: " + LogSafe(AMessage));
}

void TMoxalFServer::ServerWriteFailure(const std::shared_ptr<TConnContext>& AContext,
                                       const std::string& AOut, size_t ASent) {
  if (!FLog->DebugEnabled()) return;
  // The frame that could not be written whole names the failure.
  size_t at = 0;
  TFrameView frame;
  while (PeekFrame(AOut.data() + at, AOut.size() - at, frame) == TCutResult::Frame &&
         at + kFrameHeader + static_cast<size_t>(frame.Len) <= ASent)
    at += kFrameHeader + static_cast<size_t>(frame.Len);
  if (at >= AOut.size()) return;
  try {
    FLog->DebugAdd(Format("%15s: Exception writing - '%s'", AContext->PeerIP().c_str(),
                          LogSafe(std::string(1, AOut[at])).c_str()));
  } catch (...) {
    // the log itself failed; the send failure goes no further
  }
}

}  // namespace moxf
