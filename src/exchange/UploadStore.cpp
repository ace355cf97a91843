// The upload store; see UploadStore.h.
#include "exchange/UploadStore.h"

#include <cerrno>
#include <chrono>

#include "platform/DiskPool.h"
#include "platform/ProfileFile.h"

namespace moxf {

void SplitExt(const std::string& AName, std::string& ABase, std::string& AExt) {
  size_t dot = AName.rfind('.');
  ABase = dot == std::string::npos ? AName : AName.substr(0, dot);
  AExt = dot == std::string::npos ? "" : AName.substr(dot);
}

TUploadStore::TUploadStore(TFileSystem& AFs, TMessLog& ALog, std::string AIniPath,
                           std::string ARecvDir, TDiskPool* APool, int AWriteIntervalMs)
    : FFs(AFs),
      FLog(ALog),
      FIniDir(DirOf(AIniPath)),
      FRecvDir(std::move(ARecvDir)),
      FIniPath(std::move(AIniPath)),
      FPool(APool),
      FWriteIntervalMs(APool ? AWriteIntervalMs : 0) {}

TUploadStore::~TUploadStore() {
  Flush();
  if (const int fd = FRecvDirFd.load(); fd >= 0) (void)FFs.Close(fd);
}

int TUploadStore::HeldRecvDir() {
  int fd = FRecvDirFd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = FFs.OpenHeldDir(FRecvDir);
  if (fd < 0) return -1;
  int held = -1;
  if (FRecvDirFd.compare_exchange_strong(held, fd, std::memory_order_acq_rel)) return fd;
  (void)FFs.Close(fd);  // another thread held it first
  return held;
}

bool TUploadStore::ChangedByHand(const TDirEntry& ANow, bool AExists) const {
  if (AExists != FKnownExists) return true;
  return AExists && (ANow.Inode != FKnown.Inode || ANow.ChangeNs != FKnown.ChangeNs ||
                     ANow.Size != FKnown.Size);
}

int TUploadStore::NextFileSequence() {
  TDirEntry now;
  bool exists = static_cast<bool>(FFs.Stat(FIniPath, now));
  int64_t v;
  bool startWriter = false;
  {
    std::lock_guard<std::mutex> g(FLock);
    // While our own write runs the file changes under us; it is looked at
    // again once that write is done.
    if (!FInWrite && (!FLoaded || ChangedByHand(now, exists))) {
      TProfileFile ini(FIniPath, FFs);
      FNext = ini.ReadInteger("Setup", "FileSequence", 1);
      FLoaded = true;
      FKnown = now;
      FKnownExists = exists;
    }
    v = FNext;
    FNext = v + 1 <= 255 ? v + 1 : 0;
    FDirty = true;
    if (!FWriting) startWriter = FWriting = true;
  }
  if (startWriter) {
    if (FPool)
      FPool->Post([this] { WriteCounter(); });
    else
      WriteCounter();
  }
  return static_cast<int>(v);
}

void TUploadStore::WriteCounter() {
  // The first number of a rush waits the interval for the rest, and each
  // further write the interval after the one before: the file is written at
  // most once per interval however many numbers are taken, always with the
  // newest. Flush (the stop) does not wait.
  const auto interval = std::chrono::milliseconds(FWriteIntervalMs);
  auto due = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(FLock);
      if (FWriteIntervalMs > 0) FChanged.wait_until(g, due, [this] { return FFlushNow; });
      FInWrite = true;
    }
    // Another program on the same settings waits for this write.
    int lock = FFs.LockExclusive(FIniDir);
    TProfileFile ini(FIniPath, FFs);
    TDirEntry before;
    bool existed = static_cast<bool>(FFs.Stat(FIniPath, before));
    int64_t value;
    {
      std::lock_guard<std::mutex> g(FLock);
      // A value the administrator wrote meanwhile wins over the numbers taken since.
      if (ChangedByHand(before, existed)) FNext = ini.ReadInteger("Setup", "FileSequence", 1);
      value = FNext;
      FDirty = false;
    }
    if (!ini.WriteInteger("Setup", "FileSequence", static_cast<int32_t>(value)))
      FLog.DebugAdd("FileSequence not saved - " + LastErrorText());
    if (lock >= 0) (void)FFs.Close(lock);
    TDirEntry now;
    bool exists = static_cast<bool>(FFs.Stat(FIniPath, now));
    std::lock_guard<std::mutex> g(FLock);
    FKnown = now;
    FKnownExists = exists;
    // Between the writes a change by hand is looked for again.
    FInWrite = false;
    if (!FDirty) {
      FWriting = false;
      FChanged.notify_all();
      return;
    }
    due = std::chrono::steady_clock::now() + interval;
  }
}

