// The client registry: connect and disconnect, the idle sweep and the
// shutdown sweep. The registry lock is held for an append, a removal and a
// whole sweep; log lines inside it take the log's lock second.
#include <stdexcept>

#include "protocol/Frames.h"
#include "service/fMain.h"

namespace moxf {

void TMoxalFServer::ServerConnect(const std::shared_ptr<TConnContext>& AContext) {
  try {
    auto record = std::make_unique<TClientInfo>();
    PClientInfo client = record.get();
    client->PeerIP = CutText(AContext->PeerIP(), kMaxPeerIP);
    client->LastActive.store(FNow());
    client->Context = AContext;
    client->FileHandle = -1;
    {
      std::lock_guard<std::mutex> g(FClients->Lock);
      FClients->Items.push_back(std::move(record));
    }
    AContext->Data = client;
    FLog->DebugAdd(PeerPrefix(client->PeerIP) + "Connection");
    SendStr(*AContext, std::string(1, kLoginPrompt));
  } catch (...) {
    AContext->Disconnect();
    try {
      FLog->DebugAdd("Exception during connect!");
    } catch (...) {
    }
  }
}

void TMoxalFServer::ServerDisconnect(const std::shared_ptr<TConnContext>& AContext) {
  auto client = static_cast<PClientInfo>(AContext->Data);
  if (!client) return;
  try {
    FLog->DebugAdd(PeerPrefix(client->PeerIP) +
                   Format("Disconnect from \"%s\"", LogSafe(client->UserName).c_str()));
  } catch (...) {
    // the record is released all the same
  }
  std::unique_ptr<TClientInfo> owned;
  {
    std::lock_guard<std::mutex> g(FClients->Lock);
    auto& items = FClients->Items;
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (it->get() == client) {
        owned = std::move(*it);
        items.erase(it);
        break;
      }
    }
  }
  FreeClient(client);
  AContext->Data = nullptr;
}

void TMoxalFServer::CloseTransferFile(TClientInfo& AClient) {
  if (AClient.FileHandle >= 0) FFs->Close(AClient.FileHandle);
  AClient.FileHandle = -1;
}

void TMoxalFServer::FreeClient(PClientInfo AClient) {
  // A partly received upload keeps its temporary name; nothing deletes it here.
  CloseTransferFile(*AClient);
  AClient->FileList.clear();
  AClient->RxBuffer.clear();
  AClient->RxBuffer.shrink_to_fit();
  AClient->Context.reset();
}

bool TMoxalFServer::IsClientConnected(PClientInfo AClient) {
  try {
    return AClient->Context && AClient->Context->Connected();
  } catch (...) {
    return false;
  }
}

void TMoxalFServer::TimerTimer() {
  Timer.SetEnabled(false);
  try {
    std::lock_guard<std::mutex> g(FClients->Lock);
    TDateTime now = FNow();
    for (auto& r : FClients->Items) {
      TDateTime last = r->LastActive.load();
      if (WholeSecondsBetween(now, last) > kIdleSeconds) {
        FLog->DebugAdd(PeerPrefix(r->PeerIP) + "Timed out - " + FormatShortStamp(last));
        try {
          if (r->Context) r->Context->Disconnect();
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
    size_t i = 0;
    while (i < items.size()) {
      PClientInfo r = items[i].get();
      std::string peer = r->PeerIP;
      const char* status;
      if (IsClientConnected(r)) {
        status = "Force Disconnect";
        try {
          r->Context->Disconnect();
        } catch (...) {
        }
        ++i;
      } else {
        status = "Lost";
        FreeClient(r);
        items.erase(items.begin() + static_cast<long>(i));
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

}  // namespace moxf
