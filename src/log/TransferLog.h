// The transfer log: one line per event of a connection (logins, uploads,
// deliveries, the end of a connection), always on, whatever DebugLog says.
// It is meant for grep, awk and fail2ban: UTF-8, LF line ends, an ISO-8601
// time with the UTC offset, then key=value fields; texts that come from a
// client are quoted, with '"', '\' and every byte that is not printable
// UTF-8 written as \xNN. Where the system turns log files (logrotate) it is
// one file, "Transfer.log", only ever appended to, and opened again when its
// name comes to name another file or none; elsewhere its files form a ring
// of seven, one per day of the week (1 = Sunday), beside the message log,
// each begun afresh when its day comes round again. Every line is written at once, in one append (a batch
// writes its lines together); under systemd it also goes to the system log's
// queue, which never holds the caller up. Connections that end without a
// login attempt, and connections refused as they were accepted, are summed
// up, at most one line a minute; past a day's size cap, only the lines that
// belong to no login are counted instead of written. Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/CloseReasons.h"
#include "log/ReportThrottle.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/PathRules.h"

namespace moxf {

class TSystemLog;

// A moment of the wall clock as the transfer log writes it.
struct TWallTime {
  int64_t UnixSec = 0;
  int32_t MSec = 0;
  int32_t OffsetSec = 0;  // local time minus UTC
};
using TWallClockFn = std::function<TWallTime()>;
TWallTime WallNow();

// Who an event belongs to: the connection's short id and its peer, uncut.
struct TTransferPeer {
  std::string Session;
  std::string Address;
  int Port = 0;
};

// Whose a line is, for the day's size cap: the lines of a connection that
// logged in are written past it, the lines of no login are held back.
enum class TLineOf { NoLogin, Login };

// Why a connection was closed as it was accepted, before it was served.
enum class TAcceptRefusal { Penalty, Limit, ProxyHeader };
inline constexpr size_t kAcceptRefusals = 3;

// How the transfer log's files are laid out: one file that the system's
// rotation turns, or a weekly ring of the server's own.
enum class TTransferFiles { OneFile, WeeklyRing };

class TTransferLog {
 public:
  // ADir holds "Transfer.log", or the ring ("Transfer1.log" ..
  // "Transfer7.log") where the system has no rotation of its own; AIdent
  // names the lines in the system log, when ASystemLog is set.
  TTransferLog(std::string ADir, TFileSystem& AFs = DefaultFileSystem(),
               TWallClockFn AClock = WallNow, bool ASystemLog = false,
               std::string AIdent = "MoxalFServer");
  ~TTransferLog();
  TTransferLog(const TTransferLog&) = delete;
  TTransferLog& operator=(const TTransferLog&) = delete;

  // A new connection's id: eight hex digits, distinct within a run.
  static std::string NewSessionId();

  void LoginAccepted(const TTransferPeer& APeer, const std::string& AAccount, char AVariant);
  void LoginRefused(const TTransferPeer& APeer, const std::string& AAccount, char AVariant,
                    const std::string& AReason);
  void UploadDone(const TTransferPeer& APeer, const std::string& AAccount,
                  const std::string& AClientName, const std::string& AStored, int64_t ABytes,
                  double ASeconds);
  void UploadFailed(const TTransferPeer& APeer, const std::string& AAccount,
                    const std::string& AClientName, const std::string& ATempName, int64_t ABytes,
                    const std::string& AReason);
  void Delivered(const TTransferPeer& APeer, const std::string& AAccount, const std::string& APath,
                 int64_t ABytes, double ASeconds, bool ADeleted);
  void DeliveryAborted(const TTransferPeer& APeer, const std::string& AAccount,
                       const std::string& APath, int64_t ABytes, double ASeconds,
                       const std::string& AReason);
  // AReason: a word of kCloseReasons ("client", "idle", ...). With an
  // account the line is written past the size cap; without one, the cap
  // holds it back.
  void Closed(const TTransferPeer& APeer, const std::string& AAccount, const char* AReason);
  void Closed(const TTransferPeer& APeer, const std::string& AAccount, TCloseReason AReason) {
    Closed(APeer, AAccount, CloseReasonText(AReason));
  }
  // What a delivery to AAccount held back for a later request: each file of
  // AHeld (its name and why) gets an "event=held-back" line once per wait,
  // not again while it waits for the same reason. ADone: files of the
  // delivery that wait no longer (delivered, or dropped for good); AWhole:
  // the delivery looked at all it queued, so that the account's other files
  // that were held back wait no longer either. A file whose wait is over is
  // told again when it is next held back.
  void HeldBack(const TTransferPeer& APeer, const std::string& AAccount,
                const std::vector<std::pair<std::string, std::string>>& AHeld,
                const std::vector<std::string>& ADone, bool AWhole);
  // Waits remembered; past it the oldest is forgotten (and may be told again).
  static constexpr size_t kMaxHeldBack = 4096;
  // A connection closed as it was accepted. One source refused for one
  // reason is written at once as a "closed" line without an account; the
  // next refusals within the minute after that line are counted and told
  // in one "event=refused-summary" line once the minute is over, so that a
  // flood from one address cannot fill the day's file.
  void RefusedAtAccept(const std::string& AAddress, int APort, TAcceptRefusal AReason);
  // Sources (by reason) counted apart; refusals from further ones, while
  // the table is full, are counted together by reason as "peer=other".
  static constexpr size_t kMaxRefusalSources = 256;
  // A connection that ended without any login attempt: counted by its
  // reason and told in a summary ("event=unauthenticated-closed").
  void ClosedWithoutLogin(TCloseReason AReason);
  // The same by the reason's word; a word outside kCloseReasons counts as
  // an error.
  void ClosedWithoutLogin(const char* AReason) {
    TCloseReason reason = TCloseReason::Error;
    CloseReasonOf(AReason, reason);
    ClosedWithoutLogin(reason);
  }
  // Writes the summaries whose minute is over, or with AForce every one
  // that has counts (at the stop), and forgets the refused sources that
  // were quiet for a minute. The idle sweep calls it, so that counts do not
  // wait for the next event.
  void WriteSummaries(bool AForce);

