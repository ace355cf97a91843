// One connection's protocol, free of I/O: it is fed the bytes that arrived,
// cuts and handles every complete frame, and answers by appending frames to
// its output and by running jobs for every step that needs storage (a
// login's home directory, an outbox scan, a file's open and reads, an
// upload's create and store, the deletions), and for pauses. While a job
// runs, no further frame is handled; the runner its owner gave it runs the
// job off the loop and hands it back, and the session sends the job's reply
// and goes on with the input. Nothing here touches storage on the caller's
// thread. A session is used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "log/CloseReasons.h"
#include "log/MessLog.h"
#include "log/TransferLog.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "protocol/ClientInfo.h"
#include "protocol/JobRunner.h"
#include "protocol/Live.h"
#include "protocol/SessionEvents.h"

namespace moxf {

class TDiskPool;
class TUploadStore;
class TUploadWriter;
class TUploadHook;
class TSourcePenalties;
class TPasswordSlot;
class TLoginChecks;

// The part of what sessions share that a reload of the settings replaces
// as a whole.
struct TSessionTunables {
  std::string AccessPassword;
  // A refused login is answered after this pause, and its connection is
  // closed at the MaxFailedLogins-th (0: never), logged in or not.
  int FailedLoginDelayMs = 0;
  int MaxFailedLogins = 0;
  // Penalties by source address for refused logins; null: none.
  std::shared_ptr<TSourcePenalties> Penalties;
  // Runs after each stored upload; null: none.
  std::shared_ptr<TUploadHook> Hook;
  // UsersDir lies on storage other machines share: a lease there sees only
  // this machine's writers, so no outbox file goes before it has settled.
  bool SharedStorage = false;
};

// What every session of a server shares; read-only while sessions run,
// except Live.
struct TSessionEnv {
  TFileSystem* Fs = &DefaultFileSystem();
  TNowFn Now = NowLocal;
  TTickFn Tick = NowTick;
  TMessLog* Log = nullptr;
  TUploadStore* Store = nullptr;
  TDiskPool* Disk = nullptr;  // writes uploads and ends cut ones; null: inline
  // Checks logins' passwords with crypt, bounded and apart from the disk
  // work it would crowd out; null: unbounded, where disk work runs.
  TLoginChecks* Checks = nullptr;
  // With a disk pool, an upload goes to it in pieces of this size once it
  // outgrows one (tests make it small).
  size_t UploadPieceBytes = 256 << 10;
  std::string AppDir;    // holds "TimeZone.ini"
  std::string UsersDir;  // absolute, ends with '/'
  // Where the outbox locks lie (absolute, ends with '/'); empty: deliveries
  // take no lock.
  std::string LockDir;
  // What a reload may change while sessions run; read as Live.Get() when
  // it is needed, never kept past the handling of one frame.
  TLive<TSessionTunables> Live;
  // The per-account passwords; null, or a slot with no book: the shared
  // password alone. A reload replaces the slot's book.
  const TPasswordSlot* Passwords = nullptr;
  // Where the events of a connection go.
  TSessionEvents Events;
  // The deliveries of this instance that hold an outbox lock; null: a newer
  // login takes nothing over.
  TOutboxHolders* Holders = nullptr;
  // An outbox request that finds the lock held asks again every
  // OutboxRetryMs, up to OutboxRetries times, before it answers with the
  // end (0: at once); meanwhile the connection's input waits.
  int OutboxRetries = 0;
  int OutboxRetryMs = 250;
  // An older login's delivery that heard nothing from its client this long
  // is taken over by a newer login's request: its connection is closed.
  int TakeoverQuietMs = 2000;
};

// A frame the client sent, as its handler gets it.
struct TRequest {
  char Letter = 0;  // as the client sent it: the logs name a login by its variant's letter
  const uint8_t* Payload = nullptr;
  int Len = 0;
  bool TimeStamp = false;   // a login that asks for the time stamp as its answer
  bool AckFollows = false;  // another acknowledgement follows at once in the input
};

struct TEffect;
// A job that the connection's input waits for: storage work, run off the
// loop (on Pool, or the disk pool), or only a pause of DelayMs. Done runs
// on the session's thread once it is over, and its effect is applied in turn.
struct TAwait {
  std::function<void()> Work;
  std::function<TEffect()> Done;
  int DelayMs = 0;  // a pause: Work does nothing
  TDiskPool* Pool = nullptr;
  bool Taken = false;  // handed to the runner
};

// An account's zone in "TimeZone.ini", as read off the loop: the zone's
// name (empty: none) and its hours.
struct TZoneLookup {
  bool Found = false;
  std::string Zone;
  double Hours = 0.0;
};

// What handling a frame asks of the connection: the frames sent along the
// way (announcements, data blocks), then the reply, then work to wait for
// or the end of the connection.
struct TEffect {
  std::string Frames;  // whole frames, logged as they were made
  std::string Reply;   // one frame as its letter and payload; empty: none
  std::unique_ptr<TAwait> Wait;
  bool Close = false;  // the connection cannot go on

