// The message log: timestamped lines buffered in memory and appended to a
// file (optionally a ring of day-numbered files) at a threshold, at Flush and
// at Close. Every public method is safe from any thread; FLock guards all
// state except FDebugEnabled, which DebugAdd reads without it. Lock order:
// a caller may hold the client registry's lock, never the reverse.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/FileSystem.h"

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

  // Index of the new line, or -1 when this call wrote the buffer out.
  // Throws std::runtime_error ("Cannot create file %s" / "Cannot open file
  // %s") when the file cannot be opened; the lines then stay buffered.
  int Add(const std::string& AText);
  int DebugAdd(const std::string& AText);  // -1 and nothing while debug is off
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

 private:
  void WriteOut(const std::string& AFinalLine);  // FLock held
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
};

// The full program path, "   Version - " and the four version numbers, each
// followed by a full stop.
std::string VersionText();
// Deletes a file, or moves it aside to path + ".del"; never fails towards the caller.
void SafeDeleteFile(TFileSystem& AFs, const std::string& APath);

// Client-supplied text made safe for a log line: control bytes (below 32,
// and 127) become \xNN, so no client can forge or split lines.
std::string LogSafe(const std::string& AText);
// printf into a std::string.
std::string Format(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));

}  // namespace moxf
