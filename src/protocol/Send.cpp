// Frames out: every frame leaves the server here, on its connection's thread.
#include "service/fMain.h"
#include "protocol/Frames.h"

namespace moxf {

void TMoxalFServer::SendMsg(TConnContext& AContext, char ACmd, int16_t ALen, const void* AData) {
  int len = ALen < 0 ? 0 : ALen;
  std::string frame = EncodeFrame(ACmd, AData, len);
  std::string peer = AContext.PeerIP();
  std::string cmd = LogSafe(std::string(1, ACmd));
  try {
    std::string error;
    if (!AContext.Write(frame.data(), frame.size(), error)) throw std::runtime_error(error);
    // Full data blocks of 512 bytes would flood the log; they go unlogged.
    if (!(ACmd == kDataBlock && len == 513))
      FLog->DebugAdd(Format("%15s: Sent '%s' plus %d byte(s)", peer.c_str(), cmd.c_str(), len));
  } catch (...) {
    try {
      FLog->DebugAdd(Format("%15s: Exception writing - '%s'", peer.c_str(), cmd.c_str()));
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
