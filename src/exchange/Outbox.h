// One delivery of an account's outbox, as the disk sees it: the scan of the
// home directory and of its "command.upd", the rule for files still being
// written, the list of queued files, the reads of their blocks, the checks
// before a delivered file is deleted, and the outbox lock. What goes on the
// wire, the logs of the transfers and the metrics stay with the session,
// which asks this for the file work.
//
// A home file is opened relative to the home directory held open, and stays
// open from its read to its deletion: the deletion then looks at the name
// once (is it still the file that went, unchanged?) and asks the open file
// whether a writer came, instead of opening it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "exchange/OutboxLock.h"
#include "platform/FileSystem.h"

namespace moxf {

// A delivery queues at most this many files; the rest wait for the next request.
constexpr int kMaxSendFiles = 32;
// At most this many blocks are read and sent in one go (the window allows 8).
constexpr int kMaxBurst = 16;
// At most this many blocks are read in one job ahead of their turn (as many
// as the file system's one read takes).
constexpr int kMaxReadBlocks = 64;
// An outbox file that a lease cannot vouch for goes only once it has not
// been modified for this long (nor dated as far ahead, for a clock that was off).
constexpr int64_t kOutboxSettleNs = int64_t{10} * 1000000000;

// What became of a queued file of a delivery.
enum class TSendFate : uint8_t {
  Pending,    // not reached yet, or being sent
  Delivered,  // read whole, unchanged, and confirmed
  Waits,      // left for the next request: being written, cut short, or a passing failure
  Dropped,    // can never go: gone, not a regular file, cannot be opened, 2 GiB or more
};

// Why a file of the outbox was held back for a later request.
enum class THeldBack : uint8_t {
  None,
  Settling,      // changed too recently, or no longer the size the scan found
  Writer,        // a process has it open for writing
  NoDescriptor,  // the server was out of descriptors
};
// The reason as the transfer log names it.
const char* HeldBackText(THeldBack AWhy);

// A file of the outbox held back: its name in the home directory (the
// path, for a file a command line names elsewhere) and why.
struct THeldBackFile {
  std::string File;
  THeldBack Why = THeldBack::None;
};

// A file queued for the delivery, from the scan to its deletion.
struct TQueuedFile {
  std::string Path;  // as the logs name it
  // Its entry in the home directory; empty for a file that lies elsewhere
  // (named by a command line), which is never deleted.
  std::string Name;
  // As the scan found it (-1: the listing did not tell), then as announced.
  int64_t Size = -1;
  TFileId Id;            // as it was when opened
  int64_t ChangeNs = 0;  // and its change time then
  TSendFate Fate = TSendFate::Pending;
  double Seconds = 0;  // from its announcement to its confirmation
  int Command = -1;    // the command file that named it (in CommandFiles); -1: the home directory
  std::string Line;    // the command line that queued it
  // Once read whole: the file, open until it is deleted or the delivery
  // ends, so that the deletion asks the very file that went. Its lease is
  // given back by then: no writer waits for the client's confirmation.
  TFileHandle File;
};

// A command file the scan read, as it was then, with its lines that were
// not queued (beyond the list's limit, or waiting after the delivery).
struct TCommandFile {
  std::string Path;
  std::string Name;  // its entry in the home directory
  TFileId Id;
  int64_t ChangeNs = 0;
  std::vector<std::string> Waiting;
  std::string LineEnd = "\r\n";  // the file's own, kept when it is rewritten
  // Lines that can never be delivered: the path they name and why.
  std::vector<std::pair<std::string, std::string>> Dropped;
};

// A queued file opened and checked (ahead of its turn, or at it), with the
// frames of its first burst; ReadWhole when the file went whole into them,
// unchanged (writers are let in again then). EndRead: the frames end the
// file (with Unchanged: it was still as opened once they were read).
struct TPreparedFile {
  int32_t Index = -1;  // in the list; -1: none
  TFileHandle File;
  TDirEntry Opened;  // as it was when opened
  bool ReadWhole = false;
  bool EndRead = false;
  bool Unchanged = false;
  TFsStatus ReadError;  // at its turn: the first read failed (no frames)
  std::string Frames;
};

// What taking the outbox lock came to.
enum class TLockTake {
  Taken,
  Busy,    // another connection delivers this outbox now
  Failed,  // no lock can be had (the error says why)
};

// What the check before the deletion of a delivered file came to.
enum class TRemoval {
  Deleted,
  Kept,     // lies outside the home directory, or is gone already
  Changed,  // no longer the file that was sent
  Written,  // somebody is writing it
  Failed,   // the deletion itself failed
};

class TOutbox {
 public:
  // One debug line of the connection.
  using TNote = std::function<void(const std::string&)>;

