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

#include "exchange/Outbox.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace moxf {

constexpr size_t kMaxPeerIP = 20;
constexpr size_t kMaxUserName = 31;
constexpr size_t kMaxFileText = 254;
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
  // The file could not be made for want of a descriptor (EMFILE, ENFILE).
  bool NoDescriptor = false;
  int64_t Kept = 0;  // once it ended without being stored: the bytes its ".rcv" holds
  // With a disk pool the blocks are staged here and written by the pool:
  // the whole file by the job that stores it, or in pieces through Behind
  // once it outgrows one piece.
  bool Staged = false;
  std::string Stage;
  std::shared_ptr<TWriteBehind> Behind;
};

// A delivery under way: from the outbox request to its last confirmation.
// Its outbox does the file work; this keeps where the file being sent is.
struct TDelivery {
  TDelivery() = default;
  explicit TDelivery(TOutbox AOutbox) : Outbox(std::move(AOutbox)) {}
  TOutbox Outbox;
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
  // Where reading goes on: the end of what Ahead holds.
  int64_t ReadOffset = 0;
  int64_t ReadBlockNo = 0;
  // The read that found the file's end is done (nothing more is read), and
  // whether the file was still as it was when opened then.
  bool ReadEnd = false;
  bool EndUnchanged = false;
  TPreparedFile Next;  // the file after the one being sent, prepared while it is confirmed
  // What was tried ahead of its turn, so that a failure is not tried again
  // before the turn comes: the index of the file after this one (-1: none),
  // and a read of this file's next blocks.
  int32_t NextTried = -1;
  bool AheadFailed = false;
  // The queued file being sent.
  TQueuedFile& Current() { return Outbox.Files()[static_cast<size_t>(FileIndex)]; }
};

// The phases of a connection besides its transfers: before its first
// accepted login, and logged in with no transfer under way.
struct TAwaitingLogin {};
struct TIdle {};

struct TClientInfo {
  std::string PeerIP;
  std::string UserName;  // the account logged in; empty while the login is awaited
  std::atomic<TDateTime> LastActive{0};     // wall clock, for the log line
  std::atomic<int64_t> LastActiveTick{0};   // monotonic ms, for the idle time
  int FailedLogins = 0;                     // refused logins, before or after a login
  uint64_t LoginNo = 0;                     // of the latest accepted login; later logins, higher
  bool UploadOnly = false;
  std::string RxBuffer;  // bytes received, not yet cut into frames
  int32_t BlockSize = 0;
  // Where the connection stands; an upload and a delivery each own their
  // state, so frames of one direction cannot reach the other.
  std::variant<TAwaitingLogin, TIdle, TUpload, TDelivery> Phase;

  bool AwaitingLogin() const { return std::holds_alternative<TAwaitingLogin>(Phase); }
  TUpload* Upload() { return std::get_if<TUpload>(&Phase); }
  TDelivery* Delivery() { return std::get_if<TDelivery>(&Phase); }
  // An accepted login: a later one changes the account, not the phase.
  void LogIn(const std::string& AAccount) {
    UserName = AAccount;
    if (AwaitingLogin()) Phase = TIdle{};
  }
};
using PClientInfo = TClientInfo*;

// A text cut to its first NUL and to AMax characters.
std::string CutText(const std::string& AText, size_t AMax);

}  // namespace moxf
