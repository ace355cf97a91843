// The glue between the listener and the sessions; see Connections.h.
#include "service/Connections.h"

#include "protocol/ClientInfo.h"
#include "protocol/Frames.h"

namespace moxf {

TLimitTally::TLimitTally(TTickFn ATick, TSystemLogFn ASystemLog)
    : FSystemLog(std::move(ASystemLog)), FReports(std::move(ATick)) {}

void TLimitTally::Hit(TLimitHit AWhat) {
  {
    std::lock_guard<std::mutex> g(FLock);
    ++FCounts[static_cast<size_t>(AWhat)];
  }
  Report(false);
}

void TLimitTally::Report(bool AForce) {
  std::array<long long, kLimitHits> counts;
  bool again;
  {
    std::lock_guard<std::mutex> g(FLock);
    long long total = 0;
    for (long long n : FCounts) total += n;
    if (total == 0) return;
    const TReportThrottle::TTurn turn = FReports.Take(AForce);
    if (turn == TReportThrottle::TTurn::NotYet) return;
    again = turn == TReportThrottle::TTurn::Again;
    counts = FCounts;
    FCounts.fill(0);
  }
  using enum TLimitHit;
  const auto n = [&counts](TLimitHit AWhat) { return counts[static_cast<size_t>(AWhat)]; };
  FSystemLog(Format("Connections closed by the limits%s: %lld over the total, %lld over the limit "
                    "per address, %lld without a login in time, %lld after failed logins, "
                    "%lld from penalised addresses",
                    again ? " since the last report" : "", n(TooMany), n(TooManyFromAddress),
                    n(NoLoginInTime), n(FailedLogins), n(Penalised)),
             false);
}

TConnections::TConnections(TConnectionsEnv AEnv) : FEnv(std::move(AEnv)) {}

// A session's jobs on its connection: the work on the pool it asks for (or
// the disk pool), a pause on the connection's timer; the end on the
// connection's loop, after which what it asked for is seen to.
class TConnections::TRunner : public TJobRunner {
 public:
  TRunner(TConnections& AOwner, const std::shared_ptr<TConnContext>& AContext)
      : FOwner(AOwner), FContext(AContext) {}
  void Run(TJob AJob, std::function<void()> ADone) override {
    // Only ever asked from the connection's loop, which holds the context.
    const std::shared_ptr<TConnContext> context = FContext.lock();
    if (!context) return;
    // The session stays alive: the disconnect handler waits for this job.
    // What the job's end sent goes now, and the client is busy with it:
    // the moment to read ahead, as after any answer.
    auto done = [owner = &FOwner, context, ADone = std::move(ADone)] {
      ADone();
      if (TSession* session = TRegistry::SessionOf(*context)) session->ReadAhead();
      owner->Pump(context);
    };
    if (AJob.DelayMs > 0)
      context->Delay(AJob.DelayMs, std::move(done));
    else if (AJob.Aside)
      context->RunAside(AJob.Pool, std::move(AJob.Work), std::move(done));
    else if (AJob.Pool)
      context->RunBlockingOn(AJob.Pool, std::move(AJob.Work), std::move(done));
    else
      context->RunBlocking(std::move(AJob.Work), std::move(done));
  }

