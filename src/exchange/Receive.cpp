// Receiving files: each upload is written to a ".rcv" file in the receive
// directory; once its short last block has arrived, the store flushes it and
// gives it its stored name on the disk pool, and only then does the client
// hear that it is done. Runs on the connection's own loop.
#include <cerrno>
#include <memory>

#include "exchange/UploadHook.h"
#include "exchange/UploadStore.h"
#include "platform/DiskPool.h"
#include "protocol/Frames.h"
#include "protocol/Session.h"
#include "service/Metrics.h"

namespace moxf {

namespace {

// Stored names stay well inside the file system's 255 bytes, leaving room for
// a collision number, ".rcv" and the letters added at completion.
constexpr size_t kMaxStoredBase = 200;
constexpr size_t kMaxKeptExtension = 16;
// A large upload starts writing back every few MiB, so its final flush is short.
constexpr int64_t kWriteBackBytes = 2 << 20;
// With a disk pool, blocks go to the pool in pieces of TSessionEnv's
// UploadPieceBytes, and at most this many pieces wait for the disk before
// the connection waits too.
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

}  // namespace

std::string TSession::HandleUploadRequest(const uint8_t* APayload, int ALen) {
  std::string payload(reinterpret_cast<const char*>(APayload), static_cast<size_t>(ALen));
  // A request of fewer than 4 bytes has no whole size field: the bytes present
  // count, and the name is empty.
  int32_t size = GetInt32(payload, 0);
  // A delivery or an upload of this connection still under way ends here.
  EndTransfer("ended by a new request");
  TUpload& upload = Client.Transfer.emplace<TUpload>();
  upload.Started = std::chrono::steady_clock::now();
  upload.FileName = ALen > 4 ? CutText(payload.substr(4), kMaxFileText) : "";
  std::string reply = std::string(1, kUploadGo) + upload.FileName;
  if (FEnv.Log->DebugEnabled())
    FEnv.Log->DebugAdd(FPeer +
                       Format("Request '%s' - size %d", LogSafe(upload.FileName).c_str(), size));
  StartRecFile(upload);
  return reply;
}

std::string TSession::HandleUploadBlock(const uint8_t* APayload, int ALen) {
  if (ALen < 1) return {};  // no sequence byte: dropped without reply
  TUpload* upload = Client.Upload();
  if (!upload) return std::string(1, kTransferEnd);  // no upload under way
  if (upload->Staged) return StageBlock(*upload, APayload, ALen - 1);
  if (upload->Ended) return std::string(1, kTransferEnd);  // its file failed
  int r = WriteRecBlock(*upload, APayload[0], APayload + 1, ALen - 1);
  if (r == 0) return std::string(1, kBlockAck) + static_cast<char>(upload->BlockNo & 0xFF);
  if (r != 1) return std::string(1, kTransferEnd);  // wrong sequence byte, or the file failed
  StoreUpload(*upload);
  return {};
}

std::string TSession::StageBlock(TUpload& AUpload, const uint8_t* APayload, int ACount) {
  if (AUpload.Ended || APayload[0] != static_cast<uint8_t>(AUpload.BlockNo & 0xFF) ||
      !AUpload.File.IsOpen())
    return std::string(1, kTransferEnd);  // the file failed, or a wrong sequence byte
  // The block is kept and acknowledged at once; the pool writes it in order.
  // A failed write fails the upload at its next piece or at its end, and
  // nothing is confirmed before the whole file is on disk.
  AUpload.Stage.append(reinterpret_cast<const char*>(APayload) + 1, static_cast<size_t>(ACount));
  AUpload.BlockNo += 1;
  AUpload.ByteCount += ACount;
  if (ACount >= Client.BlockSize) {
    if (AUpload.Stage.size() >= FEnv.UploadPieceBytes) {
      if (!SubmitStage(AUpload)) return std::string(1, kTransferEnd);
      // A disk slower than the network: this connection waits, not the memory.
      std::shared_ptr<TWriteBehind> behind = AUpload.Behind;
      bool full;
      {
        std::lock_guard<std::mutex> g(behind->Lock);
        full = behind->Queue.size() >= kMaxQueued;
      }
      if (full)
        Await(
            [behind] {
              std::unique_lock<std::mutex> g(behind->Lock);
              behind->Changed.wait(g, [&] { return behind->Queue.size() < kMaxQueued / 2 || !behind->Busy; });
            },
            [] { return std::string(); });
    }
    return std::string(1, kBlockAck) + static_cast<char>(AUpload.BlockNo & 0xFF);
  }
  // The last piece is written by the job that stores the file.
  StoreUpload(AUpload);
  return {};
}

void TSession::EndTransfer(const char* AReason, std::function<void()> AThen) {
  if (TUpload* upload = Client.Upload()) {
    if (!upload->Ended) {
      EndUpload(*upload, upload->Failed ? "cannot be written" : AReason, std::move(AThen));
      AThen = nullptr;
    }
  } else if (TDelivery* delivery = Client.Delivery()) {
    EndDelivery(*delivery, AReason);
  }
  Client.Transfer = std::monostate{};
  if (AThen) AThen();
}

void TSession::EndUpload(TUpload& AUpload, std::string AReason, std::function<void()> AThen) {
  // The upload's file and what it staged go with the job; the record left
  // behind answers TransferEnd to the blocks that still come.
  auto cut = std::make_shared<TUpload>(std::move(AUpload));
  AUpload.File.Close();
  AUpload.Behind.reset();
  AUpload.Stage.clear();
  AUpload.Failed = AUpload.Ended = true;
  TUploadStore* store = FEnv.Store;
  TTransferLog* transfers = FEnv.Transfers;
  TMetrics* metrics = FEnv.Metrics;
  auto work = [store, transfers, metrics, cut, peer = Peer, account = Client.UserName,
               prefix = FPeer, reason = std::move(AReason), then = std::move(AThen)] {
    if (store) store->Keep(*cut, prefix);
    // The line tells what the ".rcv" holds; a write that failed is its reason.
    if (transfers)
      transfers->UploadFailed(peer, account, cut->FileName, cut->FilePath + ".rcv", cut->Kept,
                              cut->WriteError.empty() ? reason : cut->WriteError);
    if (metrics) {
      metrics->UploadsFailed += 1;
      metrics->UploadBytesFailed += cut->Kept;
    }
    if (then) then();
  };
  // Writing and flushing may block: never on the loop when there is a pool,
  // which the stop waits for.
  if (FEnv.Disk && (cut->File.IsOpen() || cut->Behind))
    FEnv.Disk->Post(std::move(work));
  else
    work();
}

void TSession::UploadStored(const TUpload& AUpload) {
  const std::string stored = AUpload.StoredAs.substr(DirOf(AUpload.StoredAs).size());
  if (FEnv.Transfers)
    FEnv.Transfers->UploadDone(Peer, Client.UserName, AUpload.FileName, stored, AUpload.ByteCount,
                               SecondsSince(AUpload.Started));
  if (FEnv.Metrics) {
    FEnv.Metrics->UploadsDone += 1;
    FEnv.Metrics->UploadBytesDone += AUpload.ByteCount;
    FEnv.Metrics->LastUploadUnix = WallNow().UnixSec;
  }
  // The administrator's program, on its own worker: nothing here waits for it.
  // The hook of this moment: after a reload, new uploads go to the new one.
  if (const auto live = FEnv.Live.Get(); live->Hook)
    live->Hook->Enqueue({Peer, AUpload.StoredAs, Client.UserName, AUpload.FileName});
}

bool TSession::SubmitStage(TUpload& AUpload) {
  if (!AUpload.Behind) {
    // The first piece: from now on the pool writes, through a descriptor of its own.
    int fd = FEnv.Fs->Duplicate(AUpload.File.Fd());
    if (fd < 0) {
      // No descriptor to spare: this piece is written here, in its turn.
      std::string piece = std::move(AUpload.Stage);
      AUpload.Stage.clear();
      return WriteBlockData(AUpload, reinterpret_cast<const uint8_t*>(piece.data()),
                            static_cast<int>(piece.size()));
    }
    AUpload.Behind = std::make_shared<TWriteBehind>();
    AUpload.Behind->File = TFileHandle(*FEnv.Fs, fd);
  }
  std::shared_ptr<TWriteBehind> behind = AUpload.Behind;
  bool start = false;
  bool failed = false;
  std::string next;
  {
    std::lock_guard<std::mutex> g(behind->Lock);
    failed = behind->Failed;
  }
  if (failed) {
    // The pool logged the failure; what reached the file is kept.
    EndUpload(AUpload, "cannot be written", {});
    return false;
  }
  {
    std::lock_guard<std::mutex> g(behind->Lock);
    if (!AUpload.Stage.empty()) behind->Queue.push_back(std::move(AUpload.Stage));
    if (!behind->Busy && !behind->Queue.empty()) start = behind->Busy = true;
    if (!behind->Spare.empty()) {
      next = std::move(behind->Spare.back());
      behind->Spare.pop_back();
    }
  }
  // A piece is filled without growing: no copying, no fresh pages per block.
  if (next.capacity() < FEnv.UploadPieceBytes + kMaxBlock)
    next.reserve(FEnv.UploadPieceBytes + kMaxBlock);
  AUpload.Stage = std::move(next);
  AUpload.Stage.clear();
  if (!start) return true;
  TFileSystem* fs = FEnv.Fs;
  TMessLog* log = FEnv.Log;
  std::string what = FPeer + "Cannot write '" + LogSafe(FEnv.Store->TempPath(AUpload)) + "' - ";
  FEnv.Disk->Post([behind, fs, log, what] {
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
      if (!fs->WriteAll(fd, piece.data(), piece.size())) {
        int err = errno;
        log->DebugAdd(what + LastErrorText());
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

void TSession::StoreUpload(TUpload& AUpload) {
  // Complete: stored on the disk pool; the client hears of it afterwards.
  auto done = std::make_shared<TUpload>(std::move(AUpload));
  Ended();
  auto result = std::make_shared<int>(-2);
  TUploadStore* store = FEnv.Store;
  std::string peer = FPeer;
  Await(
      [store, done, result, peer] {
        // Every piece is written first, then the last; a failed one fails
        // the upload, which keeps what reached its file.
        if (done->Staged && !store->WriteStaged(*done, peer)) {
          store->Keep(*done, peer);
          return;
        }
        *result = store->CompleteUpload(*done, peer);
      },
      [this, done, result] {
        if (*result != 1) {
          if (FEnv.Transfers)
            FEnv.Transfers->UploadFailed(
                Peer, Client.UserName, done->FileName, done->FilePath + ".rcv", done->Kept,
                done->WriteError.empty() ? "cannot be stored" : done->WriteError);
          if (FEnv.Metrics) {
            FEnv.Metrics->UploadsFailed += 1;
            FEnv.Metrics->UploadBytesFailed += done->Kept;
          }
          return std::string(1, kTransferEnd);
        }
        UploadStored(*done);
        std::string bytes;
        PutInt32(bytes, static_cast<int32_t>(done->ByteCount));
        SendMsg(kUploadDone, 4, bytes.data());
        if (FEnv.Log->DebugEnabled())
          FEnv.Log->DebugAdd(FPeer + Format("Confirm '%s' - size %lld",
                                            LogSafe(done->FileName).c_str(),
                                            static_cast<long long>(done->ByteCount)));
        return std::string(1, kReady);
      });
}

void TSession::StartRecFile(TUpload& AUpload) {
  TFileSystem& fs = *FEnv.Fs;
  const std::string& recv = FEnv.Store->RecvDir();
  int v = FEnv.Store->NextFileSequence();
  std::string prefix = Format("%.2X_%s_", static_cast<unsigned>(v), Client.UserName.c_str());
  std::string name = prefix + FitName(prefix, LastComponent(AUpload.FileName));
  // A name whose stored file exists gets a number, n counting from 1; so does
  // one whose ".rcv" another upload is still writing (another instance that
  // handed out the same sequence number).
  std::string base, ext;
  SplitExt(name, base, ext);
  std::string candidate = name;
  int fd = -1;
  for (int n = 1;; ++n) {
    if (!fs.Exists(recv + candidate)) {
      AUpload.FilePath = CutText(candidate, kMaxFileText);
      fd = FEnv.Store->CreateTemp(AUpload);
      if (fd >= 0 || errno != EBUSY) break;
    }
    candidate = Format("%s_%d%s", base.c_str(), n, ext.c_str());
  }
  std::string temp = FEnv.Store->TempPath(AUpload);
  AUpload.File = TFileHandle(fs, fd);
  // With a disk pool the blocks are written there.
  if (FEnv.Disk && AUpload.File.IsOpen()) {
    AUpload.Staged = true;
    AUpload.Stage.reserve(static_cast<size_t>(Client.BlockSize) * 2);
  }
  AUpload.BlockNo = 0;
  AUpload.ByteCount = 0;
  if (!AUpload.File.IsOpen()) {
    AUpload.Failed = true;
    FEnv.Log->DebugAdd(FPeer + Format("Cannot create '%s' - %s", LogSafe(temp).c_str(),
                                      LastErrorText().c_str()));
    return;
  }
  if (FEnv.Log->DebugEnabled())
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
    const int err = errno;
    FEnv.Log->DebugAdd(FPeer + Format("Cannot write '%s' - %s",
                                      LogSafe(FEnv.Store->TempPath(AUpload)).c_str(),
                                      LastErrorText().c_str()));
    errno = err;
    AUpload.WriteError = "cannot be written - " + LastErrorText();
    // What reached the file is kept; the upload goes no further.
    EndUpload(AUpload, "cannot be written", {});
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

}  // namespace moxf
