// The message log: timestamped lines buffered in memory and appended to a
// file (optionally a ring of day-numbered files) at a threshold, at Flush and
// at Close. Every public method is safe from any thread; FLock guards all
// state except FDebugEnabled, which DebugAdd reads without it. Lock order:
// a caller may hold the client registry's lock, never the reverse. Add,
// DebugAdd and AddNow never throw: connections and the listener log through
// them, and a log that cannot be written must not end either.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log/ReportThrottle.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/PrintfFormat.h"

namespace moxf {

class TMessLog {
 public:
  // The short form logs "Start Log" as its start line.
  TMessLog(const std::string& AFileName, bool ADeleteOld, bool ARotate, bool ADayOfMonth,
           bool AHeaderIfNew, TFileSystem& AFs = DefaultFileSystem(), TNowFn ANow = NowLocal);
  TMessLog(const std::string& AFileName, const std::string& AStartLine, bool ADeleteOld,
           bool ARotate, bool ADayOfMonth, bool AHeaderIfNew,
           TFileSystem& AFs = DefaultFileSystem(), TNowFn ANow = NowLocal);
  // Writes out what is buffered (and "End Log"), swallowing a failure: an
  // owner that must know calls Close() first.
  ~TMessLog();
  TMessLog(const TMessLog&) = delete;
  TMessLog& operator=(const TMessLog&) = delete;

  // Index of the new line, or -1 when this call wrote the buffer out (or
  // had to drop the line). When the file cannot be opened the lines stay
  // buffered, at most kMaxBufferedLines of them (later ones are dropped),
  // and the failure is counted and given to the failure report.
  int Add(const std::string& AText);
  int DebugAdd(const std::string& AText);  // -1 and nothing while debug is off
  // A line logged whatever DebugEnabled says and written out at once with
  // everything buffered; a failure is counted like Add's.
  void AddNow(const std::string& AText);
  // Writes out what is buffered at once, whatever MaxLines says: the start
  // line as soon as the service serves, so that it is on disk while the
  // service runs. A failure is counted and reported like Add's, never thrown.
  void WriteBuffered();
  // Writes out at once. Throws std::runtime_error like Close when the file
  // cannot be opened: for the owner, at start and stop.
  void Flush(const std::string& AFinalLine);
  // The last write-out ("End Log" when a start line was logged). Throws like
  // Flush; nothing may be logged afterwards.
  void Close();

  int MaxLines();
  void SetMaxLines(int AValue);
  bool DebugEnabled() const { return FDebugEnabled.load(std::memory_order_relaxed); }
  void SetDebugEnabled(bool AValue) { FDebugEnabled.store(AValue, std::memory_order_relaxed); }

  std::string CurrentName();
  size_t BufferedCount();

  static constexpr size_t kMaxBufferedLines = 10000;
  static constexpr int64_t kReportEveryMs = TReportThrottle::kEveryMs;
  // Where failed write-outs (and dropped lines) are told: the first at
  // once, then at most once every kReportEveryMs of ATick, with the counts
  // since the last report; the rest at Close. Set before the log is shared.
  using TReportFn = std::function<void(const std::string&)>;
  void SetFailureReport(TReportFn AReport, TTickFn ATick = NowTick);
  long long FailureCount();  // write-outs that failed, since construction
  long long DroppedCount();  // lines dropped because the buffer was full

 private:
  // FLock held. Returns the error ("Cannot create file %s" / "Cannot open
  // file %s") when the file could not be opened, and keeps the lines; empty
  // once they were written (a line that failed to write is counted).
  std::string WriteOut(const std::string& AFinalLine);
  void NoteFailure();  // FLock held; counts a failure whose text is in FLastError
  void WriteOutReported(const std::string& AFinalLine);  // FLock not held; AddNow's work
  std::string DueReport(bool AForce);             // FLock held; text to report now, or empty
  void Report(const std::string& AText);          // FLock not held
  void Buffer(const std::string& AText);          // FLock held; stamps and keeps, or drops
  std::string DayName(int ADay);                  // sets FDay; FLock held
  int DayNumber();                                // today's day of the configured kind

  std::mutex FLock;
  TFileSystem& FFs;
  TNowFn FNow;
  std::vector<std::string> FLines;  // formatted, guarded by FLock
  std::string FFileName;            // absolute
  std::string FCurrentName;         // guarded by FLock
  bool FDeleteOld, FRotate, FDayOfMonth;
  int FDay = 0;                     // guarded by FLock
  bool FHasStartLine = false;
  bool FHeaderPending;              // guarded by FLock
  bool FClosed = false;             // guarded by FLock; set by Close(), nothing logs after it
  std::atomic<bool> FDebugEnabled{false};
  int FMaxLines = 250;              // guarded by FLock
  TReportFn FReport;                // set before the log is shared
  long long FFailures = 0;          // guarded by FLock, like the fields below
  long long FDropped = 0;
  long long FUnreportedFailures = 0;
  long long FUnreportedDropped = 0;
  std::string FLastError;           // of the latest failure, with the system's reason
  TReportThrottle FReports;         // the pace of the failure reports
};

// The full program path, "   Version - " and the four version numbers, each
// followed by a full stop.
std::string VersionText();
// Deletes a file, or moves it aside to path + ".del"; never fails towards the caller.
void SafeDeleteFile(TFileSystem& AFs, const std::string& APath);

// Client-supplied text made safe for a log line: every byte that is not part
// of printable UTF-8 becomes \xNN (control bytes, C1 controls, the line and
// paragraph separators, and bytes outside a valid sequence), so no client
// can forge or split lines; printable multi-byte characters pass unchanged.
std::string LogSafe(const std::string& AText);
// printf into a std::string, its format checked as the system's printf reads it.
std::string Format(const char* AFormat, ...) MOXF_PRINTF_FORMAT(1, 2);

}  // namespace moxf
