// Receiving files: each upload is written to a ".rcv" file in the receive
// directory; once its short last block has arrived, the store flushes it and
// gives it its stored name on the disk pool, and only then does the client
// hear that it is done. Runs on the connection's own loop.
#include <memory>

#include "exchange/UploadStore.h"
#include "protocol/Frames.h"
#include "protocol/Session.h"

namespace moxf {

namespace {

// Stored names stay well inside the file system's 255 bytes, leaving room for
// a collision number, ".rcv" and the letters added at completion.
constexpr size_t kMaxStoredBase = 200;
constexpr size_t kMaxKeptExtension = 16;
constexpr char kRcv[] = ".rcv";
// A large upload starts writing back every few MiB, so its final flush is short.
constexpr int64_t kWriteBackBytes = 4 << 20;

// The client's name without directories: everything up to its last '\', '/' or ':' goes.
std::string LastComponent(const std::string& AName) {
  size_t p = AName.find_last_of("\\/:");
  return p == std::string::npos ? AName : AName.substr(p + 1);
}

// Shortens the client-name part so that APrefix + name fits, keeping a short extension.
std::string FitName(const std::string& APrefix, const std::string& AName) {
  if (APrefix.size() + AName.size() <= kMaxStoredBase) return AName;
  size_t budget = kMaxStoredBase - APrefix.size();
  size_t dot = AName.rfind('.');
  std::string ext = dot == std::string::npos ? "" : AName.substr(dot);
  if (ext.size() > kMaxKeptExtension) ext.clear();
  return AName.substr(0, budget - ext.size()) + ext;
}

void SplitExt(const std::string& AName, std::string& ABase, std::string& AExt) {
  size_t dot = AName.rfind('.');
  ABase = dot == std::string::npos ? AName : AName.substr(0, dot);
  AExt = dot == std::string::npos ? "" : AName.substr(dot);
}

}  // namespace

std::string TSession::HandleUploadRequest(const uint8_t* APayload, int ALen) {
  std::string payload(reinterpret_cast<const char*>(APayload), static_cast<size_t>(ALen));
  // A request of fewer than 4 bytes has no whole size field: the bytes present
  // count, and the name is empty.
  int32_t size = GetInt32(payload, 0);
  // A delivery or an upload of this connection still under way ends here.
  TUpload& upload = Client.Transfer.emplace<TUpload>();
  upload.FileName = ALen > 4 ? CutText(payload.substr(4), kMaxFileText) : "";
  std::string reply = std::string(1, kUploadGo) + upload.FileName;
  FEnv.Log->DebugAdd(FPeer + Format("Request '%s' - size %d", LogSafe(upload.FileName).c_str(),
                                    size));
  StartRecFile(upload);
  return reply;
}

std::string TSession::HandleUploadBlock(const uint8_t* APayload, int ALen) {
  if (ALen < 1) return {};  // no sequence byte: dropped without reply
  TUpload* upload = Client.Upload();
  if (!upload) return std::string(1, kTransferEnd);  // no upload under way
  const int count = ALen - 1;
  if (FDeferWrites && count >= Client.BlockSize && upload->File.IsOpen() &&
      APayload[0] == static_cast<uint8_t>(upload->BlockNo & 0xFF)) {
    // A full block: acknowledged now, written once the reply has left. A
    // failing write fails the upload at its next block; nothing is
    // confirmed before the whole file is on disk.
    FDeferred.push_back({APayload + 1, count});
    upload->BlockNo += 1;
    upload->ByteCount += count;
    return std::string(1, kBlockAck) + static_cast<char>(upload->BlockNo & 0xFF);
  }
  WriteDeferredBlocks();
  int r = WriteRecBlock(*upload, APayload[0], APayload + 1, count);
  if (r == 0) return std::string(1, kBlockAck) + static_cast<char>(upload->BlockNo & 0xFF);
  if (r != 1) return std::string(1, kTransferEnd);  // wrong sequence byte, or the file failed
  // Complete: stored on the disk pool; the client hears of it afterwards.
  auto done = std::make_shared<TUpload>(std::move(*upload));
  Ended();
  auto result = std::make_shared<int>(-2);
  TUploadStore* store = FEnv.Store;
  std::string peer = FPeer;
  Await([store, done, result, peer] { *result = store->CompleteUpload(*done, peer); },
        [this, done, result] {
          if (*result != 1) return std::string(1, kTransferEnd);
          std::string bytes;
          PutInt32(bytes, static_cast<int32_t>(done->ByteCount));
          SendMsg(kUploadDone, 4, bytes.data());
          FEnv.Log->DebugAdd(FPeer + Format("Confirm '%s' - size %lld",
                                            LogSafe(done->FileName).c_str(),
                                            static_cast<long long>(done->ByteCount)));
          return std::string(1, kReady);
        });
  return {};
}

void TSession::StartRecFile(TUpload& AUpload) {
  TFileSystem& fs = *FEnv.Fs;
  const std::string& recv = FEnv.Store->RecvDir();
  int v = FEnv.Store->NextFileSequence();
  std::string prefix = Format("%.2X_%s_", static_cast<unsigned>(v), Client.UserName.c_str());
  std::string name = prefix + FitName(prefix, LastComponent(AUpload.FileName));
  if (fs.Exists(recv + name)) {
    std::string base, ext;
    SplitExt(name, base, ext);
    for (int n = 1;; ++n) {
      std::string candidate = Format("%s_%d%s", base.c_str(), n, ext.c_str());
      if (!fs.Exists(recv + candidate)) {
        name = candidate;
        break;
      }
    }
  }
  AUpload.FilePath = CutText(name, kMaxFileText);
  std::string temp = recv + AUpload.FilePath + kRcv;
  if (fs.Exists(temp)) fs.DeleteFile(temp);  // left from an upload that never finished
  AUpload.File = TFileHandle(fs, fs.CreateNew(temp));
  AUpload.BlockNo = 0;
  AUpload.ByteCount = 0;
  if (!AUpload.File.IsOpen()) {
    AUpload.Failed = true;
    FEnv.Log->DebugAdd(FPeer + Format("Cannot create '%s' - %s", LogSafe(temp).c_str(),
                                      LastErrorText().c_str()));
    return;
  }
  FEnv.Log->DebugAdd(FPeer + Format("StartRecFile '%s' - '%s'", LogSafe(AUpload.FilePath).c_str(),
                                    LogSafe(temp).c_str()));
}

int TSession::WriteRecBlock(TUpload& AUpload, uint8_t ASeq, const uint8_t* AData, int ACount) {
  if (ASeq != static_cast<uint8_t>(AUpload.BlockNo & 0xFF)) return -1;
  // No file to write to (it failed): the upload fails rather than reporting
  // bytes that never reached the disk.
  if (!AUpload.File.IsOpen()) return -2;
  if (!WriteBlockData(AUpload, AData, ACount)) return -2;
  AUpload.BlockNo += 1;
  AUpload.ByteCount += ACount;
  return ACount >= Client.BlockSize ? 0 : 1;
}

bool TSession::WriteBlockData(TUpload& AUpload, const uint8_t* AData, int ACount) {
  if (!AUpload.File.IsOpen()) return false;
  TFileSystem& fs = *FEnv.Fs;
  if (ACount > 0 && !fs.WriteAll(AUpload.File.Fd(), AData, static_cast<size_t>(ACount))) {
    std::string temp = FEnv.Store->RecvDir() + AUpload.FilePath + kRcv;
    FEnv.Log->DebugAdd(FPeer + Format("Cannot write '%s' - %s", LogSafe(temp).c_str(),
                                      LastErrorText().c_str()));
    AUpload.File.Close();
    fs.DeleteFile(temp);  // it can never be completed
    AUpload.Failed = true;
    return false;
  }
  AUpload.Written += ACount;
  AUpload.Unflushed += ACount;
  if (AUpload.Unflushed >= kWriteBackBytes) {
    fs.StartWriteBack(AUpload.File.Fd(), AUpload.Written - AUpload.Unflushed, AUpload.Unflushed);
    AUpload.Unflushed = 0;
  }
  return true;
}

void TSession::WriteDeferredBlocks() {
  if (FDeferred.empty()) return;
  // Every deferred block belongs to the upload under way: any other frame
  // writes them out before it is handled.
  if (TUpload* upload = Client.Upload()) {
    for (const TSpan& span : FDeferred)
      if (!WriteBlockData(*upload, span.Data, span.Len)) break;
  }
  FDeferred.clear();
}

}  // namespace moxf
