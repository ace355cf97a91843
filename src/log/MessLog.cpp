// The message log and its helpers; see MessLog.h. FLock is held for every
// add and for the whole write-out, file work included, so lines reach the
// file in the order they were stamped.
#include "log/MessLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/PathRules.h"
#include "platform/ServiceHost.h"

namespace moxf {

namespace {

constexpr int kDefaultMaxLines = 250;

// Closes the descriptor however the write-out leaves.
class TFdCloser {
 public:
  TFdCloser(TFileSystem& AFs, int AFd) : FFs(AFs), FFd(AFd) {}
  ~TFdCloser() { (void)FFs.Close(FFd); }
  TFdCloser(const TFdCloser&) = delete;
  TFdCloser& operator=(const TFdCloser&) = delete;

 private:
  TFileSystem& FFs;
  int FFd;
};

// One line with CR LF in a single write; false when it failed. The line
// counts as written all the same: it is not written twice.
TFsStatus WriteLine(TFileSystem& AFs, int AFd, const std::string& AText) {
  std::string line;
  line.reserve(AText.size() + 2);
  line += AText;
  line += "\r\n";
  return AFs.WriteAll(AFd, line.data(), line.size());
}

std::string WithReason(const std::string& AError, int AErrno) {
  return AErrno ? AError + ": " + std::strerror(AErrno) : AError;
}

}  // namespace

TMessLog::TMessLog(const std::string& AFileName, bool ADeleteOld, bool ARotate, bool ADayOfMonth,
                   bool AHeaderIfNew, TFileSystem& AFs, TNowFn ANow)
    : TMessLog(AFileName, "Start Log", ADeleteOld, ARotate, ADayOfMonth, AHeaderIfNew, AFs,
               std::move(ANow)) {}

TMessLog::TMessLog(const std::string& AFileName, const std::string& AStartLine, bool ADeleteOld,
                   bool ARotate, bool ADayOfMonth, bool AHeaderIfNew, TFileSystem& AFs,
                   TNowFn ANow)
    : FFs(AFs),
      FNow(std::move(ANow)),
      FFileName(MakeAbsolutePath(AFileName.empty() ? std::string("Messages.log") : AFileName)),
      FDeleteOld(ADeleteOld),
      FRotate(ARotate),
      FDayOfMonth(ADayOfMonth),
      FHeaderPending(!AHeaderIfNew),
      FMaxLines(kDefaultMaxLines) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FRotate) {
    // An existing file of today is continued, even one from an earlier week:
    // only a day change seen at a write-out begins a ring file afresh.
    FCurrentName = DayName(DayNumber());
  } else {
    FCurrentName = FFileName;
    if (FDeleteOld && FFs.FileExists(FCurrentName)) SafeDeleteFile(FFs, FCurrentName);
  }
  FHasStartLine = !AStartLine.empty();
  // Stamped now, written with the first write-out: the threshold is still
  // the default here, so this cannot write.
  if (FHasStartLine) FLines.push_back(FormatLogStamp(FNow()) + " - " + AStartLine);
}

TMessLog::~TMessLog() {
  try {
    Close();
  } catch (...) {
    // The owner that needs the failure calls Close() itself.
  }
}

void TMessLog::Buffer(const std::string& AText) {
  // Stamped inside the lock, so stamps never go back in file order. A log
  // that cannot write keeps only so much; what comes later is dropped.
  if (FLines.size() >= kMaxBufferedLines) {
    ++FDropped;
    ++FUnreportedDropped;
    return;
  }
  FLines.push_back(FormatLogStamp(FNow()) + " - " + AText);
}

int TMessLog::Add(const std::string& AText) {
  int result = -1;
  std::string report;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FClosed) return -1;
    try {
      const size_t before = FLines.size();
      Buffer(AText);
      if (FLines.size() > before) result = static_cast<int>(FLines.size()) - 1;
      if (FMaxLines > 0 && FLines.size() >= static_cast<size_t>(FMaxLines)) {
        result = -1;
        const std::string error = WriteOut(std::string());
        if (!error.empty()) NoteFailure();
      }
    } catch (const std::exception& e) {
      FLastError = e.what();
      NoteFailure();
      result = -1;
    } catch (...) {
      FLastError = "unknown failure";
      NoteFailure();
      result = -1;
    }
    report = DueReport(false);
  }
  Report(report);
  return result;
}