  TEffect() = default;
  TEffect(std::string AReply) : Reply(std::move(AReply)) {}  // NOLINT: a reply is an effect
  TEffect(const char* AReply) : Reply(AReply) {}             // NOLINT
  static TEffect Closing() {
    TEffect e;
    e.Close = true;
    return e;
  }
};

class TSession {
 public:
  // Frames go to AOut, which the owner sends and empties.
  TSession(const TSessionEnv& AEnv, const std::string& APeerIP, std::string& AOut);
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  TClientInfo Client;
  // The connection as the transfer log names it (its port is set by the owner).
  TTransferPeer Peer;
  // Why the connection ends, as the transfer log tells it; set by whoever closes it.
  static constexpr TCloseReason kClosedByClient = TCloseReason::ByClient;
  static constexpr TCloseReason kClosedIdle = TCloseReason::Idle;
  static constexpr TCloseReason kClosedShutdown = TCloseReason::Shutdown;
  static constexpr TCloseReason kClosedLimit = TCloseReason::Limit;
  static constexpr TCloseReason kClosedError = TCloseReason::Error;
  static constexpr TCloseReason kClosedPenalty = TCloseReason::Penalty;
  static constexpr TCloseReason kClosedTakenOver = TCloseReason::TakenOver;
  std::atomic<TCloseReason> CloseReason{kClosedByClient};
  static const char* CloseReasonText(TCloseReason AReason) {
    return moxf::CloseReasonText(AReason);
  }
  // The connection sent a login, accepted or not (the transfer log sums up
  // the others).
  bool LoginTried() const { return FLoginTried; }
  // A transfer or its disk work is under way (readable from any thread).
  bool Busy() const { return FBusy.load(std::memory_order_relaxed); }
  // Ends an upload or a delivery cut short (by a new request or the
  // connection's end): logged as failed or aborted. An upload's ".rcv" gets
  // every block it received, is flushed and kept (on the disk pool when
  // there is one); one that received no block leaves no empty ".rcv" behind.
  // AThen runs once the end is logged, where that happened (for a line that
  // must follow it).
  void EndTransfer(const char* AReason, std::function<void()> AThen = {});

  // The connection was accepted: log it and send the login prompt.
  void Start();
  // The frame reader: takes the bytes and handles every complete frame.
  void Receive(const char* AData, size_t ALen);
  // What was sent has gone and the client is busy with it: the next blocks
  // of the file being delivered are read now (a job), ready for the
  // acknowledgements; once that file went whole, the next file is prepared,
  // ready for the confirmation.
  void ReadAhead();
  // A job runs (or waits for its runner) and the input waits for it.
  bool DiskWorkPending() const { return FPending != nullptr || FAside; }
  // Where the jobs run; set by the owner before the first frame. Without
  // one, a job waits, and with it the connection.
  std::shared_ptr<TJobRunner> Runner;
  // The connection cannot go on (a frame that can never be consumed, a file
  // that failed part way through its delivery).
  bool CloseRequested() const { return FCloseRequested; }

  // Closes this connection; any thread. Set by the owner; may be empty.
  std::function<void()> CloseConnection;
  // Whether the connection is still open; any thread. Set by the owner;
  // empty: always.
  std::function<bool()> Connected;

  // Frames out: every frame leaves through an effect. Say appends one to
  // AInto.Frames and logs it; Apply sends what an effect holds.
  void Say(TEffect& AInto, char ACmd, int16_t ALen, const void* AData);
  void Apply(TEffect&& AEffect);

