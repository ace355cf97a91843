// The session's frame reader, dispatcher and frames out. Every complete frame
// is handled in the pass that completed it, straight from the bytes that
// arrived; only an incomplete tail is kept in RxBuffer.
#include "protocol/Session.h"

#include <array>

#include "protocol/Frames.h"
#include "service/Paths.h"

namespace moxf {

namespace {

// A buffer that grew past this is given back once it is empty again.
constexpr size_t kKeepCapacity = 64 * 1024;

// The payload as shown in the log; a login shows only what stands before its
// first '@', so no password reaches the log.
std::string ShownPayload(char ACmd, const uint8_t* APayload, int ALen) {
  std::string text(reinterpret_cast<const char*>(APayload), static_cast<size_t>(ALen));
  if (LoginVariantOf(ACmd)) return LogSafe(text.substr(0, text.find('@')));
  return LogSafe(text);
}

}  // namespace

struct TSession::TDiskJob {
  std::function<void()> Work;
  std::function<std::string()> Done;
  bool Taken = false;
};

bool TSession::DiskWorkTaken() const { return FPending && FPending->Taken; }

TSession::TSession(const TSessionEnv& AEnv, const std::string& APeerIP, std::string& AOut)
    : FEnv(AEnv), FOut(AOut) {
  Client.PeerIP = CutText(APeerIP, kMaxPeerIP);
  Client.LastActive.store(FEnv.Now());
  FPeer = PeerPrefix(Client.PeerIP);
  FSentPeer = PeerPrefix(APeerIP);
}

TSession::~TSession() { DropEmptyUpload(); }

std::string TSession::PeerPrefix(const std::string& APeerIP) {
  return Format("%15s: ", APeerIP.c_str());
}

std::string TSession::HomeDir() const { return NormalizeDir(FEnv.UsersDir + Client.UserName); }

void TSession::Start() {
  FEnv.Log->DebugAdd(FPeer + "Connection");
  SendStr(std::string(1, kLoginPrompt));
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
    Client.LastActive.store(FEnv.Now());
    if (FEnv.Log->DebugEnabled()) FEnv.Log->DebugAdd(FPeer + Format("Got %zu bytes", ALen));
  }
  std::string& rx = Client.RxBuffer;
  if (FPending || FCloseRequested) {
    if (!FCloseRequested) rx.append(AData, ALen);
    return;
  }
  if (rx.empty()) {
    size_t used = HandleFrames(AData, ALen, ALen);
    if (used < ALen && !FCloseRequested) rx.assign(AData + used, ALen - used);
  } else {
    rx.append(AData, ALen);
    rx.erase(0, HandleFrames(rx.data(), rx.size(), ALen));
  }
  if (rx.empty() && rx.capacity() > kKeepCapacity) rx.shrink_to_fit();
}

