// The session's frame reader, dispatcher and frames out. Every complete frame
// is handled in the pass that completed it, straight from the bytes that
// arrived; only an incomplete tail is kept in RxBuffer.
#include "protocol/Session.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/PathRules.h"
#include "protocol/Frames.h"
#include "protocol/Penalties.h"

namespace moxf {

namespace {

// A buffer that grew past this is given back once it is empty again.
constexpr size_t kKeepCapacity = 64 * 1024;

// The payload as shown in the log; a login shows only what stands before its
// first '@', so no password reaches the log. ACut: only the first
// TSession::kPreLoginShown bytes, then "...".
std::string ShownPayload(char ACmd, const uint8_t* APayload, int ALen, bool ACut) {
  std::string text(reinterpret_cast<const char*>(APayload), static_cast<size_t>(ALen));
  if (LoginVariantOf(ACmd)) text.resize(std::min(text.size(), text.find('@')));
  if (ACut && text.size() > TSession::kPreLoginShown) {
    text.resize(TSession::kPreLoginShown);
    return LogSafe(text) + "...";
  }
  return LogSafe(text);
}

}  // namespace

TSession::TSession(const TSessionEnv& AEnv, const std::string& APeerIP, std::string& AOut)
    : FEnv(AEnv), FOut(AOut) {
  Client.PeerIP = CutText(APeerIP, kMaxPeerIP);
  Peer.Session = TTransferLog::NewSessionId();
  Peer.Address = APeerIP;
  Touch();
  FPeer = PeerPrefix(Client.PeerIP);
  FSentPeer = PeerPrefix(APeerIP);
  FAddress = APeerIP;
}

void TSession::Touch() {
  Client.LastActive.store(FEnv.Now());
  Client.LastActiveTick.store(FEnv.Tick());
}

bool TSession::Trace() {
  if (!FEnv.Log->DebugEnabled()) return false;
  if (!Client.AwaitingLogin()) return true;
  // A connection that has not logged in cannot fill the log: it says so
  // once, and its frames go unlogged until it logs in.
  if (FTraceLines > kPreLoginTraceLines) return false;
  if (FTraceLines++ < kPreLoginTraceLines) return true;
  FEnv.Log->DebugAdd(FPeer + "Trace left out until login");
  return false;
}

TSession::~TSession() { EndTransfer("connection closed"); }

double TSession::SecondsSince(std::chrono::steady_clock::time_point A) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - A).count();
}

void TSession::UpdateBusy() {
  // An upload that failed already ('X' answered) has nothing left to finish.
  const TUpload* upload = Client.Upload();
  FBusy.store(FPending != nullptr || FAside || Client.Delivery() != nullptr || (upload && !upload->Failed),
              std::memory_order_relaxed);
}

std::string TSession::PeerPrefix(const std::string& APeerIP) {
  return Format("%15s: ", APeerIP.c_str());
}

std::string TSession::HomeDir() const { return NormalizeDir(FEnv.UsersDir + Client.UserName); }

void TSession::Start() {
  FEnv.Log->DebugAdd(FPeer + "Connection");
  Apply(std::string(1, kLoginPrompt));
}

const TSession::THandler* TSession::DispatchTable() {
  // Login letters reach the table as 'O' (upload only) or 'U'.
  static const auto table = [] {
    std::array<THandler, 256> t{};
    t['O'] = t['U'] = &TSession::HandleLogin;
    t['L'] = &TSession::HandleL;
    t['G'] = &TSession::HandleUploadBlock;
    t['Z'] = &TSession::HandleDataAck;
    t['C'] = &TSession::HandleFileConfirm;
    t['M'] = t['X'] = &TSession::HandleIgnored;
    return t;
  }();
  return table.data();
}

void TSession::Receive(const char* AData, size_t ALen) {
  if (ALen > 0) {
    Touch();
    if (Trace()) FEnv.Log->DebugAdd(FPeer + Format("Got %zu bytes", ALen));
  }
  std::string& rx = Client.RxBuffer;
  if (FPending || FCloseRequested) {
    if (!FCloseRequested) rx.append(AData, ALen);
    UpdateBusy();
    return;
  }
  {
    const bool was = std::exchange(FHandling, true);
    if (rx.empty()) {
      size_t used = HandleFrames(AData, ALen, ALen);
      if (used < ALen && !FCloseRequested) rx.assign(AData + used, ALen - used);
    } else {
      rx.append(AData, ALen);
      rx.erase(0, HandleFrames(rx.data(), rx.size(), ALen));
    }
    FHandling = was;
  }
  if (rx.empty() && rx.capacity() > kKeepCapacity) rx.shrink_to_fit();
  UpdateBusy();
  RunPending();
}

