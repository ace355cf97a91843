// The per-connection client record and what a transfer keeps while it runs.
// A record belongs to its session and is touched only on its connection's
// loop, except LastActive and LastActiveTick (atomic, read by the idle
// sweep). An upload and a delivery each own their state and their file; a
// connection has at most one of them at a time, so frames of one direction
// cannot reach the other.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "exchange/OutboxLock.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace moxf {

constexpr size_t kMaxPeerIP = 20;
constexpr size_t kMaxUserName = 31;
constexpr size_t kMaxFileText = 254;
constexpr int kMaxSendFiles = 32;
constexpr int kAckSlots = 8;

// The file of an upload as the disk pool writes it: the loop queues the
// blocks in large pieces, one pool job at a time writes them in order.
struct TWriteBehind {
  TFileHandle File;  // a descriptor of its own, so it outlives the upload
  std::mutex Lock;
  std::condition_variable Changed;  // a piece was written, or the writing stopped
  std::deque<std::string> Queue;    // guarded by Lock
  std::vector<std::string> Spare;   // written pieces kept for reuse; guarded by Lock
  bool Busy = false;                // a pool job is writing; guarded by Lock
  bool Failed = false;              // a write failed; guarded by Lock
  int Error = 0;                    // its errno; guarded by Lock
  int64_t Written = 0;              // by the pool job; guarded by Lock
  int64_t Flushed = 0;              // pool side only: write-back started up to here
  int64_t Waited = 0;               // pool side only: written back for sure up to here
};

// An upload under way: from its request to its short last block.
struct TUpload {
  std::string FileName;  // as the client sent it
  std::string StoredAs;  // the full path it was stored under, once stored
  std::chrono::steady_clock::time_point Started;
  std::string FilePath;  // the stored name, without directory
  TFileHandle File;      // the ".rcv" file; closed when the upload failed
  int64_t BlockNo = 0;
  int64_t ByteCount = 0;
  int64_t Written = 0;    // bytes that reached the file (ByteCount may run ahead)
  int64_t Unflushed = 0;  // bytes written since the write-back was last started
  bool Failed = false;    // the temporary file failed; the upload answers 'X'
  // Its file was ended and its end logged already (a write failed part way).
  bool Ended = false;
  // Why bytes stopped reaching the file ("cannot be written - ..."); empty while they reach it.
  std::string WriteError;
  int64_t Kept = 0;  // once it ended without being stored: the bytes its ".rcv" holds
  // With a disk pool the blocks are staged here and written by the pool:
  // the whole file by the job that stores it, or in pieces through Behind
  // once it outgrows one piece.
  bool Staged = false;
  std::string Stage;
  std::shared_ptr<TWriteBehind> Behind;
};

// What became of a queued file of a delivery.
enum class TSendFate : uint8_t {
  Pending,    // not reached yet, or being sent
  Delivered,  // read whole, unchanged, and confirmed
  Waits,      // left for the next request: being written, cut short, or a passing failure
  Dropped,    // can never go: gone, not a regular file, cannot be opened, 2 GiB or more
};

// A file of the delivery opened and checked before its turn, with the
// frames of its first burst; its descriptor is closed already when the file
// went whole into them.
struct TPreparedFile {
  int32_t Index = -1;  // in the list; -1: none
  TFileHandle File;
  TDirEntry Opened;  // as it was when opened
  std::string Frames;
};

// A delivery under way: from the outbox request to its last confirmation.
struct TDelivery {
  std::vector<std::string> FileList;               // at most kMaxSendFiles
  std::array<int32_t, kMaxSendFiles> FileSizes{};  // entry i belongs to FileList[i]
  // Entry i belongs to FileList[i]; kept outside the record's fixed part,
  // which every idle connection carries.
  std::vector<TSendFate> FileFates;
  std::vector<TFileId> FileIds;         // each file as it was when opened
  std::vector<int64_t> FileChangeNs;    // and its change time then
  std::vector<double> FileSeconds;  // how long each took, from its announcement to its confirmation
  std::chrono::steady_clock::time_point FileStarted;  // of the file being sent
  int32_t FileIndex = -1;
  std::string FileName;  // of the file being sent, without directories
  TFileHandle File;      // open while the file is being read
  int64_t Offset = 0;    // where the next block is read
  int64_t BlockNo = 0;
  int64_t ByteCount = 0;
  std::array<uint32_t, kAckSlots> AckRing{};
  int32_t AckOut = 0;
  int32_t AckIn = 0;
  int32_t LastAck = -1;
  bool FileComplete = false;  // the file being delivered was read to its end
  // The frames of the blocks that follow Offset, read while the client was
  // busy with the ones before; sent once the acknowledgements let them go.
  std::string Ahead;
  TPreparedFile Next;  // the file after the one being sent, prepared while it is confirmed
  // Each command file the scan read, as it was then, with its lines that were
  // not queued (beyond the list's limit); FileCommand[i] names the command
  // file of FileList entry i (-1 for a file of the home directory) and
  // FileLines[i] the line that queued it, so an entry that waits keeps its line.
  struct TCommandFile {
    std::string Path;
    TFileId Id;
    int64_t ChangeNs = 0;
    std::vector<std::string> Waiting;
    std::string LineEnd = "\r\n";  // the file's own, kept when it is rewritten
    // Lines that can never be delivered: the path they name and why.
    std::vector<std::pair<std::string, std::string>> Dropped;
  };
  std::vector<TCommandFile> CommandFiles;
  std::vector<int> FileCommand;
  std::vector<std::string> FileLines;
  // The account's outbox lock, held from the scan until the delivery is over
  // and its files are deleted (see exchange/OutboxLock.h).
  TFileHandle OutboxLock;
  // This delivery in the instance's table of lock holders while it holds
  // the lock; goes before the lock does.
  TOutboxHolders::TEntry Holder;
  // The scan found a temporary file of an interrupted command-file rewrite.
  bool RewriteLeftover = false;
};

struct TClientInfo {
  std::string PeerIP;
  std::string UserName;  // not empty exactly when logged in
  std::atomic<TDateTime> LastActive{0};     // wall clock, for the log line
  std::atomic<int64_t> LastActiveTick{0};   // monotonic ms, for the idle time
  int FailedLogins = 0;                     // refused logins while not logged in
  uint64_t LoginNo = 0;                     // of the latest accepted login; later logins, higher
  bool UploadOnly = false;
  std::string RxBuffer;  // bytes received, not yet cut into frames
  int32_t BlockSize = 0;
  std::variant<std::monostate, TUpload, TDelivery> Transfer;

  TUpload* Upload() { return std::get_if<TUpload>(&Transfer); }
  TDelivery* Delivery() { return std::get_if<TDelivery>(&Transfer); }
};
using PClientInfo = TClientInfo*;

// A text cut to its first NUL and to AMax characters.
std::string CutText(const std::string& AText, size_t AMax);

}  // namespace moxf