size_t TSession::HandleFrames(const char* AData, size_t ALen, size_t AArrived) {
  TMessLog& log = *FEnv.Log;
  const bool debug = log.DebugEnabled();
  size_t off = 0;
  while (!FPending && !FCloseRequested) {
    TFrameView frame;
    int need = 0;
    TCutResult cut = PeekFrame(AData + off, ALen - off, frame, &need);
    if (cut == TCutResult::BadLength) {
      // Such a frame can never be consumed: the connection cannot go on.
      log.DebugAdd(FPeer + Format("Invalid length %d - closing", frame.Len));
      FCloseRequested = true;
      Client.RxBuffer.clear();
      return ALen;
    }
    if (cut == TCutResult::Incomplete) {
      if (need > 0 && AArrived > 0 && debug)
        log.DebugAdd(FPeer + Format("Need %d more bytes to complete message", need));
      break;
    }
    char cmd = frame.Cmd;
    off += static_cast<size_t>(frame.Len) + kFrameHeader;
    // Acknowledgements that arrived together release their blocks together:
    // one read of the file and one write for the lot.
    TFrameView next;
    FDeferBlocks = cmd == kDataAck &&
                   PeekFrame(AData + off, ALen - off, next) == TCutResult::Frame &&
                   next.Cmd == kDataAck;
    if (debug) {
      const std::string shownCmd = LogSafe(std::string(1, cmd));
      log.DebugAdd(FPeer + Format("Got Cmd - '%s' and Size - %d", shownCmd.c_str(), frame.Len));
      if (off < ALen) log.DebugAdd(FPeer + Format("Unused - %zu", ALen - off));
      if (cmd != kUploadBlock && cmd != kDataAck)
        log.DebugAdd(FPeer + Format("Read '%s' plus %d byte(s) - %s", shownCmd.c_str(), frame.Len,
                                    ShownPayload(cmd, frame.Payload, frame.Len).c_str()));
    }
    try {
      std::string reply;
      FTimeVariant = false;
      // The login variant applies to every login frame, accepted or not.
      if (auto variant = LoginVariantOf(cmd)) {
        Client.BlockSize = variant->BlockSize;
        FTimeVariant = variant->TimeStamp;
        cmd = variant->UploadOnly ? 'O' : 'U';
      }
      // Gate: a connection that is not logged in gets the prompt for anything but a login.
      if (Client.UserName.empty() && cmd != 'O' && cmd != 'U') {
        reply = std::string(1, kLoginPrompt);
        cmd = '\0';
      }
      FCmd = cmd;
      if (THandler handler = DispatchTable()[static_cast<uint8_t>(cmd)])
        reply = (this->*handler)(frame.Payload, frame.Len);
      else
        log.DebugAdd(FPeer + "Unknown Cmd - " + LogSafe(std::string(1, cmd)));
      if (!reply.empty()) SendStr(reply);
    } catch (...) {
      try {
        log.DebugAdd("Exception: in ServerExecute!");
      } catch (...) {
      }
    }
    Client.LastActive.store(FEnv.Now());
  }
  return off;
}

std::string TSession::HandleLogin(const uint8_t* APayload, int ALen) {
  const bool uploadOnly = FCmd == 'O';
  std::string reply;
  if (!CheckLogin(APayload, ALen))
    reply = std::string(1, kLoginPrompt);
  else if (FTimeVariant)
    reply = TimeZoneStamp(Client.PeerIP, Client.UserName);
  else
    reply = std::string(1, kReady);
  Client.UploadOnly = uploadOnly;
  return reply;
}

std::string TSession::HandleL(const uint8_t* APayload, int ALen) {
  return ALen > 0 ? HandleUploadRequest(APayload, ALen) : HandleOutboxRequest(APayload, ALen);
}

void TSession::Await(std::function<void()> AWork, std::function<std::string()> ADone) {
  FPending = std::make_unique<TDiskJob>(TDiskJob{std::move(AWork), std::move(ADone)});
}

std::function<void()> TSession::TakeDiskWork() {
  if (!FPending || FPending->Taken) return [] {};
  FPending->Taken = true;
  return std::move(FPending->Work);
}

void TSession::DiskWorkDone() {
  if (!FPending) return;
  auto job = std::move(FPending);
  try {
    std::string reply = job->Done();
    if (!reply.empty()) SendStr(reply);
  } catch (...) {
    try {
      FEnv.Log->DebugAdd("Exception: in ServerExecute!");
    } catch (...) {
    }
  }
  Client.LastActive.store(FEnv.Now());
  // Frames that arrived meanwhile go on now.
  std::string& rx = Client.RxBuffer;
  if (!rx.empty() && !FCloseRequested) rx.erase(0, HandleFrames(rx.data(), rx.size(), 0));
}

void TSession::Ended() { Client.Transfer = std::monostate{}; }

void TSession::SendMsg(char ACmd, int16_t ALen, const void* AData) {
  int len = ALen < 0 ? 0 : ALen;
  AppendFrame(FOut, ACmd, AData, len);
  // Full data blocks of 512 bytes would flood the log; they go unlogged.
  if (FEnv.Log->DebugEnabled() && !(ACmd == kDataBlock && len == 513))
    FEnv.Log->DebugAdd(FSentPeer + Format("Sent '%s' plus %d byte(s)",
                                      LogSafe(std::string(1, ACmd)).c_str(), len));
}

void TSession::SendStr(const std::string& AText) {
  if (AText.empty()) return;
  SendMsg(AText[0], static_cast<int16_t>(AText.size() - 1), AText.data() + 1);
}

}  // namespace moxf