  // Login and time stamp. CheckLogin decides at once, running crypt where
  // an account's own password needs it; the frame handler leaves that to
  // disk work instead (see BeginLogin).
  bool CheckLogin(const uint8_t* APayload, int ALen, char ALetter = 0);
  std::string TimeZoneStamp(const std::string& APeerIP, const std::string& AUserName);
  // The two halves of it: the look-up reads the file (storage: off the
  // loop), the stamp logs and writes what it found.
  static TZoneLookup LookUpZone(TFileSystem& AFs, const std::string& AAppDir,
                                const std::string& AUserName);
  std::string ZoneStamp(const std::string& APeerIP, const std::string& AUserName,
                        const TZoneLookup& AZone);

  // Receiving files (the file itself is the upload writer's).
  TEffect HandleUploadRequest(const TRequest& AFrame);
  TEffect HandleUploadBlock(const TRequest& AFrame);

  // Delivering files.
  TEffect HandleOutboxRequest(const TRequest& AFrame);
  TEffect HandleDataAck(const TRequest& AFrame);
  TEffect HandleFileConfirm(const TRequest& AFrame);
  // Scans the outbox, takes its lock and opens its first file, in one job;
  // then starts the delivery, or answers the end.
  // ARetry: after a pause for the lock, which is asked for first.
  TEffect ScanOutbox(bool ARetry);
  // The outbox lock was held by another connection: asks again after a
  // pause while tries are left; the reply, once there is one.
  TEffect RetryOutbox();
  // The file after the one being sent: announced with its first blocks (a
  // job opens it unless it was prepared), or the end of the delivery.
  TEffect SendNextFile(TDelivery& ADelivery);
  // Announces AFile, opened and checked, as the file being sent, and sends
  // what the window lets go.
  void AnnounceFile(TDelivery& ADelivery, TPreparedFile AFile, TEffect& AInto);
  // Sends the blocks the window lets go from what was read; when that runs
  // out, a job reads the next ones and sends them.
  void SendBlocks(TDelivery& ADelivery, TEffect& AInto);
  // A job that reads up to ACount more blocks of the file being sent;
  // ASend: its blocks go as the window lets them, once read.
  TEffect ReadBlocks(TDelivery& ADelivery, int ACount, bool ASend);
  // The file being sent cannot be read: the connection ends before its
  // short block, and the file waits for the next delivery.
  void ReadFailed(TDelivery& ADelivery, const TFsStatus& AStatus, TEffect& AInto);
  // The delivery is over: what went is deleted (a job), then 'X'.
  TEffect EndOfDelivery(TDelivery& ADelivery);
  // Counts the data frames of AInto from AFrom on as sent; the number of them.
  int FramesSent(TDelivery& ADelivery, TEffect& AInto, size_t AFrom);
  void TakeAcks(TDelivery& ADelivery);
  static int32_t SeqDiff(int64_t A, int32_t B);
  void DeleteSentFiles(TDelivery& ADelivery);

  // The home directory of the account logged in.
  std::string HomeDir() const;
  // "%15s: " with a peer address.
  static std::string PeerPrefix(const std::string& APeerIP);
  // The activity stamps, wall clock and monotonic, set to now.
  void Touch();

  // Before login a connection's trace holds at most this many frame lines,
  // and a payload shows at most kPreLoginShown bytes of itself.
  static constexpr int kPreLoginTraceLines = 40;
  static constexpr size_t kPreLoginShown = 64;