void TUploadStore::Flush() {
  std::unique_lock<std::mutex> g(FLock);
  FFlushNow = true;
  FChanged.notify_all();
  FChanged.wait(g, [this] { return !FWriting; });
  FFlushNow = false;
}

std::string TUploadStore::TempPath(const TUpload& AUpload) const {
  return FRecvDir + AUpload.FilePath + ".rcv";
}

TTempFile TUploadStore::CreateTemp(const TUpload& AUpload) {
  const std::string temp = TempPath(AUpload);
  const TTempFile busy{TTempFile::NameBusy, -1, EBUSY};
  // Each pass either makes the file or clears a leftover; a name that keeps
  // changing hands is treated as taken.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const TFd fd = CreateLocked(FFs, temp);
    if (fd >= 0) return {TTempFile::Created, fd, 0};
    const int err = fd.Error;
    if (err == EAGAIN) continue;  // another instance raced us for the name
    if (err != EEXIST) return {TTempFile::Failed, -1, err};
    if (DeleteUnlessLocked(FFs, temp).Error == EBUSY) return busy;
  }
  return busy;
}

namespace {

// "cannot be written - No space left on device": AWhat with the text of AErr.
std::string FailureText(const char* AWhat, int AErr) {
  return std::string(AWhat) + " - " + ErrorText(AErr);
}

}  // namespace

bool TUploadStore::WriteStaged(TUpload& AUpload, const std::string& APeer) {
  if (auto behind = AUpload.Behind) {
    std::unique_lock<std::mutex> g(behind->Lock);
    behind->Changed.wait(g, [&] { return !behind->Busy; });
    AUpload.Written = behind->Written;
    // The pool logged the failure.
    if (behind->Failed && AUpload.WriteError.empty())
      AUpload.WriteError = FailureText("cannot be written", behind->Error);
  }
  if (!AUpload.WriteError.empty()) return false;
  if (AUpload.Stage.empty() || !AUpload.File.IsOpen()) return true;
  // The descriptors share one file position: this goes after the pieces.
  if (const TFsStatus written =
          FFs.WriteAll(AUpload.File.Fd(), AUpload.Stage.data(), AUpload.Stage.size());
      !written) {
    const int err = written.Error;
    FLog.DebugAdd(APeer + Format("Cannot write '%s' - %s", LogSafe(TempPath(AUpload)).c_str(),
                                 ErrorText(err).c_str()));
    AUpload.WriteError = FailureText("cannot be written", err);
    return false;
  }
  AUpload.Written += static_cast<int64_t>(AUpload.Stage.size());
  AUpload.Stage.clear();
  return true;
}

void TUploadStore::Keep(TUpload& AUpload, const std::string& APeer, bool AFlush) {
  const std::string temp = TempPath(AUpload);
  AUpload.Failed = true;
  AUpload.Kept = 0;
  if (AUpload.Staged) WriteStaged(AUpload, APeer);
  AUpload.Behind.reset();
  AUpload.Stage.clear();
  if (!AUpload.File.IsOpen()) return;  // never created, or lost by a failed close
  const int fd = AUpload.File.Fd();
  if (AUpload.BlockNo == 0) {
    // Nothing arrived: no partial file worth keeping for the administrator.
    // Deleted while still ours (open, and so locked).
    (void)FFs.DeleteFile(temp);
    (void)AUpload.File.Close();
    return;
  }
  if (const TFsStatus synced = AFlush ? FFs.SyncFile(fd) : TFsStatus{}; !synced) {
    const int err = synced.Error;
    FLog.DebugAdd(APeer + Format("Cannot flush '%s' - %s", LogSafe(temp).c_str(),
                                 ErrorText(err).c_str()));
    if (AUpload.WriteError.empty()) AUpload.WriteError = FailureText("cannot be flushed", err);
  }
  // What the file holds, a failed write's part included.
  TDirEntry entry;
  AUpload.Kept = FFs.StatFd(fd, entry) ? entry.Size : AUpload.Written;
  if (const TFsStatus closed = AUpload.File.Close(); !closed)
    FLog.DebugAdd(APeer + Format("Cannot close '%s' - %s", LogSafe(temp).c_str(),
                                 closed.Text().c_str()));
}

