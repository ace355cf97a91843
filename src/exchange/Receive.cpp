// Receiving files: each upload is written to a ".rcv" file in the receive
// directory and, once its short last block has arrived, flushed to disk and
// renamed to its stored name before the client hears that it is done.
// Runs on the connection's own thread; the sequence counter is shared.
#include <cerrno>

#include "platform/ProfileFile.h"
#include "protocol/Frames.h"
#include "service/fMain.h"

namespace moxf {

namespace {

// Stored names stay well inside the file system's 255 bytes, leaving room for
// a collision number, ".rcv" and the letters added at completion.
constexpr size_t kMaxStoredBase = 200;
constexpr size_t kMaxKeptExtension = 16;
constexpr char kRcv[] = ".rcv";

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

// Splits a file name at its last '.': base and extension (dot included).
void SplitExt(const std::string& AName, std::string& ABase, std::string& AExt) {
  size_t dot = AName.rfind('.');
  ABase = dot == std::string::npos ? AName : AName.substr(0, dot);
  AExt = dot == std::string::npos ? "" : AName.substr(dot);
}

}  // namespace

std::string TMoxalFServer::HandleUploadRequest(TClientInfo& AClient, const uint8_t* APayload,
                                               int ALen) {
  std::string payload(reinterpret_cast<const char*>(APayload), static_cast<size_t>(ALen));
  // A request of fewer than 4 bytes has no whole size field: the bytes present
  // count, and the name is empty.
  int32_t size = GetInt32(payload, 0);
  AClient.FileName = ALen > 4 ? CutText(payload.substr(4), kMaxFileText) : "";
  std::string reply = std::string(1, kUploadGo) + AClient.FileName;
  FLog->DebugAdd(PeerPrefix(AClient.PeerIP) +
                 Format("Request '%s' - size %d", LogSafe(AClient.FileName).c_str(), size));
  StartRecFile(AClient);
  return reply;
}

std::string TMoxalFServer::HandleUploadBlock(TClientInfo& AClient, const uint8_t* APayload,
                                             int ALen) {
  if (ALen < 1) return {};  // no sequence byte: dropped without reply
  int r = WriteRecBlock(AClient, APayload[0], APayload + 1, ALen - 1);
  if (r == 0) return std::string(1, kBlockAck) + static_cast<char>(AClient.BlockNo & 0xFF);
  if (r == 1) {
    std::string count;
    PutInt32(count, AClient.ByteCount);
    SendMsg(*AClient.Context, kUploadDone, 4, count.data());
    FLog->DebugAdd(PeerPrefix(AClient.PeerIP) + Format("Confirm '%s' - size %d",
                                                       LogSafe(AClient.FileName).c_str(),
                                                       AClient.ByteCount));
    return std::string(1, kReady);
  }
  return std::string(1, kTransferEnd);  // wrong sequence byte, or the file failed
}

int TMoxalFServer::NextFileSequence() {
  // One upload at a time takes a number, in this process (the mutex) and
  // against another process on the same settings (the lock on the directory).
  std::lock_guard<std::mutex> g(FSequenceLock);
  int lock = FFs->LockExclusive(FAppDir);
  TProfileFile ini(FAppDir + "FServer.ini", *FFs);
  int32_t v = ini.ReadInteger("Setup", "FileSequence", 1);
  int64_t next = static_cast<int64_t>(v) + 1;
  if (!ini.WriteInteger("Setup", "FileSequence", next <= 255 ? static_cast<int32_t>(next) : 0))
    FLog->DebugAdd("FileSequence not saved - " + LastErrorText());
  if (lock >= 0) FFs->Close(lock);
  return v;
}

void TMoxalFServer::StartRecFile(TClientInfo& AClient) {
  CloseTransferFile(AClient);  // a transfer of this connection still open ends here
  AClient.UploadFailed = false;
  int v = NextFileSequence();
  std::string prefix = Format("%.2X_%s_", static_cast<unsigned>(v), AClient.UserName.c_str());
  std::string name = prefix + FitName(prefix, LastComponent(AClient.FileName));
  if (FFs->Exists(FRecvDir + name)) {
    std::string base, ext;
    SplitExt(name, base, ext);
    for (int n = 1;; ++n) {
      std::string candidate = Format("%s_%d%s", base.c_str(), n, ext.c_str());
      if (!FFs->Exists(FRecvDir + candidate)) {
        name = candidate;
        break;
      }
    }
  }
  AClient.FilePath = CutText(name, kMaxFileText);
  std::string temp = FRecvDir + AClient.FilePath + kRcv;
  if (FFs->Exists(temp)) FFs->DeleteFile(temp);  // left from an upload that never finished
  AClient.FileHandle = FFs->CreateNew(temp);
  AClient.BlockNo = 0;
  AClient.ByteCount = 0;
  if (AClient.FileHandle < 0) {
    AClient.UploadFailed = true;
    FLog->DebugAdd(PeerPrefix(AClient.PeerIP) + Format("Cannot create '%s' - %s",
                                                       LogSafe(temp).c_str(),
                                                       LastErrorText().c_str()));
    return;
  }
  FLog->DebugAdd(PeerPrefix(AClient.PeerIP) + Format("StartRecFile '%s' - '%s'",
                                                     LogSafe(AClient.FilePath).c_str(),
                                                     LogSafe(temp).c_str()));
}

int TMoxalFServer::WriteRecBlock(TClientInfo& AClient, uint8_t ASeq, const uint8_t* AData,
                                 int ACount) {
  if (ASeq != static_cast<uint8_t>(AClient.BlockNo & 0xFF)) return -1;
  // No file to write to (none requested, or it failed): the upload fails
  // rather than reporting bytes that never reached the disk.
  if (AClient.FileHandle < 0) return -2;
  std::string temp = FRecvDir + AClient.FilePath + kRcv;
  auto fail = [&](const char* AWhat) {
    FLog->DebugAdd(PeerPrefix(AClient.PeerIP) + Format("%s '%s' - %s", AWhat,
                                                       LogSafe(temp).c_str(),
                                                       LastErrorText().c_str()));
    CloseTransferFile(AClient);
    FFs->DeleteFile(temp);  // it can never be completed
    AClient.UploadFailed = true;
    return -2;
  };
  if (ACount > 0 && !FFs->WriteAll(AClient.FileHandle, AData, static_cast<size_t>(ACount)))
    return fail("Cannot write");
  AClient.BlockNo += 1;
  AClient.ByteCount += ACount;
  if (ACount >= AClient.BlockSize) return 0;
  // The file is complete: its data reaches the disk before it gets its name.
  if (!FFs->SyncFile(AClient.FileHandle)) return fail("Cannot flush");
  CloseTransferFile(AClient);
  std::string final;
  if (RenameNoClash(temp, FRecvDir + AClient.FilePath, &final)) return 1;
  FLog->DebugAdd(PeerPrefix(AClient.PeerIP) + Format("Cannot rename '%s' - %s",
                                                     LogSafe(temp).c_str(),
                                                     LastErrorText().c_str()));
  // Not renamed: the data is complete and on disk under its temporary name.
  if (final.empty()) return 1;
  // Renamed, but the name may not survive a crash: the client is told the
  // upload failed, so the file goes too rather than being stored twice.
  FFs->DeleteFile(final);
  AClient.UploadFailed = true;
  return -2;
}

bool TMoxalFServer::RenameNoClash(const std::string& ASource, const std::string& ATarget,
                                  std::string* AFinal) {
  if (AFinal) AFinal->clear();
  std::string dir = DirOf(ATarget);
  std::string name = ATarget.substr(dir.size());
  // A taken name gets letters before its extension, accumulating: aA, aAB, aABC...
  for (char letter = 'A';; ++letter) {
    if (!FFs->Exists(dir + name)) {
      if (FFs->RenameNoReplace(ASource, dir + name)) {
        if (AFinal) *AFinal = dir + name;
        return FFs->SyncDir(dir);
      }
      if (errno != EEXIST) return false;  // taken meanwhile: try the next letter
    }
    if (letter > 'Z') {
      errno = EEXIST;
      return false;
    }
    std::string base, ext;
    SplitExt(name, base, ext);
    name = base + letter + ext;
  }
}

}  // namespace moxf
