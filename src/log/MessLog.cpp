// The message log and its helpers; see MessLog.h. FLock is held for every
// add and for the whole write-out, file work included, so lines reach the
// file in the order they were stamped.
#include "log/MessLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "platform/ServiceHost.h"

namespace moxf {

namespace {

constexpr int kDefaultMaxLines = 250;

// Closes the descriptor however the write-out leaves.
class TFdCloser {
 public:
  TFdCloser(TFileSystem& AFs, int AFd) : FFs(AFs), FFd(AFd) {}
  ~TFdCloser() { FFs.Close(FFd); }
  TFdCloser(const TFdCloser&) = delete;
  TFdCloser& operator=(const TFdCloser&) = delete;

 private:
  TFileSystem& FFs;
  int FFd;
};

// One line with CR LF in a single write; a failed write is not acted on,
// since the log has nowhere to report it.
void WriteLine(TFileSystem& AFs, int AFd, const std::string& AText) {
  std::string line;
  line.reserve(AText.size() + 2);
  line += AText;
  line += "\r\n";
  AFs.WriteAll(AFd, line.data(), line.size());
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

int TMessLog::Add(const std::string& AText) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FClosed) return -1;
  // Stamped inside the lock, so stamps never go back in file order.
  FLines.push_back(FormatLogStamp(FNow()) + " - " + AText);
  const int index = static_cast<int>(FLines.size()) - 1;
  if (FMaxLines > 0 && FLines.size() >= static_cast<size_t>(FMaxLines)) {
    WriteOut(std::string());
    return -1;
  }
  return index;
}

int TMessLog::DebugAdd(const std::string& AText) {
  if (!FDebugEnabled.load(std::memory_order_relaxed)) return -1;
  return Add(AText);
}

void TMessLog::Flush(const std::string& AFinalLine) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FClosed) return;
  WriteOut(AFinalLine);
}

void TMessLog::Close() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FClosed) return;
  // Closed even when this last write-out fails: the owner hears of the
  // failure, and the destructor must not try (and fail) a second time.
  FClosed = true;
  WriteOut(FHasStartLine ? std::string("End Log") : std::string());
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
  const size_t slash = FFileName.rfind('/');
  const size_t dot = FFileName.rfind('.');
  std::string base = FFileName, ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    base = FFileName.substr(0, dot);
    ext = FFileName.substr(dot);
  }
  return Format("%s%d%s", base.c_str(), ADay, ext.c_str());
}

void TMessLog::WriteOut(const std::string& AFinalLine) {
  if (FLines.empty() && AFinalLine.empty()) return;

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
  const int fd = isNew ? FFs.CreateNew(FCurrentName) : FFs.OpenAppend(FCurrentName);
  // On failure the lines stay buffered, the final line joins them with its
  // stamp, and a pending header stays pending: the next write-out loses nothing.
  if (fd < 0) {
    const std::string error = (isNew ? "Cannot create file " : "Cannot open file ") + FCurrentName;
    if (!AFinalLine.empty()) FLines.push_back(FormatLogStamp(FNow()) + " - " + AFinalLine);
    throw std::runtime_error(error);
  }
  {
    TFdCloser closer(FFs, fd);
    if (isNew || FHeaderPending) WriteLine(FFs, fd, std::string(21, '.') + " - " + VersionText());
    FHeaderPending = false;
    for (const std::string& line : FLines) WriteLine(FFs, fd, line);
    if (!AFinalLine.empty()) WriteLine(FFs, fd, FormatLogStamp(FNow()) + " - " + AFinalLine);
  }
  FLines.clear();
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
    if (AFs.Exists(aside)) AFs.DeleteFile(aside);
    AFs.RenameReplace(APath, aside);
  } catch (...) {
  }
}

std::string LogSafe(const std::string& AText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(AText.size());
  for (char ch : AText) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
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