 private:
  using THandler = TEffect (TSession::*)(const TRequest&);
  // Appends one frame to AOut and logs it (Say's work).
  void SayInto(std::string& AOut, char ACmd, int16_t ALen, const void* AData);
  static const THandler* DispatchTable();
  // Handles the frames complete in AData; returns the bytes consumed.
  size_t HandleFrames(const char* AData, size_t ALen, size_t AArrived);
  // Hands the job waited for to the runner, unless it has it; jobs that
  // the runner ends at once are followed by the next ones here, not nested.
  void RunPending();
  // The job is over: its effect, then the frames that waited.
  void JobDone();
  // A read of the next blocks while acknowledgements go on (only they do:
  // any other frame waits for it); ADone's effect once it is over.
  void RunAside(TAwait AJob);
  void Finished(std::function<TEffect()> ADone);
  TEffect HandleLogin(const TRequest& AFrame);
  // The login check in steps: BeginLogin reads the frame and decides the
  // password where no crypt is needed; when its result NeedsVerify, its
  // Verify runs (off the loop) before FinishLogin does the rest.
  struct TLoginTry;
  std::shared_ptr<TLoginTry> BeginLogin(const uint8_t* APayload, int ALen);
  bool FinishLogin(TLoginTry& ALogin, char ALetter);
  // The reply to a login whose password is decided; a right one first
  // looks for its home directory (and its zone) in a job.
  TEffect LoginReply(std::shared_ptr<TLoginTry> ALogin, char ALetter, bool ATimeStamp,
                     bool AUploadOnly);
  // A login whose password waits for crypt: checked off the loop, in its
  // lane of the bounded checks, or refused at once when it has no place.
  TEffect AwaitCheck(std::shared_ptr<TLoginTry> ALogin, char ALetter, bool ATimeStamp,
                     bool AUploadOnly);
  TEffect HandleL(const TRequest& AFrame);
  TEffect HandleIgnored(const TRequest&) { return {}; }
  // Disk work (on APool where given), then ADone's effect.
  static TEffect Await(std::function<void()> AWork, std::function<TEffect()> ADone,
                       TDiskPool* APool = nullptr);
  // A pause of AMs in which the input waits, then ADone's effect.
  static TEffect AwaitDelay(int AMs, std::function<TEffect()> ADone);
  // The answer to a refused login, logged in or not: ACounted, a refusal of
  // the password, counts towards MaxFailedLogins; a login refused for want
  // of a place to check it only waits the pause.
  TEffect RefusedLogin(bool ACounted = true);
  // A login from a penalised source: the connection is closed unanswered.
  TEffect ClosedByPenalty();
  // Whether a line of the frame trace is logged (see kPreLoginTraceLines).
  bool Trace();
  void Ended();  // the transfer under way is over
  void UpdateBusy();
  // Logged and counted once an upload is stored; its hook is queued.
  void UploadStored(const TUpload& AUpload);
  // A delivery cut short: the files confirmed are logged as delivered (and
  // kept), the one being sent as aborted.
  void EndDelivery(TDelivery& ADelivery, const char* AReason);
  void Delivered(const std::string& APath, int64_t ABytes, double ASeconds, bool ADeleted);
  void DeliveryAborted(const std::string& APath, int64_t ABytes, double ASeconds,
                       const char* AReason);
  // The time since A, in seconds.
  static double SecondsSince(std::chrono::steady_clock::time_point A);
  // The writer of this connection's uploads.
  TUploadWriter UploadWriter() const;
  // Ends an upload that will not be stored, off the loop when there is a
  // pool: its ".rcv" is kept with what reached it (see TUploadStore::Keep)
  // and the transfer log says how many bytes that is, with AReason or the
  // failure that kept the rest out; AThen follows that line. The record
  // stays, closed, answering TransferEnd.
  void EndUpload(TUpload& AUpload, std::string AReason, std::function<void()> AThen);
  // Stores the upload once all its bytes are written; the reply follows.
  TEffect StoreUpload(TUpload& AUpload);

  const TSessionEnv& FEnv;
  std::string& FOut;
  std::string FPeer;       // "%15s: " with PeerIP, made once
  std::string FSentPeer;   // the same with the address uncut, for the lines of frames sent
  std::string FAddress;    // the peer's whole address, for the system log
  bool FLoginTried = false;  // a login frame was handled
  bool FCloseRequested = false;
  int FTraceLines = 0;  // frame lines logged before login
  int FLockTries = 0;   // of the outbox request waiting for the lock
  std::unique_ptr<TAwait> FPending;
  bool FHandling = false;  // frames or a job's end are being handled: jobs start after
  bool FRunning = false;   // RunPending is under way
  bool FAside = false;     // a read ahead runs while acknowledgements go on
  bool FSendAfterRead = false;  // the window waits for that read's blocks
  std::atomic<bool> FBusy{false};
};

}  // namespace moxf