TStoreResult TUploadStore::CompleteUpload(TUpload& AUpload, const std::string& APeer) {
  const std::string temp = TempPath(AUpload);
  AUpload.Kept = 0;
  // The data reaches the disk before the file gets its name. The file stays
  // open, and so locked, until it has its name: a ".rcv" that nobody holds
  // may be deleted as left over by another instance.
  if (const TFsStatus synced = FFs.SyncFile(AUpload.File.Fd()); !synced) {
    const int err = synced.Error;
    FLog.DebugAdd(APeer + Format("Cannot flush '%s' - %s", LogSafe(temp).c_str(),
                                 ErrorText(err).c_str()));
    AUpload.WriteError = FailureText("cannot be flushed", err);
    Keep(AUpload, APeer, false);  // a second flush would prove nothing
    return TStoreResult::Failed;
  }
  const TRenamed renamed = RenameNoClash(AUpload.FilePath + ".rcv", AUpload.FilePath);
  if (const TFsStatus closed = AUpload.File.Close(); !closed) {
    const int err = closed.Error;
    AUpload.Failed = true;
    if (renamed.Final.empty()) {
      // Flushed already: the ".rcv" holds the whole file.
      FLog.DebugAdd(APeer + Format("Cannot close '%s' - %s", LogSafe(temp).c_str(),
                                   ErrorText(err).c_str()));
      TDirEntry entry;
      if (FFs.Stat(temp, entry)) AUpload.Kept = entry.Size;
      return TStoreResult::Failed;
    }
    FLog.DebugAdd(APeer + Format("Cannot close '%s' - %s", LogSafe(renamed.Final).c_str(),
                                 ErrorText(err).c_str()));
    (void)FFs.DeleteFile(renamed.Final);
    return TStoreResult::Failed;
  }
  if (renamed.Done()) {
    AUpload.StoredAs = renamed.Final;
    return TStoreResult::Stored;
  }
  FLog.DebugAdd(APeer + Format("Cannot rename '%s' - %s", LogSafe(temp).c_str(),
                               ErrorText(renamed.Error).c_str()));
  // Not renamed: the data is complete and on disk under its temporary name.
  if (renamed.Final.empty()) {
    AUpload.StoredAs = temp;
    return TStoreResult::Stored;
  }
  // Renamed, but the name may not survive a crash: the client is told the
  // upload failed, so the file goes too rather than being stored twice.
  (void)FFs.DeleteFile(renamed.Final);
  AUpload.Failed = true;
  return TStoreResult::Failed;
}

TRenamed TUploadStore::RenameNoClash(const std::string& AFrom, const std::string& ATo) {
  TRenamed renamed;
  const int dir = HeldRecvDir();
  std::string name = ATo;
  // A taken name gets letters before its extension, accumulating: aA, aAB, aABC...
  for (char letter = 'A';; ++letter) {
    const TFsStatus moved = FFs.RenameNoReplaceIn(dir, FRecvDir, AFrom, name);
    if (moved) {
      renamed.Final = FRecvDir + name;
      const TFsStatus synced = FFs.SyncHeldDir(dir, FRecvDir);
      renamed.Synced = static_cast<bool>(synced);
      if (!renamed.Synced) renamed.Error = synced.Error;
      return renamed;
    }
    renamed.Error = moved.Error;
    if (renamed.Error != EEXIST) return renamed;  // taken: try the next letter
    if (letter > 'Z') return renamed;
    std::string base, ext;
    SplitExt(name, base, ext);
    name = base + letter + ext;
  }
}

}  // namespace moxf