size_t TSession::HandleFrames(const char* AData, size_t ALen, size_t AArrived) {
  TMessLog& log = *FEnv.Log;
  size_t off = 0;
  while (!FPending && !FCloseRequested) {
    TFrameView frame;
    int need = 0;
    TCutResult cut = PeekFrame(AData + off, ALen - off, frame, &need);
    if (cut == TCutResult::BadLength) {
      // Such a frame can never be consumed: the connection cannot go on.
      log.DebugAdd(FPeer + Format("Invalid length %d - closing", frame.Len));
      Apply(TEffect::Closing());
      Client.RxBuffer.clear();
      return ALen;
    }
    if (cut == TCutResult::Incomplete) {
      if (need > 0 && AArrived > 0 && Trace())
        log.DebugAdd(FPeer + Format("Need %d more bytes to complete message", need));
      break;
    }
    char cmd = frame.Cmd;
    // While blocks are read aside only acknowledgements go on.
    if (FAside && cmd != kDataAck) break;
    off += static_cast<size_t>(frame.Len) + kFrameHeader;
    TRequest request{frame.Cmd, frame.Payload, frame.Len};
    // Acknowledgements that arrived together release their blocks together:
    // one read of the file and one write for the lot.
    TFrameView next;
    request.AckFollows = cmd == kDataAck &&
                         PeekFrame(AData + off, ALen - off, next) == TCutResult::Frame &&
                         next.Cmd == kDataAck;
    if (log.DebugEnabled()) {
      const std::string shownCmd = LogSafe(std::string(1, cmd));
      const bool shortened = Client.AwaitingLogin();
      if (Trace())
        log.DebugAdd(FPeer + Format("Got Cmd - '%s' and Size - %d", shownCmd.c_str(), frame.Len));
      if (off < ALen && Trace()) log.DebugAdd(FPeer + Format("Unused - %zu", ALen - off));
      if (cmd != kUploadBlock && cmd != kDataAck && Trace())
        log.DebugAdd(FPeer + Format("Read '%s' plus %d byte(s) - %s", shownCmd.c_str(), frame.Len,
                                    ShownPayload(cmd, frame.Payload, frame.Len, shortened).c_str()));
    }
    try {
      TEffect effect;
      // The login variant applies to every login frame, accepted or not.
      if (auto variant = LoginVariantOf(cmd)) {
        Client.BlockSize = variant->BlockSize;
        request.TimeStamp = variant->TimeStamp;
        cmd = variant->UploadOnly ? 'O' : 'U';
      }
      // Gate: a connection that is not logged in gets the prompt for anything but a login.
      if (Client.AwaitingLogin() && cmd != 'O' && cmd != 'U') {
        effect = std::string(1, kLoginPrompt);
        cmd = '\0';
      }
      // A login is handled as 'O' or 'U', but the logs name the letter the client sent.
      if (cmd != 'O' && cmd != 'U') request.Letter = cmd;
      if (THandler handler = DispatchTable()[static_cast<uint8_t>(cmd)])
        effect = (this->*handler)(request);
      else if (Trace())
        log.DebugAdd(FPeer + "Unknown Cmd - " + LogSafe(std::string(1, cmd)));
      Apply(std::move(effect));
    } catch (...) {
      try {
        log.DebugAdd("Exception: in ServerExecute!");
      } catch (...) {
      }
    }
    Touch();
  }
  return off;
}

TEffect TSession::RefusedLogin(bool ACounted) {
  if (ACounted) ++Client.FailedLogins;
  const auto live = FEnv.Live.Get();
  if (ACounted && live->MaxFailedLogins > 0 && Client.FailedLogins >= live->MaxFailedLogins) {
    FEnv.Log->DebugAdd(FPeer + "Closed - too many failed logins");
    CloseReason = kClosedLimit;
    FEnv.Events.Limit(TLimitHit::FailedLogins);
    return TEffect::Closing();
  }
  // The prompt comes after a pause in which the connection's input waits:
  // one connection cannot guess faster than one password per pause.
  if (live->FailedLoginDelayMs > 0)
    return AwaitDelay(live->FailedLoginDelayMs, [] { return TEffect(std::string(1, kLoginPrompt)); });
  return std::string(1, kLoginPrompt);
}