int TMessLog::DebugAdd(const std::string& AText) {
  if (!FDebugEnabled.load(std::memory_order_relaxed)) return -1;
  return Add(AText);
}

void TMessLog::AddNow(const std::string& AText) { WriteOutReported(AText); }

void TMessLog::WriteBuffered() { WriteOutReported(std::string()); }

void TMessLog::WriteOutReported(const std::string& AFinalLine) {
  std::string report;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FClosed) return;
    try {
      const std::string error = WriteOut(AFinalLine);
      if (!error.empty()) NoteFailure();
    } catch (const std::exception& e) {
      FLastError = e.what();
      NoteFailure();
    } catch (...) {
      FLastError = "unknown failure";
      NoteFailure();
    }
    report = DueReport(false);
  }
  Report(report);
}

void TMessLog::Flush(const std::string& AFinalLine) {
  std::string error, report;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FClosed) return;
    error = WriteOut(AFinalLine);
    report = DueReport(false);
  }
  Report(report);
  if (!error.empty()) throw std::runtime_error(error);
}

void TMessLog::Close() {
  std::string error, report;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FClosed) return;
    // Closed even when this last write-out fails: the owner hears of the
    // failure, and the destructor must not try (and fail) a second time.
    FClosed = true;
    error = WriteOut(FHasStartLine ? std::string("End Log") : std::string());
    report = DueReport(true);  // the last chance to tell what was held back
  }
  Report(report);
  if (!error.empty()) throw std::runtime_error(error);
}

void TMessLog::SetFailureReport(TReportFn AReport, TTickFn ATick) {
  std::lock_guard<std::mutex> guard(FLock);
  FReport = std::move(AReport);
  FTick = ATick ? std::move(ATick) : TTickFn(NowTick);
}

long long TMessLog::FailureCount() {
  std::lock_guard<std::mutex> guard(FLock);
  return FFailures;
}

long long TMessLog::DroppedCount() {
  std::lock_guard<std::mutex> guard(FLock);
  return FDropped;
}

void TMessLog::NoteFailure() {
  ++FFailures;
  ++FUnreportedFailures;
}

std::string TMessLog::DueReport(bool AForce) {
  if (FUnreportedFailures == 0 && FUnreportedDropped == 0) return {};
  const int64_t now = FTick();
  if (!AForce && FEverReported && now - FLastReport < kReportEveryMs) return {};
  std::string text = Format("Message log failure: %s (%lld failed write-out(s), %lld dropped line(s)",
                            FLastError.c_str(), FUnreportedFailures, FUnreportedDropped);
  text += FEverReported ? " since the last report)" : ")";
  FEverReported = true;
  FLastReport = now;
  FUnreportedFailures = 0;
  FUnreportedDropped = 0;
  return text;
}

void TMessLog::Report(const std::string& AText) {
  if (AText.empty() || !FReport) return;
  try {
    FReport(AText);
  } catch (...) {
    // nowhere left to tell
  }
}

int TMessLog::MaxLines() {
  std::lock_guard<std::mutex> guard(FLock);
  return FMaxLines;
}

void TMessLog::SetMaxLines(int AValue) {
  std::lock_guard<std::mutex> guard(FLock);
  FMaxLines = AValue;
}

std::string TMessLog::CurrentName() {
  std::lock_guard<std::mutex> guard(FLock);
  return FCurrentName;
}

size_t TMessLog::BufferedCount() {
  std::lock_guard<std::mutex> guard(FLock);
  return FLines.size();
}

int TMessLog::DayNumber() {
  const TDateParts parts = DecodeDateTime(FNow());
  return FDayOfMonth ? parts.Day : parts.DayOfWeek;
}

std::string TMessLog::DayName(int ADay) {
  FDay = ADay;
  // The extension starts at the last '.' of the file's own name, never at
  // one in a directory name.
  const size_t slash = LastPathDelim(FFileName);
  const size_t dot = FFileName.rfind('.');
  std::string base = FFileName, ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    base = FFileName.substr(0, dot);
    ext = FFileName.substr(dot);
  }
  return Format("%s%d%s", base.c_str(), ADay, ext.c_str());
}

