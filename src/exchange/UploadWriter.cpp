// The upload writer; see UploadWriter.h.
#include "exchange/UploadWriter.h"

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/DiskPool.h"

namespace moxf {

namespace {

// Stored names stay well inside the file system's 255 bytes, leaving room for
// a collision number, ".rcv" and the letters added at completion.
constexpr size_t kMaxStoredBase = 200;
constexpr size_t kMaxKeptExtension = 16;
// A large upload starts writing back every few MiB, so its final flush is short.
constexpr int64_t kWriteBackBytes = 2 << 20;
// With a disk pool, at most this many pieces wait for the disk before the
// connection waits too.
constexpr size_t kMaxQueued = 8;
constexpr size_t kMaxBlock = 8192;  // the largest block size a login can choose

// The client's name without directories: everything up to its last '\', '/'
// or ':' goes, and control bytes (a line break, an escape) become '_', so a
// stored name never breaks a listing or a script that reads it.
std::string LastComponent(const std::string& AName) {
  size_t p = AName.find_last_of("\\/:");
  std::string name = p == std::string::npos ? AName : AName.substr(p + 1);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '_';
  return name;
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

bool SequenceMatches(const TUpload& AUpload, uint8_t ASeq) {
  return ASeq == static_cast<uint8_t>(AUpload.BlockNo & 0xFF);
}

}  // namespace

TUploadWriter::TUploadWriter(TFileSystem* AFs, TMessLog* ALog, TUploadStore* AStore,
                             TDiskPool* APool, size_t APieceBytes, std::string APeer)
    : FFs(AFs),
      FLog(ALog),
      FStore(AStore),
      FPool(APool),
      FPieceBytes(APieceBytes),
      FPeer(std::move(APeer)) {}

void TUploadWriter::Open(TUpload& AUpload, const std::string& AAccount, int32_t ABlockSize) {
  const std::string& recv = FStore->RecvDir();
  int v = FStore->NextFileSequence();
  std::string prefix = Format("%.2X_%s_", static_cast<unsigned>(v), AAccount.c_str());
  std::string name = prefix + FitName(prefix, LastComponent(AUpload.FileName));
  // A name whose stored file exists gets a number, n counting from 1; so does
  // one whose ".rcv" another upload is still writing (another instance that
  // handed out the same sequence number).
  std::string base, ext;
  SplitExt(name, base, ext);
  std::string candidate = name;
  TTempFile temp;
  for (int n = 1;; ++n) {
    if (!FFs->Exists(recv + candidate)) {
      AUpload.FilePath = CutText(candidate, kMaxFileText);
      temp = FStore->CreateTemp(AUpload);
      if (temp.Outcome != TTempFile::NameBusy) break;
    }
    candidate = Format("%s_%d%s", base.c_str(), n, ext.c_str());
  }
  const std::string tempPath = FStore->TempPath(AUpload);
  AUpload.File = TFileHandle(*FFs, temp.Fd);
  // With a disk pool the blocks are written there.
  if (FPool && AUpload.File.IsOpen()) {
    AUpload.Staged = true;
    AUpload.Stage.reserve(static_cast<size_t>(ABlockSize) * 2);
  }
  AUpload.BlockNo = 0;
  AUpload.ByteCount = 0;
  if (!AUpload.File.IsOpen()) {
    AUpload.Failed = true;
    // The transfer log tells why, not only that the blocks went nowhere.
    AUpload.WriteError = "cannot be created - " + ErrorText(temp.Error);
    AUpload.NoDescriptor = temp.Error == EMFILE || temp.Error == ENFILE;
    FLog->DebugAdd(FPeer + Format("Cannot create '%s' - %s", LogSafe(tempPath).c_str(),
                                  ErrorText(temp.Error).c_str()));
    return;
  }
  if (FLog->DebugEnabled())
    FLog->DebugAdd(FPeer + Format("StartRecFile '%s' - '%s'", LogSafe(AUpload.FilePath).c_str(),
                                  LogSafe(tempPath).c_str()));
}

TBlockStep TUploadWriter::Take(TUpload& AUpload, uint8_t ASeq, const uint8_t* AData, int ACount,
                               int32_t ABlockSize) {
  if (AUpload.Staged) return Stage(AUpload, ASeq, AData, ACount, ABlockSize);
  if (AUpload.Ended || !SequenceMatches(AUpload, ASeq)) return TBlockStep::Refused;
  // No file to write to (it failed): the upload fails rather than reporting
  // bytes that never reached the disk.
  if (!AUpload.File.IsOpen()) return TBlockStep::Refused;
  if (!WriteNow(AUpload, AData, ACount)) return TBlockStep::Failed;
  AUpload.BlockNo += 1;
  AUpload.ByteCount += ACount;
  return ACount >= ABlockSize ? TBlockStep::Acknowledged : TBlockStep::Complete;
}

bool TUploadWriter::WriteNow(TUpload& AUpload, const uint8_t* AData, int ACount) {
  const TFsStatus written = ACount > 0 ? FFs->WriteAll(AUpload.File.Fd(), AData,
                                                       static_cast<size_t>(ACount))
                                       : TFsStatus{};
  if (!written) {
    const int err = written.Error;
    FLog->DebugAdd(FPeer + Format("Cannot write '%s' - %s",
                                  LogSafe(FStore->TempPath(AUpload)).c_str(),
                                  ErrorText(err).c_str()));
    // What reached the file is kept; the upload goes no further.
    AUpload.WriteError = "cannot be written - " + ErrorText(err);
    return false;
  }
  AUpload.Written += ACount;
  AUpload.Unflushed += ACount;
  if (AUpload.Unflushed >= kWriteBackBytes) {
    FFs->StartWriteBack(AUpload.File.Fd(), AUpload.Written - AUpload.Unflushed, AUpload.Unflushed);
    AUpload.Unflushed = 0;
  }
  return true;
}

TBlockStep TUploadWriter::Stage(TUpload& AUpload, uint8_t ASeq, const uint8_t* AData, int ACount,
                                int32_t ABlockSize) {
  // The file failed, or a wrong sequence byte.
  if (AUpload.Ended || !SequenceMatches(AUpload, ASeq) || !AUpload.File.IsOpen())
    return TBlockStep::Refused;
  // The block is kept and acknowledged at once; the pool writes it in order.
  // A failed write fails the upload at its next piece or at its end, and
  // nothing is confirmed before the whole file is on disk.
  AUpload.Stage.append(reinterpret_cast<const char*>(AData), static_cast<size_t>(ACount));
  AUpload.BlockNo += 1;
  AUpload.ByteCount += ACount;
  // The last piece is written by the job that stores the file.
  if (ACount < ABlockSize) return TBlockStep::Complete;
  if (AUpload.Stage.size() < FPieceBytes) return TBlockStep::Acknowledged;
  if (!SubmitStage(AUpload)) return TBlockStep::Failed;
  // A disk slower than the network: this connection waits, not the memory.
  if (const auto behind = AUpload.Behind) {
    std::lock_guard<std::mutex> g(behind->Lock);
    if (behind->Queue.size() >= kMaxQueued) return TBlockStep::AcknowledgedAfterWait;
  }
  return TBlockStep::Acknowledged;
}

std::function<void()> TUploadWriter::WaitForDisk(const TUpload& AUpload) {
  return [behind = AUpload.Behind] {
    if (!behind) return;
    std::unique_lock<std::mutex> g(behind->Lock);
    behind->Changed.wait(g, [&] { return behind->Queue.size() < kMaxQueued / 2 || !behind->Busy; });
  };
}

bool TUploadWriter::EndBlocks(const TUpload& AUpload) {
  return AUpload.File.IsOpen() || AUpload.Behind;
}

bool TUploadWriter::SubmitStage(TUpload& AUpload) {
  if (!AUpload.Behind) {
    // The first piece: from now on the pool writes, through a descriptor of its own.
    int fd = FFs->Duplicate(AUpload.File.Fd());
    if (fd < 0) {
      // No descriptor to spare: this piece is written here, in its turn.
      std::string piece = std::move(AUpload.Stage);
      AUpload.Stage.clear();
      return WriteNow(AUpload, reinterpret_cast<const uint8_t*>(piece.data()),
                      static_cast<int>(piece.size()));
    }
    AUpload.Behind = std::make_shared<TWriteBehind>();
    AUpload.Behind->File = TFileHandle(*FFs, fd);
  }
  std::shared_ptr<TWriteBehind> behind = AUpload.Behind;
  bool start = false;
  std::string next;
  {
    std::lock_guard<std::mutex> g(behind->Lock);
    // The pool logged the failure; what reached the file is kept.
    if (behind->Failed) return false;
    if (!AUpload.Stage.empty()) behind->Queue.push_back(std::move(AUpload.Stage));
    if (!behind->Busy && !behind->Queue.empty()) start = behind->Busy = true;
    if (!behind->Spare.empty()) {
      next = std::move(behind->Spare.back());
      behind->Spare.pop_back();
    }
  }
  // A piece is filled without growing: no copying, no fresh pages per block.
  if (next.capacity() < FPieceBytes + kMaxBlock) next.reserve(FPieceBytes + kMaxBlock);
  AUpload.Stage = std::move(next);
  AUpload.Stage.clear();
  if (!start) return true;
  TFileSystem* fs = FFs;
  TMessLog* log = FLog;
  std::string what = FPeer + "Cannot write '" + LogSafe(FStore->TempPath(AUpload)) + "' - ";
  // One job writes every piece queued until the queue is empty.
  FPool->Post([behind, fs, log, what] {
    for (;;) {
      std::string piece;
      {
        std::lock_guard<std::mutex> g(behind->Lock);
        if (behind->Queue.empty() || behind->Failed) {
          behind->Queue.clear();
          behind->Busy = false;
          behind->Changed.notify_all();
          return;
        }
        piece = std::move(behind->Queue.front());
        behind->Queue.pop_front();
      }
      const int fd = behind->File.Fd();
      if (const TFsStatus written = fs->WriteAll(fd, piece.data(), piece.size()); !written) {
        const int err = written.Error;
        log->DebugAdd(what + ErrorText(err));
        std::lock_guard<std::mutex> g(behind->Lock);
        behind->Failed = true;
        behind->Error = err;
        continue;
      }
      {
        std::lock_guard<std::mutex> g(behind->Lock);
        behind->Written += static_cast<int64_t>(piece.size());
      }
      // Write back as it goes, so the final flush finds little: start the
      // new range, wait for the one before it.
      if (behind->Written - behind->Flushed >= kWriteBackBytes) {
        const int64_t from = behind->Flushed;
        fs->StartWriteBack(fd, from, behind->Written - from);
        if (behind->Waited < from) fs->FlushRange(fd, behind->Waited, from - behind->Waited);
        behind->Waited = from;
        behind->Flushed = behind->Written;
      }
      std::lock_guard<std::mutex> g(behind->Lock);
      if (behind->Spare.size() < 2) behind->Spare.push_back(std::move(piece));
      behind->Changed.notify_all();
    }
  });
  return true;
}

TStoreResult TUploadWriter::Finish(TUpload& AUpload) const {
  // Every piece is written first, then the last; a failed one fails the
  // upload, which keeps what reached its file.
  if (AUpload.Staged && !FStore->WriteStaged(AUpload, FPeer)) {
    FStore->Keep(AUpload, FPeer);
    return TStoreResult::Failed;
  }
  return FStore->CompleteUpload(AUpload, FPeer);
}

void TUploadWriter::Cut(TUpload& AUpload) const {
  if (FStore) FStore->Keep(AUpload, FPeer);
}

}  // namespace moxf
