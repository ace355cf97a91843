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
    entry->Session->Peer.Port = AContext->PeerPort();
    // A newer login of the account may close this connection from its own loop.
    entry->Session->CloseConnection = [weak = std::weak_ptr<TConnContext>(AContext)] {
      if (auto context = weak.lock()) context->Disconnect();
    };
    FMetrics.ConnectionsOpen += 1;
    FMetrics.ConnectionsTotal += 1;
    entry->Session->Start();
    // A connection must log in within the deadline, however busy it keeps
    // itself; once logged in, only the idle sweep closes it.
    if (const int loginTimeoutMs = FSettings.Get()->LoginTimeoutMs; loginTimeoutMs > 0) {
      TConnContext* context = AContext.get();  // the timer runs only while it lives
      AContext->RunAfter(loginTimeoutMs, [this, context] {
        TSession* waiting = SessionOf(*context);
        if (!waiting || !waiting->Client.UserName.empty()) return;
        FLog->DebugAdd(TSession::PeerPrefix(waiting->Client.PeerIP) + "Closed - no login in time");
        waiting->CloseReason = TSession::kClosedLimit;
        LimitHit(TLimitHit::NoLoginInTime);
        context->Disconnect();
      });
    }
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

void TMoxalFServer::ServerSent(const std::shared_ptr<TConnContext>& AContext) {
  if (TSession* session = SessionOf(*AContext)) session->ReadAhead();
}

void TMoxalFServer::Pump(const std::shared_ptr<TConnContext>& AContext, TSession& ASession) {
  if (ASession.DiskWorkPending() && !ASession.DiskWorkTaken()) {
    // The session stays alive: the disconnect handler waits for this work.
    auto done = [this, AContext, &ASession] {
      ASession.DiskWorkDone();
      Pump(AContext, ASession);
    };
    const int delay = ASession.DiskWorkDelay();
    TDiskPool* const pool = ASession.DiskWorkPool();
    auto work = ASession.TakeDiskWork();
    if (delay > 0)
      AContext->Delay(delay, std::move(done));
    else if (pool)
      AContext->RunBlockingOn(pool, std::move(work), std::move(done));
    else
      AContext->RunBlocking(std::move(work), std::move(done));
  }
  // A delivery is watched for a client that went silent: it would hold the
  // account's outbox until the idle sweep.
  if (auto entry = static_cast<TRegistered*>(AContext->Data);
      entry && !entry->Watched && ASession.Client.Delivery()) {
    if (const int seconds = FSettings.Get()->DeliveryTimeoutSeconds; seconds > 0) {
      entry->Watched = true;
      WatchDelivery(AContext.get(), int64_t{seconds} * 1000);
    }
  }
  if (ASession.CloseRequested()) {
    int byClient = TSession::kClosedByClient;
    ASession.CloseReason.compare_exchange_strong(byClient, TSession::kClosedError);
    AContext->Disconnect();
  }
}

void TMoxalFServer::WatchDelivery(TConnContext* AContext, int64_t AMs) {
  // The timer runs only while the connection lives.
  AContext->RunAfter(static_cast<int>(AMs), [this, AContext] {
    auto entry = static_cast<TRegistered*>(AContext->Data);
    if (!entry) return;
    entry->Watched = false;
    TSession& session = *entry->Session;
    // Between deliveries nothing is watched; the next one is watched anew.
    if (!session.Client.Delivery() || session.DiskWorkPending()) return;
    // A reload may have changed the limit meanwhile, or turned it off.
    const int64_t limit = int64_t{FSettings.Get()->DeliveryTimeoutSeconds} * 1000;
    if (limit <= 0) return;
    const int64_t quiet = FEnv.Tick() - session.Client.LastActiveTick.load();
    entry->Watched = true;
    if (quiet < limit) {
      WatchDelivery(AContext, limit - quiet);
      return;
    }
    FLog->DebugAdd(TSession::PeerPrefix(session.Client.PeerIP) +
                   "Closed - no answer from the client during the delivery");
    session.CloseReason = TSession::kClosedIdle;
    // The outbox lock goes now, not when the connection's end is handled.
    session.EndTransfer("no answer from the client");
    AContext->Disconnect();
  });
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
  // A partly received upload keeps its temporary name, with every block it
  // received; that is written on the disk pool, and the connection's last
  // line follows the upload's.
  TSession& session = *entry->Session;
  std::function<void()> closed;
  if (FTransfers) {
    const char* reason = TSession::CloseReasonText(session.CloseReason.load());
    // Connect-and-close churn would fill the log: such ends are only counted.
    if (session.LoginTried())
      closed = [transfers = FTransfers.get(), peer = session.Peer,
                account = session.Client.UserName, reason] {
        transfers->Closed(peer, account, reason);
      };
    else
      closed = [transfers = FTransfers.get(), reason] { transfers->ClosedWithoutLogin(reason); };
  }
  session.EndTransfer(session.CloseReason.load() == TSession::kClosedTakenOver
                          ? "taken over by a newer login"
                          : "connection closed",
                      std::move(closed));
  FMetrics.ConnectionsOpen -= 1;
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
    // Idle time on the monotonic clock, so a clock change closes nothing
    // early; the line shows the wall-clock time of the last activity.
    const int64_t now = FEnv.Tick();
    for (auto& r : FClients->Items) {
      const TClientInfo& client = r.Session->Client;
      const int64_t idleMs = now - client.LastActiveTick.load();
      if ((idleMs < 0 ? -idleMs : idleMs) / 1000 > kIdleSeconds) {
        FLog->DebugAdd(TSession::PeerPrefix(client.PeerIP) + "Timed out - " +
                       FormatShortStamp(client.LastActive.load()));
        r.Session->CloseReason = TSession::kClosedIdle;
        try {
          if (r.Context) r.Context->Disconnect();
        } catch (...) {
        }
      }
    }
  } catch (const std::exception& e) {
    SystemLog(e.what(), true);
  } catch (...) {
    SystemLog("unknown failure in the idle sweep", true);
  }
  ReportLimits(false);
  ReleaseFreeMemory();
  try {
    if (FTransfers) FTransfers->WriteSummaries(false);
  } catch (...) {
    // out of memory: the counts are told with a later sweep
  }
  // A stopping service has shut the timer down; it stays off.
  if (!FStopping.load()) Timer.SetEnabled(true);
}