std::string TMessLog::WriteOut(const std::string& AFinalLine) {
  if (FLines.empty() && AFinalLine.empty()) return {};

  if (FRotate) {
    const int day = DayNumber();
    if (day != FDay) {
      FCurrentName = DayName(day);
      // The ring comes round again: last week's (or month's) file of this
      // day is begun afresh.
      if (FDeleteOld && FFs.FileExists(FCurrentName)) SafeDeleteFile(FFs, FCurrentName);
    }
  }

  const bool isNew = !FFs.Exists(FCurrentName);
  const TFd fd = isNew ? FFs.CreateNew(FCurrentName) : FFs.OpenAppend(FCurrentName);
  // On failure the lines stay buffered, the final line joins them with its
  // stamp, and a pending header stays pending: the next write-out loses nothing.
  if (fd < 0) {
    const int err = fd.Error;
    const std::string error = (isNew ? "Cannot create file " : "Cannot open file ") + FCurrentName;
    if (!AFinalLine.empty()) Buffer(AFinalLine);
    FLastError = WithReason(error, err);
    return error;
  }
  int writeError = -1;  // the errno of the first line that failed, if one did
  {
    TFdCloser closer(FFs, fd);
    const auto write = [&](const std::string& ALine) {
      const TFsStatus written = WriteLine(FFs, fd, ALine);
      if (!written && writeError < 0) writeError = written.Error;
    };
    if (isNew || FHeaderPending) write(std::string(21, '.') + " - " + VersionText());
    FHeaderPending = false;
    for (const std::string& line : FLines) write(line);
    if (!AFinalLine.empty()) write(FormatLogStamp(FNow()) + " - " + AFinalLine);
  }
  if (writeError >= 0) {
    FLastError = WithReason("Cannot write file " + FCurrentName, writeError);
    NoteFailure();
  }
  FLines.clear();
  return {};
}

std::string VersionText() {
  std::string text = ProgramPath() + "   Version - ";
#if defined(MOXF_VERSION_MAJOR) && defined(MOXF_VERSION_MINOR) && \
    defined(MOXF_VERSION_PATCH) && defined(MOXF_VERSION_TWEAK)
  // "+ 0" keeps a number that the build left empty from breaking the build.
  text += Format("%d.%d.%d.%d.", MOXF_VERSION_MAJOR + 0, MOXF_VERSION_MINOR + 0,
                 MOXF_VERSION_PATCH + 0, MOXF_VERSION_TWEAK + 0);
#endif
  return text;
}

void SafeDeleteFile(TFileSystem& AFs, const std::string& APath) {
  // Linux has no read-only attribute to clear; a file that cannot be
  // unlinked sits in a directory we may not change, and is moved aside where
  // that still works. Nothing is reported: the next write-out appends.
  try {
    if (AFs.DeleteFile(APath)) return;
    const std::string aside = APath + ".del";
    if (AFs.Exists(aside)) (void)AFs.DeleteFile(aside);
    (void)AFs.RenameReplace(APath, aside);
  } catch (...) {
  }
}

namespace {

// The length of the printable UTF-8 character that starts at AText[AAt]
// (2 to 4 bytes), or 0 when the bytes there are no such character:
// malformed, overlong, a surrogate, beyond U+10FFFF, a C1 control, or the
// line or paragraph separator.
size_t PrintableUtf8At(const std::string& AText, size_t AAt) {
  const auto byte = [&](size_t AIndex) {
    return AIndex < AText.size() ? static_cast<unsigned char>(AText[AIndex]) : 0u;
  };
  const unsigned c = byte(AAt);
  size_t len;
  unsigned cp, lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    const unsigned b = byte(AAt + i);
    if (b < (i == 1 ? lo : 0x80u) || b > (i == 1 ? hi : 0xBFu)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029) return 0;
  return len;
}

}  // namespace

std::string LogSafe(const std::string& AText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size();) {
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    if (c >= 32 && c < 127) {
      out += AText[i++];
      continue;
    }
    if (const size_t len = c >= 0x80 ? PrintableUtf8At(AText, i) : 0) {
      out.append(AText, i, len);
      i += len;
      continue;
    }
    // One byte at a time: what follows a broken sequence is looked at anew.
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
    ++i;
  }
  return out;
}

std::string Format(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  va_list again;
  va_copy(again, args);
  char small[256];
  const int len = std::vsnprintf(small, sizeof small, AFormat, args);
  va_end(args);
  std::string out;
  if (len > 0) {
    if (static_cast<size_t>(len) < sizeof small) {
      out.assign(small, static_cast<size_t>(len));
    } else {
      out.resize(static_cast<size_t>(len));
      std::vsnprintf(out.data(), out.size() + 1, AFormat, again);
    }
  }
  va_end(again);
  return out;
}

}  // namespace moxf