TEffect TSession::ClosedByPenalty() {
  FEnv.Log->DebugAdd(FPeer + "Closed - address penalised");
  CloseReason = kClosedPenalty;
  FEnv.Events.Limit(TLimitHit::Penalised);
  return TEffect::Closing();
}

TEffect TSession::HandleL(const TRequest& AFrame) {
  return AFrame.Len > 0 ? HandleUploadRequest(AFrame) : HandleOutboxRequest(AFrame);
}

TEffect TSession::Await(std::function<void()> AWork, std::function<TEffect()> ADone,
                        TDiskPool* APool) {
  TEffect e;
  e.Wait = std::make_unique<TAwait>(TAwait{std::move(AWork), std::move(ADone), 0, APool});
  return e;
}

TEffect TSession::AwaitDelay(int AMs, std::function<TEffect()> ADone) {
  TEffect e;
  e.Wait = std::make_unique<TAwait>(TAwait{[] {}, std::move(ADone), AMs});
  return e;
}

void TSession::RunPending() {
  // A runner that ends the job at once calls JobDone from inside Run; the
  // job that one asks for next is started by this loop, not by a deeper call.
  if (FRunning || FHandling || !Runner) return;
  FRunning = true;
  while (FPending && !FPending->Taken) {
    FPending->Taken = true;
    TJob job{std::move(FPending->Work), FPending->DelayMs, FPending->Pool};
    try {
      Runner->Run(std::move(job), [this] { JobDone(); });
    } catch (...) {
      FRunning = false;
      throw;
    }
  }
  FRunning = false;
}

void TSession::RunAside(TAwait AJob) {
  if (!Runner || FAside) return;
  FAside = true;
  TJob job{std::move(AJob.Work), 0, AJob.Pool, true};
  Runner->Run(std::move(job), [this, done = std::move(AJob.Done)] {
    FAside = false;
    Finished(done);
  });
}

void TSession::JobDone() {
  if (!FPending) return;
  auto job = std::move(FPending);
  Finished(std::move(job->Done));
}

void TSession::Finished(std::function<TEffect()> ADone) {
  const bool was = std::exchange(FHandling, true);
  try {
    Apply(ADone());
  } catch (...) {
    try {
      FEnv.Log->DebugAdd("Exception: in ServerExecute!");
    } catch (...) {
    }
  }
  ADone = nullptr;
  Touch();
  // Frames that arrived meanwhile go on now.
  std::string& rx = Client.RxBuffer;
  if (!rx.empty() && !FCloseRequested) rx.erase(0, HandleFrames(rx.data(), rx.size(), 0));
  FHandling = was;
  UpdateBusy();
  RunPending();
}

void TSession::Ended() { Client.Phase = TIdle{}; }

void TSession::Say(TEffect& AInto, char ACmd, int16_t ALen, const void* AData) {
  SayInto(AInto.Frames, ACmd, ALen, AData);
}

void TSession::SayInto(std::string& AOut, char ACmd, int16_t ALen, const void* AData) {
  int len = ALen < 0 ? 0 : ALen;
  AppendFrame(AOut, ACmd, AData, len);
  // Full data blocks of 512 bytes would flood the log; they go unlogged.
  if (!(ACmd == kDataBlock && len == 513) && Trace())
    FEnv.Log->DebugAdd(FSentPeer + Format("Sent '%s' plus %d byte(s)",
                                      LogSafe(std::string(1, ACmd)).c_str(), len));
}

void TSession::Apply(TEffect&& AEffect) {
  if (!AEffect.Frames.empty()) {
    if (FOut.empty())
      FOut.swap(AEffect.Frames);
    else
      FOut += AEffect.Frames;
  }
  // The reply goes straight into the output: it is what most frames answer.
  if (const std::string& reply = AEffect.Reply; !reply.empty())
    SayInto(FOut, reply[0], static_cast<int16_t>(reply.size() - 1), reply.data() + 1);
  if (AEffect.Close) FCloseRequested = true;
  if (AEffect.Wait) {
    FPending = std::move(AEffect.Wait);
    RunPending();
  }
}

}  // namespace moxf