  // Where the lines go besides the files (the system log's queue); null:
  // nowhere, unless the constructor was asked for a system log of its own.
  void SetSystemLog(TSystemLog* ASystemLog);
  // The size a day's lines may reach in the file (0: no cap). Past it, the lines that
  // belong to no login (closed lines without an account, the summaries of
  // unauthenticated and refused connections) are counted and summed up
  // ("event=log-capped"); the lines of connections that logged in, refused
  // logins and the server's own events are written all the same.
  void SetMaxFileBytes(int64_t ABytes);
  static constexpr int64_t kSummaryEveryMs = 60000;

  // The files' layout (set before the first line); by default the system's.
  void SetLayout(TTransferFiles ALayout);
  static constexpr const char* kOneFileName = "Transfer.log";
  // How often, at most, a line's write looks whether the name still names
  // the open file (a rotation renamed or removed it).
  static constexpr int64_t kNameCheckEveryMs = 1000;

  // Opens today's file at once (creating it), so that a watcher finds it
  // before the first event; a failure is reported like a lost line's.
  void OpenNow();
  // Lets go of the open file, so that the next line opens the file at the
  // name again (a reload does it, after a rotation that kept no name). The
  // day's count for the size cap stays.
  void Reopen();
  // Where the failures to write a line are told: the first at once, then at
  // most once every kReportEveryMs of ATick, with the lines lost since the
  // last report; what is left at WriteSummaries(true). Set before the log
  // is shared.
  using TReportFn = std::function<void(const std::string&)>;
  void SetFailureReport(TReportFn AReport, TTickFn ATick = NowTick);
  static constexpr int64_t kReportEveryMs = TReportThrottle::kEveryMs;

  // Lines that could not be written since the start.
  uint64_t Failures() const;
  std::string CurrentName();

  // The line's fields, for callers that add an event of their own; only
  // with TLineOf::Login is it written past the size cap.
  void Write(const TTransferPeer& APeer, const char* AEvent, const std::string& AFields,
             TLineOf AOf = TLineOf::NoLogin);
  // An event of the server itself, of no connection (a reload of the
  // settings): "event=AEvent" and AFields, written past the size cap too.
  void ServerEvent(const char* AEvent, const std::string& AFields);

  // While a batch lives, the lines that its thread writes to ALog are kept
  // and leave together, in one append, when it ends: for a burst of events
  // such as the files of one delivery. Only the lines that the size cap
  // never holds back join it (the others go at once), so that the cap
  // never keeps a batch out for one line of another kind. Batches do not
  // nest.
  class TBatch {
   public:
    explicit TBatch(TTransferLog* ALog);
    ~TBatch();
    TBatch(const TBatch&) = delete;
    TBatch& operator=(const TBatch&) = delete;

   private:
    TTransferLog* FLog;
    std::string FLines;
    TWallTime FFirst;
    friend class TTransferLog;
  };