 private:
  TConnections& FOwner;
  std::weak_ptr<TConnContext> FContext;
};

void TConnections::ServerConnect(const std::shared_ptr<TConnContext>& AContext) {
  try {
    auto owned = std::make_unique<TSession>(*FEnv.Sessions, AContext->PeerIP(), AContext->Out);
    TSession& session = *FEnv.Registry->Add(AContext, std::move(owned)).Session;
    session.Peer.Port = AContext->PeerPort();
    // A newer login of the account may close this connection from its own loop.
    session.CloseConnection = [weak = std::weak_ptr<TConnContext>(AContext)] {
      if (auto context = weak.lock()) context->Disconnect();
    };
    // A password check whose connection has gone is dropped unrun.
    session.Connected = [weak = std::weak_ptr<TConnContext>(AContext)] {
      auto context = weak.lock();
      return context && context->Connected();
    };
    session.Runner = std::make_shared<TRunner>(*this, AContext);
    FEnv.Metrics->ConnectionsOpen += 1;
    FEnv.Metrics->ConnectionsTotal += 1;
    session.Start();
    // A connection must log in within the deadline, however busy it keeps
    // itself; once logged in, only the idle sweep closes it.
    if (const int loginTimeoutMs = FEnv.Deadlines().LoginTimeoutMs; loginTimeoutMs > 0)
      WatchLogin(AContext.get(), loginTimeoutMs);
  } catch (...) {
    AContext->Disconnect();
    try {
      FEnv.Log->DebugAdd("Exception during connect!");
    } catch (...) {
    }
  }
}

void TConnections::WatchLogin(TConnContext* AContext, int ALimitMs) {
  // The timer runs only while the connection lives.
  AContext->RunAfter(ALimitMs, [this, AContext] {
    TSession* waiting = TRegistry::SessionOf(*AContext);
    if (!waiting || !waiting->Client.AwaitingLogin()) return;
    FEnv.Log->DebugAdd(TSession::PeerPrefix(waiting->Client.PeerIP) + "Closed - no login in time");
    waiting->CloseReason = TSession::kClosedLimit;
    FEnv.Limits->Hit(TLimitHit::NoLoginInTime);
    AContext->Disconnect();
  });
}

void TConnections::ServerExecute(const std::shared_ptr<TConnContext>& AContext, const char* AData,
                                 size_t ALen) {
  TSession* session = TRegistry::SessionOf(*AContext);
  if (!session) {
    AContext->Disconnect();  // the connect handler failed
    return;
  }
  session->Receive(AData, ALen);
  Pump(AContext);
}

void TConnections::ServerSent(const std::shared_ptr<TConnContext>& AContext) {
  if (TSession* session = TRegistry::SessionOf(*AContext)) {
    session->ReadAhead();
    Pump(AContext);
  }
}

void TConnections::Pump(const std::shared_ptr<TConnContext>& AContext) {
  TSession* session = TRegistry::SessionOf(*AContext);
  if (!session) return;
  TSession& ASession = *session;
  // A delivery is watched for a client that went silent: it would hold the
  // account's outbox until the idle sweep.
  if (TRegistered* entry = TRegistry::EntryOf(*AContext);
      entry && !entry->Watched && ASession.Client.Delivery()) {
    if (const int seconds = FEnv.Deadlines().DeliveryTimeoutSeconds; seconds > 0) {
      entry->Watched = true;
      WatchDelivery(AContext.get(), int64_t{seconds} * 1000);
    }
  }
  if (ASession.CloseRequested()) {
    TCloseReason byClient = TSession::kClosedByClient;
    ASession.CloseReason.compare_exchange_strong(byClient, TSession::kClosedError);
    AContext->Disconnect();
  }
}

void TConnections::WatchDelivery(TConnContext* AContext, int64_t AMs) {
  // The timer runs only while the connection lives.
  AContext->RunAfter(static_cast<int>(AMs), [this, AContext] {
    TRegistered* entry = TRegistry::EntryOf(*AContext);
    if (!entry) return;
    entry->Watched = false;
    TSession& session = *entry->Session;
    // Between deliveries nothing is watched; the next one is watched anew.
    if (!session.Client.Delivery() || session.DiskWorkPending()) return;
    // A reload may have changed the limit meanwhile, or turned it off.
    const int64_t limit = int64_t{FEnv.Deadlines().DeliveryTimeoutSeconds} * 1000;
    if (limit <= 0) return;
    const int64_t quiet = FEnv.Tick() - session.Client.LastActiveTick.load();
    entry->Watched = true;
    if (quiet < limit) {
      WatchDelivery(AContext, limit - quiet);
      return;
    }
    FEnv.Log->DebugAdd(TSession::PeerPrefix(session.Client.PeerIP) +
                       "Closed - no answer from the client during the delivery");
    session.CloseReason = TSession::kClosedIdle;
    // The outbox lock goes now, not when the connection's end is handled.
    session.EndTransfer("no answer from the client");
    AContext->Disconnect();
  });
}

void TConnections::ServerDisconnect(const std::shared_ptr<TConnContext>& AContext) {
  TRegistered* entry = TRegistry::EntryOf(*AContext);
  if (!entry) return;
  try {
    FEnv.Log->DebugAdd(
        TSession::PeerPrefix(entry->Session->Client.PeerIP) +
        Format("Disconnect from \"%s\"", LogSafe(entry->Session->Client.UserName).c_str()));
  } catch (...) {
    // the record is released all the same
  }
  // A partly received upload keeps its temporary name, with every block it
  // received; that is written on the disk pool, and the connection's last
  // line follows the upload's.
  TSession& session = *entry->Session;
  std::function<void()> closed;
  if (TTransferLog* transfers = FEnv.Transfers) {
    const TCloseReason reason = session.CloseReason.load();
    // Connect-and-close churn would fill the log: such ends are only counted.
    if (session.LoginTried())
      closed = [transfers, peer = session.Peer, account = session.Client.UserName, reason] {
        transfers->Closed(peer, account, reason);
      };
    else
      closed = [transfers, reason] { transfers->ClosedWithoutLogin(reason); };
  }
  session.EndTransfer(session.CloseReason.load() == TSession::kClosedTakenOver
                          ? "taken over by a newer login"
                          : "connection closed",
                      std::move(closed));
  FEnv.Metrics->ConnectionsOpen -= 1;
  // The session ends here, outside the registry's lock.
  std::unique_ptr<TSession> owned = FEnv.Registry->Remove(*entry);
}

void TConnections::ServerRefused(const std::string& APeer, int APort,
                                 TTcpServer::TRefusal AReason) {
  const bool fromAddress = AReason == TTcpServer::TRefusal::TooManyFromAddress;
  const bool penalised = AReason == TTcpServer::TRefusal::Penalised;
  FEnv.Log->DebugAdd(TSession::PeerPrefix(CutText(APeer, kMaxPeerIP)) +
                     (penalised     ? "Refused - address penalised"
                      : fromAddress ? "Refused - too many connections from this address"
                                    : "Refused - too many connections"));
  FEnv.Limits->Hit(penalised     ? TLimitHit::Penalised
                   : fromAddress ? TLimitHit::TooManyFromAddress
                                 : TLimitHit::TooMany);
  // A source refused over and over is summed up there, not a line each.
  if (FEnv.Transfers)
    FEnv.Transfers->RefusedAtAccept(APeer, APort,
                                    penalised ? TAcceptRefusal::Penalty : TAcceptRefusal::Limit);
}

void TConnections::ServerProxyRejected(const std::string& APeer, int APort,
                                       TTcpServer::TProxyRejection AReason,
                                       const std::string& AWhy) {
  const std::string peer = TSession::PeerPrefix(CutText(APeer, kMaxPeerIP));
  if (AReason == TTcpServer::TProxyRejection::Late) {
    // As a connection that does not log in within the deadline.
    FEnv.Log->DebugAdd(peer + "Closed - no login in time");
    FEnv.Limits->Hit(TLimitHit::NoLoginInTime);
    if (FEnv.Transfers) FEnv.Transfers->ClosedWithoutLogin(TCloseReason::Limit);
    return;
  }
  FEnv.Metrics->ProxyHeadersRejected += 1;
  FEnv.Log->DebugAdd(peer + (AReason == TTcpServer::TProxyRejection::NotListed
                                 ? "Refused - PROXY header from an address not in ProxyProtocol"
                                 : "Refused - malformed PROXY header: " + AWhy));
  if (FEnv.Transfers) FEnv.Transfers->RefusedAtAccept(APeer, APort, TAcceptRefusal::ProxyHeader);
}

void TConnections::ServerException(const std::shared_ptr<TConnContext>&,
                                   const std::string& AMessage) {
  FEnv.Log->DebugAdd("Exception: " + LogSafe(AMessage));
}

void TConnections::ServerListenException(const std::string& AMessage) {
  FEnv.Log->DebugAdd("Listen Exception: " + LogSafe(AMessage));
}

void TConnections::ServerStatus(const std::string& AStatusText) {
  FEnv.Log->DebugAdd("Status - " + LogSafe(AStatusText));
}

void TConnections::ServerReadFailure(const std::shared_ptr<TConnContext>& AContext,
                                     const std::string& AMessage) {
  if (TSession* session = AContext ? TRegistry::SessionOf(*AContext) : nullptr;
      session && AMessage != TTcpServer::kPeerReset)
    session->CloseReason = TSession::kClosedError;
  const std::string line = "Exception - ReadBytes: " + LogSafe(AMessage);
  // Any peer can reset its connection: that is a debug line, not one for
  // every log. Other read failures are written whatever DebugLog says.
  if (AMessage == TTcpServer::kPeerReset)
    FEnv.Log->DebugAdd(line);
  else
    FEnv.Log->AddNow(line);
}

void TConnections::ServerWriteFailure(const std::shared_ptr<TConnContext>& AContext,
                                      const std::string& AOut, size_t ASent) {
  if (TSession* session = AContext ? TRegistry::SessionOf(*AContext) : nullptr)
    session->CloseReason = TSession::kClosedError;
  if (!FEnv.Log->DebugEnabled()) return;
  // The frame that could not be written whole names the failure.
  size_t at = 0;
  TFrameView frame;
  while (PeekFrame(AOut.data() + at, AOut.size() - at, frame) == TCutResult::Frame &&
         at + kFrameHeader + static_cast<size_t>(frame.Len) <= ASent)
    at += kFrameHeader + static_cast<size_t>(frame.Len);
  if (at >= AOut.size()) return;
  try {
    FEnv.Log->DebugAdd(Format("%15s: Exception writing - '%s'", AContext->PeerIP().c_str(),
                              LogSafe(std::string(1, AOut[at])).c_str()));
  } catch (...) {
    // the log itself failed; the send failure goes no further
  }
}

}  // namespace moxf
