// The receive directory and the upload counter that every connection shares.
// NextFileSequence hands out numbers from memory under a lock held for
// microseconds; "FServer.ini" is rewritten crash-safely outside that lock, on
// the disk pool, at most once per write interval however long a rush of
// uploads lasts: one write serves every number taken meanwhile, so uploads
// do not pay a second flush each; Flush (the stop) writes the last at once. After a
// crash a number may be handed out again; the no-replace completion rename
// keeps stored files from being overwritten. The value is read again when
// the file was changed by hand. CompleteUpload and
// RenameNoClash may run on any thread, for many uploads at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "log/MessLog.h"
#include "platform/FileSystem.h"
#include "protocol/ClientInfo.h"

namespace moxf {

class TDiskPool;

// Splits a file name at its last '.': base and extension (dot included).
void SplitExt(const std::string& AName, std::string& ABase, std::string& AExt);

// What became of an upload the store was asked to complete.
enum class TStoreResult {
  Stored,  // under its name (or, when no name could be given, whole under its ".rcv" name)
  Failed,  // the ".rcv" kept with what reached it, or nothing when the file had its name already
};

// The ".rcv" file of an upload, or why there is none.
struct TTempFile {
  enum TOutcome {
    Created,   // Fd is open and locked
    NameBusy,  // another upload is writing under that name: the name is not free
    Failed,    // Error tells why
  };
  TOutcome Outcome = Failed;
  int Fd = -1;
  int Error = 0;  // the system's error number, when not Created
};

// Where a renamed file went.
struct TRenamed {
  std::string Final;    // the path the file got; empty when it was not renamed
  bool Synced = false;  // its directory entry reached the disk
  int Error = 0;        // the system's error number, when not renamed or not synced
  bool Done() const { return !Final.empty() && Synced; }
};

class TUploadStore {
 public:
  // AIniPath is the settings file that keeps the counter; ARecvDir is
  // absolute and ends with '/'. Without a pool the counter is written at
  // once, on the calling thread.
  TUploadStore(TFileSystem& AFs, TMessLog& ALog, std::string AIniPath, std::string ARecvDir,
               TDiskPool* APool = nullptr, int AWriteIntervalMs = 0);
  ~TUploadStore();  // waits for a counter write still under way; lets the receive directory go
  TUploadStore(const TUploadStore&) = delete;
  TUploadStore& operator=(const TUploadStore&) = delete;

  const std::string& RecvDir() const { return FRecvDir; }

  // The number for the upload that is starting; the next one is 1 higher,
  // after 255 (or any higher hand-made value) it is 0.
  int NextFileSequence();
  // Returns when every number handed out so far is in "FServer.ini".
  void Flush();

  // Stores a complete upload: its data reaches the disk, it gets its stored
  // name without replacing any file, and the directory entry reaches the
  // disk. Failed leaves in AUpload.Kept what its ".rcv" holds. APeer begins
  // log lines.
  TStoreResult CompleteUpload(TUpload& AUpload, const std::string& APeer);
  // The ".rcv" file of an upload.
  std::string TempPath(const TUpload& AUpload) const;
  // Creates the upload's ".rcv" file, locked while it is open, so that no
  // other connection or instance takes it for a leftover. One left over from
  // an upload that never finished is deleted first.
  TTempFile CreateTemp(const TUpload& AUpload);
  // Writes what an upload staged for the disk pool: waits for the pieces
  // the pool is writing, then writes the rest after them. False when a write
  // failed (AUpload.WriteError says how); nothing goes after a failed write.
  bool WriteStaged(TUpload& AUpload, const std::string& APeer);
  // Ends an upload that will not be stored (cut short, or its disk failed):
  // what it staged is written, the file is flushed (unless AFlush is false:
  // a flush failed already) and closed, and the ".rcv" kept with every byte
  // that reached it, so a block answered with BlockAck survives the
  // connection; AUpload.Kept tells how many. One that received no block is
  // deleted. It blocks: on the disk pool, or inline without one.
  void Keep(TUpload& AUpload, const std::string& APeer, bool AFlush = true);
  // Renames the entry AFrom of the receive directory to ATo there, adding
  // letters before the extension while that name is taken, and flushes the
  // directory.
  TRenamed RenameNoClash(const std::string& AFrom, const std::string& ATo);

 private:
  // The receive directory held open, so that each stored upload flushes it
  // without opening it; -1 where it cannot be held (then by its path).
  int HeldRecvDir();

  void WriteCounter();  // until no number taken is left unwritten
  bool ChangedByHand(const TDirEntry& ANow, bool AExists) const;  // FLock held

  TFileSystem& FFs;
  TMessLog& FLog;
  std::string FIniDir;  // locked while the counter is written
  std::string FRecvDir;
  std::string FIniPath;
  TDiskPool* FPool;
  std::atomic<int> FRecvDirFd{-1};  // see HeldRecvDir
  int FWriteIntervalMs;  // how long a write waits for further numbers

  std::mutex FLock;
  std::condition_variable FChanged;  // FWriting ended, or FFlushNow was set
  int64_t FNext = 1;         // the number the next upload gets; guarded by FLock
  bool FLoaded = false;      // FNext came from the file; guarded by FLock
  bool FDirty = false;       // FNext is not yet in the file; guarded by FLock
  bool FWriting = false;     // a write is under way; guarded by FLock
  bool FFlushNow = false;    // a waiting write goes at once; guarded by FLock
  bool FInWrite = false;     // the file is being rewritten now; guarded by FLock
  bool FKnownExists = false; // what the file looked like after our last read or write
  TDirEntry FKnown;          // guarded by FLock
};

}  // namespace moxf