 private:
  // FLock held; the descriptor of today's file, or -1 and why.
  TFd OpenFor(const TWallTime& ANow);
  TFd OpenOneFile(const TWallTime& ANow);  // likewise, for the one file
  TFd OpenAtName();  // FLock held: FCurrentName opened to append, created if missing
  // AExempt: written past the size cap too (lines of a login, refused
  // logins, the server's own events).
  void Append(const TWallTime& ANow, const std::string& ALines, bool AExempt = false);
  void AppendLocked(const TWallTime& ANow, const std::string& ALines, bool AExempt);  // FLock held
  void Emit(const TWallTime& ANow, const std::string& ABody, bool AExempt);
  // FLock held: writes ALines to the open file, or counts them as failed.
  void WriteOpen(const std::string& ALines);
  // FLock held: ALines were lost (AError says why, with the system's reason).
  void NoteFailure(const std::string& AError, const std::string& ALines);
  std::string DueReport(bool AForce);    // FLock held; text to report now, or empty
  void Report(const std::string& AText);  // FLock not held
  // FLock held: the line of the lines dropped by the cap, or empty.
  std::string CappedLine(const TWallTime& ANow, bool AForce);
  std::string UnauthenticatedLine(const TWallTime& ANow, bool AForce);  // likewise
  // Refusals at accept of one source (or of the others) for one reason,
  // counted since the line at once or the latest summary.
  struct TRefusalTally {
    TWallTime Start;     // of the minute under way: the line at once, or the latest summary
    TWallTime Since;     // the first refusal counted
    uint64_t Count = 0;  // refusals not yet told
  };
  // FLock held: the summary of ATally, which starts a new minute.
  std::string RefusalLine(const TWallTime& ANow, const std::string& AAddress,
                          TAcceptRefusal AReason, TRefusalTally& ATally);
  // FLock held: the summaries due (all with counts, with AForce); forgets
  // the sources quiet for a minute.
  std::string RefusalLines(const TWallTime& ANow, bool AForce);

  std::string FDir;
  TFileSystem& FFs;
  TWallClockFn FClock;
  mutable std::mutex FLock;
  TTransferFiles FLayout = kTransferLogRing ? TTransferFiles::WeeklyRing : TTransferFiles::OneFile;
  int FFd = -1;       // guarded by FLock
  int64_t FDayKey = -1;  // local day that FSize counts; guarded by FLock
  int64_t FNameCheckedMs = 0;  // wall time of the latest look at the name; guarded by FLock
  std::string FCurrentName;  // guarded by FLock
  uint64_t FFailures = 0;    // lines lost; guarded by FLock, like the fields below
  uint64_t FUnreportedLost = 0;
  bool FReportPending = false;  // a failure not yet told
  TReportThrottle FReports;     // the pace of the failure reports
  std::string FLastError;       // of the latest failure
  TReportFn FReport;            // set before the log is shared
  TSystemLog* FSysLog = nullptr;           // set before the first line
  std::unique_ptr<TSystemLog> FOwnSysLog;  // when the constructor was asked for one
  int64_t FMaxBytes = 0;                   // guarded by FLock
  int64_t FSize = 0;         // of the day's lines in the file; guarded by FLock
  uint64_t FCapped = 0;      // lines dropped by the cap, not yet told; guarded by FLock
  TWallTime FCappedSince;    // the first of them; guarded by FLock
  // Connections without a login attempt, by reason, not yet told.
  std::array<uint64_t, kCloseReasons.size()> FUnauth{};  // by TCloseReason; guarded by FLock
  TWallTime FUnauthSince;                          // the first of them; guarded by FLock
  // Refusals at accept by source and reason, at most kMaxRefusalSources
  // sources, so that a flood from many addresses cannot grow it; guarded
  // by FLock, like the tallies of the sources beyond it (by reason).
  std::map<std::pair<std::string, TAcceptRefusal>, TRefusalTally> FRefused;
  std::array<TRefusalTally, kAcceptRefusals> FRefusedOther{};
  // Files held back and told, by account and file: the reason told, and
  // when the wait began (a count, for forgetting the oldest). Guarded by FLock.
  struct TWait {
    std::string Reason;
    uint64_t Since = 0;
  };
  std::map<std::pair<std::string, std::string>, TWait> FWaits;
  uint64_t FWaitsBegun = 0;  // guarded by FLock
};

// A client's text as a quoted field value.
std::string TransferText(const std::string& AText);
// "2026-12-16T08:00:01.123+01:00".
std::string FormatIsoTime(const TWallTime& ATime);

}  // namespace moxf