void TMoxalFServer::ServerRefused(const std::string& APeer, int APort,
                                  TTcpServer::TRefusal AReason) {
  const bool fromAddress = AReason == TTcpServer::TRefusal::TooManyFromAddress;
  const bool penalised = AReason == TTcpServer::TRefusal::Penalised;
  FLog->DebugAdd(TSession::PeerPrefix(CutText(APeer, kMaxPeerIP)) +
                 (penalised     ? "Refused - address penalised"
                  : fromAddress ? "Refused - too many connections from this address"
                                : "Refused - too many connections"));
  LimitHit(penalised     ? TLimitHit::Penalised
           : fromAddress ? TLimitHit::TooManyFromAddress
                         : TLimitHit::TooMany);
  if (FTransfers)
    FTransfers->Closed({TTransferLog::NewSessionId(), APeer, APort}, "",
                       TSession::CloseReasonText(penalised ? TSession::kClosedPenalty
                                                           : TSession::kClosedLimit));
}

void TMoxalFServer::ServerProxyRejected(const std::string& APeer, int APort,
                                        TTcpServer::TProxyRejection AReason,
                                        const std::string& AWhy) {
  const std::string peer = TSession::PeerPrefix(CutText(APeer, kMaxPeerIP));
  if (AReason == TTcpServer::TProxyRejection::Late) {
    // As a connection that does not log in within the deadline.
    FLog->DebugAdd(peer + "Closed - no login in time");
    LimitHit(TLimitHit::NoLoginInTime);
    if (FTransfers)
      FTransfers->ClosedWithoutLogin(TSession::CloseReasonText(TSession::kClosedLimit));
    return;
  }
  FMetrics.ProxyHeadersRejected += 1;
  FLog->DebugAdd(peer + (AReason == TTcpServer::TProxyRejection::NotListed
                             ? "Refused - PROXY header from an address not in ProxyProtocol"
                             : "Refused - malformed PROXY header: " + AWhy));
  if (FTransfers)
    FTransfers->Closed({TTransferLog::NewSessionId(), APeer, APort}, "", "proxy-header");
}

void TMoxalFServer::LimitHit(TLimitHit AWhat) {
  {
    std::lock_guard<std::mutex> g(FLimitLock);
    ++FLimitCounts[static_cast<size_t>(AWhat)];
  }
  ReportLimits(false);
}

void TMoxalFServer::ReportLimits(bool AForce) {
  std::array<long long, kLimitHits> counts;
  bool again;
  {
    std::lock_guard<std::mutex> g(FLimitLock);
    long long total = 0;
    for (long long n : FLimitCounts) total += n;
    if (total == 0) return;
    const int64_t now = FEnv.Tick();
    if (!AForce && FLimitsEverReported && now - FLimitsReported < TMessLog::kReportEveryMs) return;
    again = FLimitsEverReported;
    FLimitsEverReported = true;
    FLimitsReported = now;
    counts = FLimitCounts;
    FLimitCounts.fill(0);
  }
  using enum TLimitHit;
  const auto n = [&counts](TLimitHit AWhat) { return counts[static_cast<size_t>(AWhat)]; };
  SystemLog(Format("Connections closed by the limits%s: %lld over the total, %lld over the limit "
                   "per address, %lld without a login in time, %lld after failed logins, "
                   "%lld from penalised addresses",
                   again ? " since the last report" : "", n(TooMany), n(TooManyFromAddress),
                   n(NoLoginInTime), n(FailedLogins), n(Penalised)),
            false);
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
        it->Session->CloseReason = TSession::kClosedShutdown;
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

void TMoxalFServer::ServerReadFailure(const std::shared_ptr<TConnContext>& AContext,
                                      const std::string& AMessage) {
  if (TSession* session = AContext ? SessionOf(*AContext) : nullptr;
      session && AMessage != TTcpServer::kPeerReset)
    session->CloseReason = TSession::kClosedError;
  const std::string line = "Exception - ReadBytes: " + LogSafe(AMessage);
  // Any peer can reset its connection: that is a debug line, not one for
  // every log. Other read failures are written whatever DebugLog says.
  if (AMessage == TTcpServer::kPeerReset)
    FLog->DebugAdd(line);
  else
    FLog->AddNow(line);
}

void TMoxalFServer::ServerWriteFailure(const std::shared_ptr<TConnContext>& AContext,
                                       const std::string& AOut, size_t ASent) {
  if (TSession* session = AContext ? SessionOf(*AContext) : nullptr)
    session->CloseReason = TSession::kClosedError;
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
