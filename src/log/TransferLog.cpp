// The transfer log; see TransferLog.h.
#include "log/TransferLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <string_view>

#include "log/MessLog.h"
#include "log/SystemLog.h"
#include "platform/Clock.h"
#include "platform/PathRules.h"
#include "platform/ServiceHost.h"

namespace moxf {

namespace {

constexpr int64_t kSecPerDay = 86400;

// Days since 1 January 1970 in local time; that day was a Thursday.
int64_t LocalDay(const TWallTime& ATime) {
  int64_t local = ATime.UnixSec + ATime.OffsetSec;
  return local >= 0 ? local / kSecPerDay : (local - kSecPerDay + 1) / kSecPerDay;
}

int DayOfWeek(int64_t ALocalDay) {  // 1 = Sunday .. 7 = Saturday
  return static_cast<int>(((ALocalDay + 4) % 7 + 7) % 7) + 1;
}

std::string Number(int64_t AValue) { return std::to_string(AValue); }

std::string Seconds(double AValue) { return Format("%.3f", AValue < 0 ? 0.0 : AValue); }

}  // namespace

TWallTime WallNow() {
  TWallTime t;
  WallClock(t.UnixSec, t.MSec, t.OffsetSec);
  return t;
}

std::string FormatIsoTime(const TWallTime& ATime) {
  const int64_t day = LocalDay(ATime);
  const int64_t secOfDay = ATime.UnixSec + ATime.OffsetSec - day * kSecPerDay;
  int y = 0, m = 0, d = 0;
  CivilFromDays(day, y, m, d);
  const int off = ATime.OffsetSec < 0 ? -ATime.OffsetSec : ATime.OffsetSec;
  return Format("%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03d%c%02d:%02d",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(secOfDay / 3600), static_cast<long long>(secOfDay / 60 % 60),
                static_cast<long long>(secOfDay % 60), ATime.MSec,
                ATime.OffsetSec < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

std::string TransferText(const std::string& AText) {
  // Quotes and backslashes first, so that the value ends at its closing
  // quote and every escape reads back one way; LogSafe does the rest.
  std::string pre;
  pre.reserve(AText.size() + 2);
  for (char c : AText) {
    if (c == '"')
      pre += "\\x22";
    else if (c == '\\')
      pre += "\\x5C";
    else
      pre += c;
  }
  return "\"" + LogSafe(pre) + "\"";
}

TTransferLog::TTransferLog(std::string ADir, TFileSystem& AFs, TWallClockFn AClock,
                           bool ASystemLog, std::string AIdent)
    : FDir(std::move(ADir)), FFs(AFs), FClock(std::move(AClock)) {
  if (!FDir.empty() && !IsPathDelim(FDir.back())) FDir += kPathDelim;
  if (ASystemLog) {
    FOwnSysLog = std::make_unique<TSystemLog>(TSystemLog::EventLogSink(AIdent));
    FSysLog = FOwnSysLog.get();
  }
}

TTransferLog::~TTransferLog() {
  if (FFd >= 0) (void)FFs.Close(FFd);
}

void TTransferLog::SetSystemLog(TSystemLog* ASystemLog) { FSysLog = ASystemLog; }

void TTransferLog::SetMaxFileBytes(int64_t ABytes) {
  std::lock_guard<std::mutex> g(FLock);
  FMaxBytes = ABytes < 0 ? 0 : ABytes;
}

std::string TTransferLog::NewSessionId() {
  static std::atomic<uint32_t> next{std::random_device{}()};
  return Format("%08x", static_cast<unsigned>(next.fetch_add(1, std::memory_order_relaxed)));
}

TFd TTransferLog::OpenAtName() {
  TFd opened = FFs.OpenAppend(FCurrentName);
  if (opened < 0) {
    // Made with the mode new files get, then opened again to append: every
    // write goes to the end, also after a rotation cut the file short.
    if (const TFd made = FFs.CreateNew(FCurrentName); made >= 0) (void)FFs.Close(made);
    opened = FFs.OpenAppend(FCurrentName);  // also when another process made it meanwhile
  }
  return opened;
}

namespace {
int64_t Ms(const TWallTime& ATime) { return ATime.UnixSec * 1000 + ATime.MSec; }

// Where the lines of the day ADate ("2026-12-16") begin in the open file AFd
// of ASize bytes: its lines begin with their time and follow each other in
// time, so the first line of the day is found by halving, a few small reads
// however long the file. A line longer than a read counts as the day's.
int64_t DayStart(TFileSystem& AFs, int AFd, int64_t ASize, const std::string& ADate) {
  constexpr size_t kLook = 8192;
  std::string buf(kLook + ADate.size() + 1, '\0');
  // The first line that begins at APos or after it, if it is of ADate or
  // later (or there is none).
  const auto fromHereOn = [&](int64_t APos) {
    const int64_t at = APos > 0 ? APos - 1 : 0;  // a line begins after a '\n'
    TSlice slice{buf.data(), buf.size()};
    const TFsCount got = AFs.ReadAt(AFd, at, &slice, 1);
    if (got < 0) return true;
    const std::string_view text(buf.data(), static_cast<size_t>(got.Count));
    size_t begin = 0;
    if (APos > 0) {
      const size_t nl = text.find('\n');
      if (nl == std::string_view::npos) return true;
      begin = nl + 1;
    }
    if (begin >= text.size()) return true;
    return text.substr(begin, ADate.size()) >= ADate;
  };
  int64_t lo = 0, hi = ASize;  // the first position whose next line is the day's lies in [lo, hi]
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (fromHereOn(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  // The line that begins at lo or after it.
  if (lo == 0 || lo >= ASize) return lo;
  TSlice slice{buf.data(), kLook};
  const TFsCount got = AFs.ReadAt(AFd, lo - 1, &slice, 1);
  const size_t nl = got > 0 ? std::string_view(buf.data(), static_cast<size_t>(got.Count)).find('\n')
                            : std::string_view::npos;
  return nl == std::string_view::npos ? lo : lo + static_cast<int64_t>(nl);
}
}  // namespace

TFd TTransferLog::OpenOneFile(const TWallTime& ANow) {
  const int64_t today = LocalDay(ANow);
  FCurrentName = FDir + kOneFileName;
  if (FFd >= 0 && FDayKey != today) {
    FDayKey = today;  // a new day: its lines count afresh, in the same file
    FSize = 0;
  }
  const int64_t nowMs = Ms(ANow);
  if (FFd >= 0 && (nowMs - FNameCheckedMs >= kNameCheckEveryMs || nowMs < FNameCheckedMs)) {
    FNameCheckedMs = nowMs;
    // A rotation renamed or removed the file: the next lines go to the file
    // at the name. Any other failure to look keeps the open file.
    TDirEntry named, open;
    const TFsStatus looked = FFs.Stat(FCurrentName, named);
    const bool gone = !looked && looked.Error == ENOENT;
    if (gone || (looked && FFs.StatFd(FFd, open) &&
                 (named.Device != open.Device || named.Inode != open.Inode))) {
      (void)FFs.Close(FFd);
      FFd = -1;
    }
  }
  if (FFd >= 0) return {FFd, 0};
  const TFd opened = OpenAtName();
  FFd = opened;
  if (FFd < 0) return opened;
  FNameCheckedMs = nowMs;
  if (FDayKey != today) {
    // The first open of the day (the start): the day's lines already there
    // count towards the cap, those of earlier days do not.
    FDayKey = today;
    TDirEntry entry, read;
    const int64_t todayStartNs = (today * kSecPerDay - ANow.OffsetSec) * 1000000000LL;
    FSize = 0;
    if (FFs.StatFd(FFd, entry) && entry.ModifiedNs >= todayStartNs) {
      // Read through a descriptor of its own (the one to append is for
      // writing only), if the name still names the same file.
      if (const TFd reader = FFs.OpenRead(FCurrentName); reader >= 0) {
        if (FFs.StatFd(reader, read) && read.Device == entry.Device && read.Inode == entry.Inode)
          FSize = read.Size - DayStart(FFs, reader, read.Size, FormatIsoTime(ANow).substr(0, 10));
        (void)FFs.Close(reader);
      }
    }
  }
  return opened;
}

TFd TTransferLog::OpenFor(const TWallTime& ANow) {
  if (FLayout == TTransferFiles::OneFile) return OpenOneFile(ANow);
  const int64_t today = LocalDay(ANow);
  if (FFd >= 0 && FDayKey == today) return {FFd, 0};
  if (FFd >= 0) (void)FFs.Close(FFd);
  FFd = -1;
  FCurrentName = FDir + "Transfer" + std::to_string(DayOfWeek(today)) + ".log";
  // A file last changed before today is last week's: begun afresh.
  TDirEntry found;
  const int64_t todayStartNs = (today * kSecPerDay - ANow.OffsetSec) * 1000000000LL;
  if (FFs.Stat(FCurrentName, found) && !found.IsDir && found.ChangeNs < todayStartNs)
    (void)FFs.DeleteFile(FCurrentName);
  TFd opened = OpenAtName();
  FFd = opened;
  if (FFd >= 0) {
    FDayKey = today;
    TDirEntry entry;
    FSize = FFs.StatFd(FFd, entry) ? entry.Size : 0;
  }
  return opened;
}

void TTransferLog::SetLayout(TTransferFiles ALayout) {
  std::lock_guard<std::mutex> g(FLock);
  FLayout = ALayout;
}

void TTransferLog::Reopen() {
  std::lock_guard<std::mutex> g(FLock);
  if (FFd >= 0) (void)FFs.Close(FFd);
  FFd = -1;
}

namespace {
// The batch of this thread, if one lives.
thread_local TTransferLog::TBatch* tBatch = nullptr;

std::string Body(const TTransferPeer& APeer, const char* AEvent, const std::string& AFields) {
  return "sess=" + APeer.Session + " peer=" + APeer.Address + " port=" +
         std::to_string(APeer.Port) + " event=" + AEvent + AFields;
}

// A minute since ASince is over (or the clock was set back).
bool SummaryDue(const TWallTime& ANow, const TWallTime& ASince) {
  const int64_t elapsed = Ms(ANow) - Ms(ASince);
  return elapsed >= TTransferLog::kSummaryEveryMs || elapsed < 0;
}
}  // namespace

void TTransferLog::Write(const TTransferPeer& APeer, const char* AEvent, const std::string& AFields,
                         TLineOf AOf) {
  Emit(FClock(), Body(APeer, AEvent, AFields), AOf == TLineOf::Login);
}

void TTransferLog::ServerEvent(const char* AEvent, const std::string& AFields) {
  Emit(FClock(), std::string("event=") + AEvent + AFields, true);
}

void TTransferLog::Emit(const TWallTime& ANow, const std::string& ABody, bool AExempt) {
  std::string line = FormatIsoTime(ANow) + " " + ABody + "\n";
  if (tBatch && tBatch->FLog == this && AExempt) {
    if (tBatch->FLines.empty()) tBatch->FFirst = ANow;
    tBatch->FLines += line;
  } else {
    Append(ANow, line, AExempt);
  }
  if (FSysLog) FSysLog->Add(ABody, false);
}

void TTransferLog::WriteOpen(const std::string& ALines) {
  if (FFd < 0) {
    NoteFailure("Cannot open file " + FCurrentName, ALines);
    return;
  }
  if (const TFsStatus written = FFs.WriteAll(FFd, ALines.data(), ALines.size()); !written) {
    const std::string why = written.Text();
    NoteFailure("Cannot write file " + FCurrentName + ": " + why, ALines);
    (void)FFs.Close(FFd);
    FFd = -1;  // opened afresh for the next line
    return;
  }
  FSize += static_cast<int64_t>(ALines.size());
}

void TTransferLog::NoteFailure(const std::string& AError, const std::string& ALines) {
  uint64_t lines = 0;
  for (char c : ALines) lines += c == '\n' ? 1 : 0;
  FFailures += lines;
  FUnreportedLost += lines;
  FLastError = AError;
  FReportPending = true;
}

std::string TTransferLog::DueReport(bool AForce) {
  if (!FReportPending || !FReport) return {};
  const TReportThrottle::TTurn turn = FReports.Take(AForce);
  if (turn == TReportThrottle::TTurn::NotYet) return {};
  std::string text = "Transfer log failure: " + FLastError + " (" +
                     std::to_string(FUnreportedLost) + " line(s) lost";
  text += turn == TReportThrottle::TTurn::Again ? " since the last report)" : ")";
  FUnreportedLost = 0;
  FReportPending = false;
  return text;
}

void TTransferLog::Report(const std::string& AText) {
  if (AText.empty()) return;
  try {
    FReport(AText);
  } catch (...) {
    // nowhere left to tell
  }
}

void TTransferLog::SetFailureReport(TReportFn AReport, TTickFn ATick) {
  std::lock_guard<std::mutex> g(FLock);
  FReport = std::move(AReport);
  FReports.SetTick(std::move(ATick));
}

void TTransferLog::OpenNow() {
  const TWallTime now = FClock();
  std::string report;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (const TFd opened = OpenFor(now); opened < 0) {
      const std::string why = opened.Text();
      NoteFailure("Cannot open file " + FCurrentName + ": " + why, std::string());
    }
    report = DueReport(false);
  }
  Report(report);
}

std::string TTransferLog::CappedLine(const TWallTime& ANow, bool AForce) {
  if (FCapped == 0 || (!AForce && !SummaryDue(ANow, FCappedSince))) return {};
  const std::string body = "event=log-capped dropped=" + std::to_string(FCapped) +
                           " since=" + FormatIsoTime(FCappedSince);
  FCapped = 0;
  if (FSysLog) FSysLog->Add(body, false);
  return FormatIsoTime(ANow) + " " + body + "\n";
}

std::string TTransferLog::UnauthenticatedLine(const TWallTime& ANow, bool AForce) {
  uint64_t count = 0;
  std::string reasons;
  for (size_t i = 0; i < FUnauth.size(); ++i)
    if (FUnauth[i] > 0) {
      count += FUnauth[i];
      reasons += std::string(" ") + kCloseReasons[i].Text + "=" + std::to_string(FUnauth[i]);
    }
  if (count == 0 || (!AForce && !SummaryDue(ANow, FUnauthSince))) return {};
  const std::string body = "event=unauthenticated-closed count=" + std::to_string(count) +
                           reasons + " since=" + FormatIsoTime(FUnauthSince);
  FUnauth.fill(0);
  if (FSysLog) FSysLog->Add(body, false);
  return FormatIsoTime(ANow) + " " + body + "\n";
}

void TTransferLog::Append(const TWallTime& ANow, const std::string& ALines, bool AExempt) {
  std::string report;
  {
    std::lock_guard<std::mutex> g(FLock);
    AppendLocked(ANow, ALines, AExempt);
    report = DueReport(false);
  }
  Report(report);
}

void TTransferLog::AppendLocked(const TWallTime& ANow, const std::string& ALines, bool AExempt) {
  // What the cap kept out of a day's file is told in that file, before the
  // next day's begins.
  if (FFd >= 0 && FDayKey != LocalDay(ANow)) {
    const std::string told = CappedLine(ANow, true);
    if (!told.empty()) WriteOpen(told);
  }
  if (const TFd opened = OpenFor(ANow); opened < 0) {
    const std::string why = opened.Text();
    NoteFailure("Cannot open file " + FCurrentName + ": " + why, ALines);
    return;
  }
  if (!AExempt && FMaxBytes > 0 && FSize + static_cast<int64_t>(ALines.size()) > FMaxBytes) {
    if (FCapped == 0) FCappedSince = ANow;
    for (char c : ALines) FCapped += c == '\n' ? 1 : 0;
    const std::string told = CappedLine(ANow, false);
    if (!told.empty()) WriteOpen(told);
    return;
  }
  WriteOpen(ALines);
}

void TTransferLog::ClosedWithoutLogin(TCloseReason AReason) {
  const TWallTime now = FClock();
  std::string told;
  {
    std::lock_guard<std::mutex> g(FLock);
    size_t at = CloseReasonIndex(AReason);
    if (at >= FUnauth.size()) at = CloseReasonIndex(TCloseReason::Error);
    bool first = true;
    for (uint64_t n : FUnauth) first = first && n == 0;
    if (first) FUnauthSince = now;
    ++FUnauth[at];
    told = UnauthenticatedLine(now, false);
  }
  if (!told.empty()) Append(now, told);
}

namespace {
// The close reason each refusal at accept is told as.
constexpr std::array<TCloseReason, kAcceptRefusals> kRefusalReasons = {
    TCloseReason::Penalty, TCloseReason::Limit, TCloseReason::ProxyHeader};
const char* RefusalName(TAcceptRefusal AReason) {
  return CloseReasonText(kRefusalReasons[static_cast<size_t>(AReason)]);
}
}  // namespace

std::string TTransferLog::RefusalLine(const TWallTime& ANow, const std::string& AAddress,
                                      TAcceptRefusal AReason, TRefusalTally& ATally) {
  const std::string body =
      "event=refused-summary peer=" + AAddress + " reason=" + RefusalName(AReason) +
      " count=" + std::to_string(ATally.Count) + " since=" + FormatIsoTime(ATally.Since);
  ATally.Count = 0;
  ATally.Start = ANow;
  if (FSysLog) FSysLog->Add(body, false);
  return FormatIsoTime(ANow) + " " + body + "\n";
}

std::string TTransferLog::RefusalLines(const TWallTime& ANow, bool AForce) {
  std::string lines;
  for (auto at = FRefused.begin(); at != FRefused.end();) {
    TRefusalTally& tally = at->second;
    const bool due = SummaryDue(ANow, tally.Start);
    if (tally.Count > 0 && (AForce || due)) {
      lines += RefusalLine(ANow, at->first.first, at->first.second, tally);
    } else if (tally.Count == 0 && due) {
      // Quiet for a minute: its next refusal is written at once again.
      at = FRefused.erase(at);
      continue;
    }
    ++at;
  }
  for (size_t i = 0; i < FRefusedOther.size(); ++i) {
    TRefusalTally& tally = FRefusedOther[i];
    if (tally.Count > 0 && (AForce || SummaryDue(ANow, tally.Start)))
      lines += RefusalLine(ANow, "other", static_cast<TAcceptRefusal>(i), tally);
  }
  return lines;
}

void TTransferLog::RefusedAtAccept(const std::string& AAddress, int APort, TAcceptRefusal AReason) {
  const TWallTime now = FClock();
  const auto count = [&now](TRefusalTally& ATally) {
    if (ATally.Count++ == 0) ATally.Since = now;
  };
  bool atOnce = false;
  std::string told;
  {
    std::lock_guard<std::mutex> g(FLock);
    auto key = std::make_pair(AAddress, AReason);
    auto found = FRefused.find(key);
    if (found == FRefused.end() && FRefused.size() >= kMaxRefusalSources) {
      // A flood from many addresses: no line at once, one count for them all.
      TRefusalTally& other = FRefusedOther[static_cast<size_t>(AReason)];
      if (other.Count == 0) other.Start = now;
      count(other);
      if (SummaryDue(now, other.Start)) told = RefusalLine(now, "other", AReason, other);
    } else if (found == FRefused.end()) {
      FRefused.emplace(std::move(key), TRefusalTally{now, now, 0});
      atOnce = true;
    } else if (TRefusalTally& tally = found->second; !SummaryDue(now, tally.Start)) {
      count(tally);
    } else if (tally.Count == 0) {
      tally.Start = now;  // a quiet minute since its last line
      atOnce = true;
    } else {
      count(tally);
      told = RefusalLine(now, AAddress, AReason, tally);
    }
  }
  // The first refusal of a source shows at once that it happens.
  if (atOnce) Closed({NewSessionId(), AAddress, APort}, "", RefusalName(AReason));
  if (!told.empty()) Append(now, told);
}

void TTransferLog::HeldBack(const TTransferPeer& APeer, const std::string& AAccount,
                            const std::vector<std::pair<std::string, std::string>>& AHeld,
                            const std::vector<std::string>& ADone, bool AWhole) {
  std::vector<const std::pair<std::string, std::string>*> tell;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (AHeld.empty() && FWaits.empty()) return;  // the usual delivery: nothing waits
    for (const auto& file : ADone) FWaits.erase({AAccount, file});
    if (AWhole) {
      // The account's files not held back this time wait no longer.
      for (auto at = FWaits.lower_bound({AAccount, std::string()});
           at != FWaits.end() && at->first.first == AAccount;) {
        const bool still = std::any_of(AHeld.begin(), AHeld.end(),
                                       [&](const auto& AFile) { return AFile.first == at->first.second; });
        at = still ? std::next(at) : FWaits.erase(at);
      }
    }
    for (const auto& held : AHeld) {
      auto [at, added] = FWaits.try_emplace({AAccount, held.first});
      if (!added && at->second.Reason == held.second) continue;  // told for this wait
      at->second = {held.second, ++FWaitsBegun};
      tell.push_back(&held);
      if (FWaits.size() > kMaxHeldBack) {
        auto oldest = FWaits.begin();
        for (auto it = FWaits.begin(); it != FWaits.end(); ++it)
          if (it->second.Since < oldest->second.Since) oldest = it;
        FWaits.erase(oldest);
      }
    }
  }
  for (const auto* held : tell)
    Write(APeer, "held-back",
          " account=" + TransferText(AAccount) + " file=" + TransferText(held->first) +
              " reason=" + held->second,
          TLineOf::Login);
}

void TTransferLog::WriteSummaries(bool AForce) {
  const TWallTime now = FClock();
  std::string unauthenticated, capped;
  {
    std::lock_guard<std::mutex> g(FLock);
    unauthenticated = UnauthenticatedLine(now, AForce) + RefusalLines(now, AForce);
    // Into the file whose lines were dropped, while it is open.
    capped = CappedLine(now, AForce);
    if (!capped.empty() && FFd >= 0) {
      WriteOpen(capped);
      capped.clear();
    }
  }
  if (!capped.empty()) Append(now, capped, true);
  if (!unauthenticated.empty()) Append(now, unauthenticated);
  // Failures held back by the minute are told here too, so that they do not
  // wait for the next line; at the stop, whatever is left.
  std::string report;
  {
    std::lock_guard<std::mutex> g(FLock);
    report = DueReport(AForce);
  }
  Report(report);
}

TTransferLog::TBatch::TBatch(TTransferLog* ALog) : FLog(ALog) {
  if (FLog && !tBatch) tBatch = this;
}

TTransferLog::TBatch::~TBatch() {
  if (tBatch != this) return;
  tBatch = nullptr;
  try {
    if (!FLines.empty()) FLog->Append(FFirst, FLines, true);
  } catch (...) {
    // out of memory: the lines are lost, the delivery goes on
  }
}

uint64_t TTransferLog::Failures() const {
  std::lock_guard<std::mutex> g(FLock);
  return FFailures;
}

std::string TTransferLog::CurrentName() {
  std::lock_guard<std::mutex> g(FLock);
  return FCurrentName;
}

void TTransferLog::LoginAccepted(const TTransferPeer& APeer, const std::string& AAccount,
                                 char AVariant) {
  Write(APeer, "login-accepted",
        " account=" + TransferText(AAccount) + " variant=" + TransferText(std::string(1, AVariant)),
        TLineOf::Login);
}

void TTransferLog::LoginRefused(const TTransferPeer& APeer, const std::string& AAccount,
                                char AVariant, const std::string& AReason) {
  // fail2ban reads these: each keeps its line, past the size cap too.
  Emit(FClock(),
       Body(APeer, "login-refused",
            " account=" + TransferText(AAccount) + " variant=" +
                TransferText(std::string(1, AVariant)) + " reason=" + TransferText(AReason)),
       true);
}

void TTransferLog::UploadDone(const TTransferPeer& APeer, const std::string& AAccount,
                              const std::string& AClientName, const std::string& AStored,
                              int64_t ABytes, double ASeconds) {
  Write(APeer, "upload-done",
        " account=" + TransferText(AAccount) + " name=" + TransferText(AClientName) +
            " stored=" + TransferText(AStored) + " bytes=" + Number(ABytes) +
            " seconds=" + Seconds(ASeconds),
        TLineOf::Login);
}

void TTransferLog::UploadFailed(const TTransferPeer& APeer, const std::string& AAccount,
                                const std::string& AClientName, const std::string& ATempName,
                                int64_t ABytes, const std::string& AReason) {
  Write(APeer, "upload-failed",
        " account=" + TransferText(AAccount) + " name=" + TransferText(AClientName) +
            " temp=" + TransferText(ATempName) + " bytes=" + Number(ABytes) +
            " reason=" + TransferText(AReason),
        TLineOf::Login);
}

void TTransferLog::Delivered(const TTransferPeer& APeer, const std::string& AAccount,
                             const std::string& APath, int64_t ABytes, double ASeconds,
                             bool ADeleted) {
  Write(APeer, "delivered",
        " account=" + TransferText(AAccount) + " path=" + TransferText(APath) +
            " bytes=" + Number(ABytes) + " seconds=" + Seconds(ASeconds) +
            " deleted=" + (ADeleted ? "yes" : "no"),
        TLineOf::Login);
}

void TTransferLog::DeliveryAborted(const TTransferPeer& APeer, const std::string& AAccount,
                                   const std::string& APath, int64_t ABytes, double ASeconds,
                                   const std::string& AReason) {
  Write(APeer, "delivery-aborted",
        " account=" + TransferText(AAccount) + " path=" + TransferText(APath) +
            " bytes=" + Number(ABytes) + " seconds=" + Seconds(ASeconds) +
            " reason=" + TransferText(AReason),
        TLineOf::Login);
}

void TTransferLog::Closed(const TTransferPeer& APeer, const std::string& AAccount,
                          const char* AReason) {
  // A connection that never logged in has no account: the cap may hold it back.
  Write(APeer, "closed", " account=" + TransferText(AAccount) + " reason=" + AReason,
        AAccount.empty() ? TLineOf::NoLogin : TLineOf::Login);
}

}  // namespace moxf
