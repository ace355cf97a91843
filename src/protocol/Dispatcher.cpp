// The frame reader and dispatcher: runs on the connection's own thread, again
// and again while the connection is connected, and touches only its record.
#include "protocol/Frames.h"
#include "service/fMain.h"

namespace moxf {

namespace {

constexpr size_t kReadChunk = 32768;

bool IsLoginLetter(char ACmd) { return LoginVariantOf(ACmd).has_value(); }

// The payload as shown in the log; a login shows only what stands before its
// first '@', so no password reaches the log.
std::string ShownPayload(char ACmd, const std::string& APayload) {
  if (IsLoginLetter(ACmd)) return LogSafe(APayload.substr(0, APayload.find('@')));
  return LogSafe(APayload);
}

}  // namespace

void TMoxalFServer::ServerExecute(const std::shared_ptr<TConnContext>& AContext) {
  try {
    // Reading.
    if (!AContext->Connected()) return;
    auto client = static_cast<PClientInfo>(AContext->Data);
    if (!client) {
      AContext->Disconnect();  // the connect handler failed
      return;
    }
    TClientInfo& c = *client;
    // Debug lines are only formatted when they will be written: this runs
    // once per frame and once per idle wait.
    const bool debug = FLog->DebugEnabled();
    const std::string peer = debug ? PeerPrefix(c.PeerIP) : std::string();
    size_t k = 0;
    // A frame already complete in the buffer is handled at once; otherwise wait
    // briefly for input, so an idle connection costs a poll, not a spin.
    auto len = PeekLength(c.RxBuffer);
    bool complete = len && *len >= 0 && c.RxBuffer.size() >= static_cast<size_t>(*len) + 3;
    if (!complete) {
      std::string data, error;
      switch (AContext->ReadAvailable(data, FPollWaitMs, kReadChunk, error)) {
        case TReadResult::Ok:
          break;
        case TReadResult::ClosedGracefully:
          AContext->Drain();
          AContext->Disconnect();
          data.clear();
          break;
        case TReadResult::Disconnected:
          data.clear();
          break;
        case TReadResult::Failed:
          data.clear();
          FLog->Flush("Exception - ReadBytes: " + LogSafe(error));
          break;
      }
      k = data.size();
      if (k > 0) {
        c.LastActive.store(FNow());
        if (debug) FLog->DebugAdd(peer + Format("Got %zu bytes", k));
        c.RxBuffer += data;
      }
    }
    const size_t n = c.RxBuffer.size();

    // Cutting one frame.
    if (n < static_cast<size_t>(kFrameHeader)) return;
    char cmd = c.RxBuffer[0];
    int flen = *PeekLength(c.RxBuffer);
    if (flen < 0) {
      // Such a frame can never be consumed: the connection cannot go on.
      FLog->DebugAdd(PeerPrefix(c.PeerIP) + Format("Invalid length %d - closing", flen));
      c.RxBuffer.clear();
      AContext->Disconnect();
      return;
    }
    if (static_cast<size_t>(flen) + kFrameHeader > n) {
      if (k > 0 && debug)
        FLog->DebugAdd(peer + Format("Need %zu more bytes to complete message",
                                     static_cast<size_t>(flen) + kFrameHeader - n));
      return;
    }
    c.LastActive.store(FNow());
    const std::string shownCmd = debug ? LogSafe(std::string(1, cmd)) : std::string();
    if (debug)
      FLog->DebugAdd(peer + Format("Got Cmd - '%s' and Size - %d", shownCmd.c_str(), flen));
    std::string payload = c.RxBuffer.substr(kFrameHeader, static_cast<size_t>(flen));
    size_t rest = n - static_cast<size_t>(flen) - kFrameHeader;
    c.RxBuffer.erase(0, static_cast<size_t>(flen) + kFrameHeader);
    if (rest > 0 && debug) FLog->DebugAdd(peer + Format("Unused - %zu", rest));
    if (debug && cmd != kUploadBlock && cmd != kDataAck)
      FLog->DebugAdd(peer + Format("Read '%s' plus %d byte(s) - %s", shownCmd.c_str(), flen,
                                   ShownPayload(cmd, payload).c_str()));
    std::string reply;
    c.LastActive.store(FNow());
    bool timeVariant = false;
    const auto* data = reinterpret_cast<const uint8_t*>(payload.data());

    // The login variant applies to every login frame, accepted or not.
    if (auto variant = LoginVariantOf(cmd)) {
      c.BlockSize = variant->BlockSize;
      timeVariant = variant->TimeStamp;
      cmd = variant->UploadOnly ? 'O' : 'U';
    }

    // Gate: a connection that is not logged in gets the prompt for anything but a login.
    if (c.UserName.empty() && cmd != 'O' && cmd != 'U') {
      reply = std::string(1, kLoginPrompt);
      cmd = '\0';
    }

    switch (cmd) {
      case 'O':
      case 'U': {
        bool accepted = CheckLogin(data, flen, c);
        if (!accepted)
          reply = std::string(1, kLoginPrompt);
        else if (timeVariant)
          reply = TimeZoneStamp(c.PeerIP, c.UserName);
        else
          reply = std::string(1, kReady);
        c.UploadOnly = cmd == 'O';
        break;
      }
      case 'L':
        reply = flen > 0 ? HandleUploadRequest(c, data, flen) : HandleOutboxRequest(c, data, flen);
        break;
      case 'G':
        reply = HandleUploadBlock(c, data, flen);
        break;
      case 'Z':
        reply = HandleDataAck(c, data, flen);
        break;
      case 'C':
        reply = HandleFileConfirm(c, data, flen);
        break;
      case 'M':
      case 'X':
        break;
      default:
        FLog->DebugAdd(PeerPrefix(c.PeerIP) + "Unknown Cmd - " + LogSafe(std::string(1, cmd)));
    }

    // Reply.
    if (!reply.empty()) SendStr(*AContext, reply);
    c.LastActive.store(FNow());
  } catch (...) {
    try {
      FLog->DebugAdd("Exception: in ServerExecute!");
    } catch (...) {
    }
  }
}

}  // namespace moxf
