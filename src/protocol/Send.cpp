// Frames out: every frame leaves the server here, on its connection's thread.
#include "protocol/Frames.h"
#include "service/fMain.h"

namespace moxf {

void TMoxalFServer::SendMsg(TConnContext& AContext, char ACmd, int16_t ALen, const void* AData) {
  int len = ALen < 0 ? 0 : ALen;
  std::string frame = EncodeFrame(ACmd, AData, len);
  // Log texts are made only when debug lines are written: this runs once per frame.
  const bool debug = FLog->DebugEnabled();
  auto shownCmd = [ACmd] { return LogSafe(std::string(1, ACmd)); };
  try {
    std::string error;
    if (!AContext.Write(frame.data(), frame.size(), error)) throw std::runtime_error(error);
    // Full data blocks of 512 bytes would flood the log; they go unlogged.
    if (debug && !(ACmd == kDataBlock && len == 513))
      FLog->DebugAdd(Format("%15s: Sent '%s' plus %d byte(s)", AContext.PeerIP().c_str(),
                            shownCmd().c_str(), len));
  } catch (...) {
    try {
      if (debug)
        FLog->DebugAdd(Format("%15s: Exception writing - '%s'", AContext.PeerIP().c_str(),
                              shownCmd().c_str()));
    } catch (...) {
      // the log itself failed; the send failure goes no further
    }
  }
}

void TMoxalFServer::SendStr(TConnContext& AContext, const std::string& AText) {
  if (AText.empty()) return;
  SendMsg(AContext, AText[0], static_cast<int16_t>(AText.size() - 1), AText.data() + 1);
}

std::string TMoxalFServer::PeerPrefix(const std::string& APeerIP) {
  return Format("%15s: ", APeerIP.c_str());
}

}  // namespace moxf