  TOutbox() = default;
  // The outbox of the home directory AHome (ends with '/'); AShared: it
  // lies on storage other machines share (see kOutboxSettleNs).
  TOutbox(TFileSystem& AFs, std::string AHome, bool AShared, TNote ANote);

  // Queues the home directory's files and those its command files name, in
  // name order, up to kMaxSendFiles.
  void Scan();
  std::vector<TQueuedFile>& Files() { return FFiles; }
  const std::vector<TCommandFile>& CommandFiles() const { return FCommands; }
  // The files held back so far (a command file by the scan, a queued file
  // when its turn came), in that order.
  const std::vector<THeldBackFile>& HeldBack() const { return FHeldBack; }

  // One delivery per account at a time: takes the lock (ALock: taken
  // already), held until Release. AError: why it failed.
  TLockTake TakeLock(const std::string& ALockDir, const std::string& AAccount, TFileHandle ALock,
                     std::string& AError);
  // The delivery in the instance's table of lock holders; goes before the lock.
  void Hold(TOutboxHolders::TEntry AEntry) { FHolder = std::move(AEntry); }

  // All of these but ReadWhole and KeepLine touch storage: they run in the
  // connection's jobs, never on its loop.

  // Opens entry AIndex for sending and checks it, and reads its first burst
  // of blocks of ABlockSize; false when it cannot go now (with AReport, at
  // its turn: its fate set and the reason noted). Ahead of its turn a read
  // that fails, or a file that changed under it, leaves it for its turn;
  // at its turn what was read goes, and the blocks tell.
  bool Prepare(size_t AIndex, int32_t ABlockSize, bool AReport, TPreparedFile& AFile);
  // The first entry after AIndex that can go, prepared at its turn into
  // AFile; AIndex ends on it (or past the list: false).
  bool OpenNext(int32_t& AIndex, int32_t ABlockSize, TPreparedFile& AFile);
  // Appends the frames of up to ACount (at most kMaxReadBlocks) blocks of
  // ABlockSize of the file AFd, ASize bytes long, from AOffset on, numbered
  // from ABlockNo, up to the one that ends the file; the read's failure, if
  // it failed (nothing appended). AEnd: the frames end the file.
  TFsStatus ReadFrames(int AFd, int64_t AOffset, int64_t ABlockNo, int64_t ASize, int32_t ABlockSize,
                  std::string& AInto, int ACount, bool* AEnd = nullptr);
  // After the read that ended entry AIndex's open file AFd: whether it is
  // still as it was when opened (a writer that rewrote, cut or added to it
  // meanwhile may have mixed two versions into what was read); if so,
  // writers are let in again.
  bool EndOfRead(size_t AIndex, int AFd);
  // Entry AIndex was read to its end from AFile (EndOfRead let writers in):
  // it waits, open, for its deletion.
  void ReadWhole(size_t AIndex, TFileHandle AFile);

  // After the delivery, on the disk pool. A file that did not go whole
  // keeps its command line waiting.
  void KeepLine(size_t AIndex);
  // Deletes the delivered entry AIndex when it is still the very file that
  // was read, unchanged since, and nobody writes it.
  TRemoval Remove(size_t AIndex);
  // Each command file loses the lines that went or can never go: deleted,
  // or rewritten with those that wait; ADone follows for each one done.
  void TidyCommandFiles(const std::function<void(const TCommandFile&)>& ADone);
  // Gives the outbox up: the lock, its holder entry, the open files.
  void Release();

 private:
  // Closes the files kept open for their deletion; false when none was.
  bool CloseHeld();
  // Whether the open file AFd is still AId, changed at AChangeNs; if so,
  // its lease ends (EndOfRead's work).
  bool StillAsOpened(int AFd, const TFileId& AId, int64_t AChangeNs);

  TFileSystem* FFs = nullptr;
  TDirRef FHome;  // its descriptor is FHomeDir's
  TFileHandle FHomeDir;  // held open from the scan on
  bool FShared = false;
  TNote FNote;
  std::vector<TQueuedFile> FFiles;
  std::vector<TCommandFile> FCommands;
  std::vector<THeldBackFile> FHeldBack;
  // The scan found a temporary file of an interrupted command-file rewrite.
  bool FRewriteLeftover = false;
  // The account's outbox lock, held from the scan until the delivery is over
  // and its files are deleted (see exchange/OutboxLock.h).
  TFileHandle FLock;
  TOutboxHolders::TEntry FHolder;
};

}  // namespace moxf
