// The fleet record: per account, the last login, upload and delivery, the
// refused logins and failed transfers of the last 24 hours and the counts
// of each of the last 90 days, kept across restarts in the data directory.
// TFleetState is the plain data (one thread at a time); TFleetRecord owns
// one, fed through a bounded queue and applied and written by a thread of
// its own, so that the event loops only ever take a short lock to queue.
//
// On disk each instance keeps two files of its own: a snapshot
// ("fleet-INSTANCE.rec", replaced crash-safely) and a journal
// ("fleet-INSTANCE.journal") to which each batch of events is appended and
// flushed, about once a second. The journal names the snapshot generation
// it follows; a reader applies it only to that snapshot. The journal is
// folded into a new snapshot when it grows, every few minutes and at the
// stop, so that a second's batch costs an append, never a rewrite of every
// account.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fleet/AccountEvents.h"
#include "platform/FileSystem.h"

namespace moxf {

constexpr int kFleetDays = 90;        // days of counts kept
constexpr int kFleetHours = 7 * 24;   // hours of fleet-wide syncs kept
constexpr const char* kFleetFilePrefix = "fleet-";
constexpr const char* kFleetSnapshotExt = ".rec";
constexpr const char* kFleetJournalExt = ".journal";

// One local day's counts of an account.
struct TDayCounts {
  int32_t Day = 0;  // days since 1970-01-01, local
  uint16_t Logins = 0, Uploads = 0, Deliveries = 0, Refused = 0, Failed = 0;
};

// Counts by hour (hours since the epoch), the oldest first.
using THourCounts = std::vector<std::pair<int32_t, uint32_t>>;

struct TAccountRecord {
  int64_t LoginAt = 0;  // 0: never
  std::string LoginAddress;
  char LoginLetter = 0;
  int64_t UploadAt = 0;
  std::string UploadName;
  int64_t UploadBytes = 0;
  int64_t DeliveryAt = 0;  // the last file of the last delivery
  int32_t DeliveryFiles = 0;
  int64_t DeliveryBytes = 0;
  std::string DeliverySession;  // whose files DeliveryFiles counts
  THourCounts Refused, Failed;  // the last 24 hours
  std::vector<TDayCounts> Days;  // the last kFleetDays, ascending
};

// Times in a record are Unix seconds; counts older than their window are
// dropped when an event arrives and when the view asks (Prune).
class TFleetState {
 public:
  void Apply(const TAccountEvent& AEvent);
  // Drops the hours and days older than their windows as of ANowSec.
  void Prune(int64_t ANowSec, int32_t AOffsetSec);
  // Adds AOther in: the latest of each "last", counts summed.
  void Merge(const TFleetState& AOther);

  std::map<std::string, TAccountRecord>& Accounts() { return FAccounts; }
  const std::map<std::string, TAccountRecord>& Accounts() const { return FAccounts; }
  const THourCounts& Syncs() const { return FSyncs; }  // accepted logins by hour, fleet-wide

  // The snapshot's text, and reading one (false with the reason for a
  // file that is not one; lines damaged inside are skipped).
  std::string Snapshot(uint64_t AGeneration) const;
  bool LoadSnapshot(const std::string& AText, uint64_t& AGeneration, std::string& AWhy);
  // Applies a journal's lines when it follows AGeneration; a torn last
  // line (a crash in the middle of an append) is left out. False when the
  // journal follows another generation.
  bool ApplyJournal(const std::string& AText, uint64_t AGeneration);

 private:
  std::map<std::string, TAccountRecord> FAccounts;
  THourCounts FSyncs;
};

// One event as a journal line, with its line end.
std::string JournalLine(const TAccountEvent& AEvent);
// The first line of a journal that follows AGeneration.
std::string JournalHeader(uint64_t AGeneration);

// The name of this instance's files: the host name and the port.
std::string FleetInstanceName(const std::string& AHost, int APort);



// Reads the snapshot and journal of one instance (APath without the
// extension) into AState; a journal replaced while it was read is read
// again. False with the reason when neither reads.
bool LoadFleetFiles(TFileSystem& AFs, const std::string& ABase, TFleetState& AState,
                    uint64_t& AGeneration, std::string& AWhy);

struct TFleetRecordOptions {
  std::string Dir;       // the data directory, ending with '/'
  std::string Instance;  // names the files
  std::string UsersDir;  // an account is recorded only while it has a home directory here
  int FlushMs = 1000;    // how often the queued events are applied and appended
  int CompactMs = 600000;  // how often the journal is folded into the snapshot at most
  size_t CompactBytes = size_t{4} << 20;  // a journal this long is folded at the next flush
  size_t QueueCapacity = 65536;  // events waiting; more are dropped (and counted)
  std::function<void(const std::string&)> Failure;  // a write that failed, once per streak
};

class TFleetRecord : public TAccountEventSink {
 public:
  TFleetRecord(TFileSystem& AFs, TFleetRecordOptions AOptions);
  ~TFleetRecord() override;  // Stop()
  TFleetRecord(const TFleetRecord&) = delete;
  TFleetRecord& operator=(const TFleetRecord&) = delete;

  // Reads what the files hold, folds it into a fresh snapshot and starts
  // the thread. False with the reason when the files cannot be written;
  // a damaged file is told and the record starts from what could be read.
  bool Start(std::string& AWhy);
  // Applies and writes what is queued, folds the journal and ends the thread.
  void Stop();

  // Any thread; never waits for the disk.
  void Post(TAccountEvent&& AEvent) override;

  // A copy of the state as the thread has applied it (for the status page).
  TFleetState Copy();
  // Events dropped for a full queue since the start.
  uint64_t Dropped();
  // Applies and writes what is queued now, and waits for it (tests).
  void FlushNow();

  std::string SnapshotPath() const { return FBase + kFleetSnapshotExt; }
  std::string JournalPath() const { return FBase + kFleetJournalExt; }

 private:
  void Run();
  // Applies AEvents and appends them to the journal; folds it when due.
  void WriteBatch(std::vector<TAccountEvent>& AEvents, bool AForceCompact);
  bool Compact(std::string& AWhy);
  bool Known(const std::string& AAccount);
  void Fail(const std::string& AText);

  TFileSystem& FFs;
  TFleetRecordOptions FOptions;
  std::string FBase;  // Dir + "fleet-" + Instance

  std::mutex FQueueLock;  // guards FQueue, FDropped, FStop, FFlushAsked, FFlushDone
  std::condition_variable FWake, FFlushed;
  std::vector<TAccountEvent> FQueue;
  uint64_t FDropped = 0;
  bool FStop = false;
  uint64_t FFlushAsked = 0, FFlushDone = 0;

  std::mutex FStateLock;  // guards FState; taken by the thread to apply, by Copy to read
  TFleetState FState;

  // The thread's own (and Start's and Stop's, before and after it runs).
  std::thread FThread;
  uint64_t FGeneration = 0;
  TFd FJournal;
  size_t FJournalBytes = 0;
  int64_t FCompactedAt = 0;  // NowTick of the last fold
  bool FFailing = false;     // a write failed; told once until one succeeds
};

}  // namespace moxf
