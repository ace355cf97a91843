// The fleet record, its files and its thread; see FleetRecord.h.
#include "fleet/FleetRecord.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "platform/Clock.h"

namespace moxf {

namespace {

constexpr int64_t kSecPerDay = 86400;
constexpr int kRecentHours = 24;
constexpr const char* kSnapshotMagic = "moxfserv-fleet 1 gen=";
constexpr const char* kJournalMagic = "moxfserv-fleet-journal 1 gen=";

int64_t FloorDiv(int64_t A, int64_t B) { return A >= 0 ? A / B : -((-A + B - 1) / B); }
int32_t HourOf(int64_t AUnixSec) { return static_cast<int32_t>(FloorDiv(AUnixSec, 3600)); }
int32_t DayOf(int64_t AUnixSec, int32_t AOffsetSec) {
  return static_cast<int32_t>(FloorDiv(AUnixSec + AOffsetSec, kSecPerDay));
}

void Bump(uint16_t& ACount, uint32_t ABy = 1) {
  ACount = static_cast<uint16_t>(std::min<uint32_t>(ACount + ABy, 65535));
}

void AddHour(THourCounts& AHours, int32_t AHour, uint32_t ABy) {
  // Events arrive nearly in order: the hour is the last one, or a new last.
  auto it = AHours.end();
  while (it != AHours.begin() && std::prev(it)->first > AHour) --it;
  if (it != AHours.begin() && std::prev(it)->first == AHour)
    std::prev(it)->second += ABy;
  else
    AHours.insert(it, {AHour, ABy});
}

void DropHoursBefore(THourCounts& AHours, int32_t AFirst) {
  AHours.erase(AHours.begin(),
               std::find_if(AHours.begin(), AHours.end(),
                            [AFirst](const auto& AEntry) { return AEntry.first >= AFirst; }));
}

TDayCounts& DayEntry(std::vector<TDayCounts>& ADays, int32_t ADay) {
  auto it = ADays.end();
  while (it != ADays.begin() && std::prev(it)->Day > ADay) --it;
  if (it != ADays.begin() && std::prev(it)->Day == ADay) return *std::prev(it);
  TDayCounts fresh;
  fresh.Day = ADay;
  return *ADays.insert(it, fresh);
}

void DropDaysBefore(std::vector<TDayCounts>& ADays, int32_t AFirst) {
  ADays.erase(ADays.begin(), std::find_if(ADays.begin(), ADays.end(), [AFirst](const auto& ADay) {
                return ADay.Day >= AFirst;
              }));
}

// A field of a line: blanks, controls and '%' as %XX, the empty text as "-".
std::string Field(const std::string& AText) {
  if (AText.empty()) return "-";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : AText) {
    if (c <= 0x20 || c == 0x7f || c == '%' || (c == '-' && AText.size() == 1)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool Unfield(const std::string& AField, std::string& AText) {
  AText.clear();
  if (AField == "-") return true;
  for (size_t i = 0; i < AField.size(); ++i) {
    if (AField[i] != '%') {
      AText += AField[i];
      continue;
    }
    if (i + 2 >= AField.size()) return false;
    char* end = nullptr;
    const std::string hex = AField.substr(i + 1, 2);
    const long v = std::strtol(hex.c_str(), &end, 16);
    if (hex.size() != 2 || *end) return false;
    AText += static_cast<char>(v);
    i += 2;
  }
  return true;
}

std::vector<std::string> Words(const std::string& ALine) {
  std::vector<std::string> words;
  std::istringstream in(ALine);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool Number(const std::string& AText, int64_t& AValue) {
  if (AText.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(AText.c_str(), &end, 10);
  if (*end || errno) return false;
  AValue = v;
  return true;
}

std::string HoursText(const THourCounts& AHours) {
  if (AHours.empty()) return "-";
  std::string t;
  for (const auto& [hour, count] : AHours)
    t += (t.empty() ? "" : ";") + std::to_string(hour) + ":" + std::to_string(count);
  return t;
}

bool ReadHours(const std::string& AText, THourCounts& AHours) {
  AHours.clear();
  if (AText == "-") return true;
  std::istringstream in(AText);
  for (std::string item; std::getline(in, item, ';');) {
    const size_t colon = item.find(':');
    int64_t hour, count;
    if (colon == std::string::npos || !Number(item.substr(0, colon), hour) ||
        !Number(item.substr(colon + 1), count) || count < 0)
      return false;
    AddHour(AHours, static_cast<int32_t>(hour), static_cast<uint32_t>(count));
  }
  return true;
}

void AppendNumber(std::string& AOut, int64_t AValue) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, AValue).ptr;
  AOut.append(buf, end);
}

// Appended to AOut: the text of a snapshot of ten thousand accounts of
// ninety days each is written at every fold.
void AppendDays(std::string& AOut, const std::vector<TDayCounts>& ADays) {
  if (ADays.empty()) {
    AOut += '-';
    return;
  }
  bool first = true;
  for (const auto& d : ADays) {
    if (!first) AOut += ';';
    first = false;
    AppendNumber(AOut, d.Day);
    AOut += ':';
    for (uint16_t v : {d.Logins, d.Uploads, d.Deliveries, d.Refused, d.Failed}) {
      AppendNumber(AOut, v);
      AOut += ',';
    }
    AOut.pop_back();
  }
}

bool ReadDays(const std::string& AText, std::vector<TDayCounts>& ADays) {
  ADays.clear();
  if (AText == "-") return true;
  std::istringstream in(AText);
  for (std::string item; std::getline(in, item, ';');) {
    const size_t colon = item.find(':');
    int64_t day;
    if (colon == std::string::npos || !Number(item.substr(0, colon), day)) return false;
    std::istringstream counts(item.substr(colon + 1));
    int64_t v[5];
    int n = 0;
    for (std::string c; n < 5 && std::getline(counts, c, ',');)
      if (!Number(c, v[n++]) || v[n - 1] < 0) return false;
    if (n != 5) return false;
    TDayCounts& d = DayEntry(ADays, static_cast<int32_t>(day));
    Bump(d.Logins, static_cast<uint32_t>(v[0]));
    Bump(d.Uploads, static_cast<uint32_t>(v[1]));
    Bump(d.Deliveries, static_cast<uint32_t>(v[2]));
    Bump(d.Refused, static_cast<uint32_t>(v[3]));
    Bump(d.Failed, static_cast<uint32_t>(v[4]));
  }
  return true;
}

const char* KindWord(TAccountEventKind AKind) {
  switch (AKind) {
    case TAccountEventKind::LoginAccepted: return "login";
    case TAccountEventKind::LoginRefused: return "refused";
    case TAccountEventKind::UploadStored: return "upload";
    case TAccountEventKind::UploadFailed: return "upload-failed";
    case TAccountEventKind::Delivered: return "delivered";
    case TAccountEventKind::DeliveryFailed: return "delivery-failed";
  }
  return "?";
}

bool KindOf(const std::string& AWord, TAccountEventKind& AKind) {
  for (auto k : {TAccountEventKind::LoginAccepted, TAccountEventKind::LoginRefused,
                 TAccountEventKind::UploadStored, TAccountEventKind::UploadFailed,
                 TAccountEventKind::Delivered, TAccountEventKind::DeliveryFailed})
    if (AWord == KindWord(k)) {
      AKind = k;
      return true;
    }
  return false;
}

// The generation a first line names after AMagic, or false.
bool Generation(const std::string& AText, const char* AMagic, uint64_t& AGeneration,
                size_t& ABodyAt) {
  const size_t eol = AText.find('\n');
  const std::string magic = AMagic;
  if (eol == std::string::npos || AText.compare(0, magic.size(), magic) != 0) return false;
  int64_t gen;
  if (!Number(AText.substr(magic.size(), eol - magic.size()), gen) || gen < 0) return false;
  AGeneration = static_cast<uint64_t>(gen);
  ABodyAt = eol + 1;
  return true;
}

bool ParseEvent(const std::string& ALine, TAccountEvent& AEvent) {
  const std::vector<std::string> w = Words(ALine);
  int64_t unix, offset, bytes;
  std::string letter;
  if (w.size() != 10 || w[0] != "E" || !KindOf(w[1], AEvent.Kind) || !Number(w[2], unix) ||
      !Number(w[3], offset) || !Unfield(w[4], AEvent.Account) || AEvent.Account.empty() ||
      !Unfield(w[5], AEvent.Session) || !Unfield(w[6], AEvent.Address) ||
      !Unfield(w[7], letter) || letter.size() > 1 || !Unfield(w[8], AEvent.Name) ||
      !Number(w[9], bytes))
    return false;
  AEvent.UnixSec = unix;
  AEvent.OffsetSec = static_cast<int32_t>(offset);
  AEvent.Letter = letter.empty() ? 0 : letter[0];
  AEvent.Bytes = bytes;
  return true;
}

}  // namespace

void TFleetState::Apply(const TAccountEvent& E) {
  TAccountRecord& r = FAccounts[E.Account];
  const int32_t hour = HourOf(E.UnixSec), day = DayOf(E.UnixSec, E.OffsetSec);
  TDayCounts& counts = DayEntry(r.Days, day);
  switch (E.Kind) {
    case TAccountEventKind::LoginAccepted:
      if (E.UnixSec >= r.LoginAt) {
        r.LoginAt = E.UnixSec;
        r.LoginAddress = E.Address;
        r.LoginLetter = E.Letter;
      }
      Bump(counts.Logins);
      AddHour(FSyncs, hour, 1);
      DropHoursBefore(FSyncs, hour - kFleetHours + 1);
      break;
    case TAccountEventKind::LoginRefused:
      AddHour(r.Refused, hour, 1);
      Bump(counts.Refused);
      break;
    case TAccountEventKind::UploadStored:
      if (E.UnixSec >= r.UploadAt) {
        r.UploadAt = E.UnixSec;
        r.UploadName = E.Name;
        r.UploadBytes = E.Bytes;
      }
      Bump(counts.Uploads);
      break;
    case TAccountEventKind::Delivered:
      if (E.Session == r.DeliverySession && !E.Session.empty()) {
        r.DeliveryFiles += 1;
        r.DeliveryBytes += E.Bytes;
      } else {
        r.DeliverySession = E.Session;
        r.DeliveryFiles = 1;
        r.DeliveryBytes = E.Bytes;
      }
      r.DeliveryAt = std::max(r.DeliveryAt, E.UnixSec);
      Bump(counts.Deliveries);
      break;
    case TAccountEventKind::UploadFailed:
    case TAccountEventKind::DeliveryFailed:
      AddHour(r.Failed, hour, 1);
      Bump(counts.Failed);
      break;
  }
  DropHoursBefore(r.Refused, hour - kRecentHours + 1);
  DropHoursBefore(r.Failed, hour - kRecentHours + 1);
  DropDaysBefore(r.Days, day - kFleetDays + 1);
}

void TFleetState::Prune(int64_t ANowSec, int32_t AOffsetSec) {
  const int32_t hour = HourOf(ANowSec), day = DayOf(ANowSec, AOffsetSec);
  DropHoursBefore(FSyncs, hour - kFleetHours + 1);
  for (auto& [name, r] : FAccounts) {
    DropHoursBefore(r.Refused, hour - kRecentHours + 1);
    DropHoursBefore(r.Failed, hour - kRecentHours + 1);
    DropDaysBefore(r.Days, day - kFleetDays + 1);
  }
}

void TFleetState::Merge(const TFleetState& AOther) {
  for (const auto& [hour, count] : AOther.FSyncs) AddHour(FSyncs, hour, count);
  for (const auto& [name, o] : AOther.FAccounts) {
    auto [it, fresh] = FAccounts.try_emplace(name, o);
    if (fresh) continue;
    TAccountRecord& r = it->second;
    if (o.LoginAt > r.LoginAt) {
      r.LoginAt = o.LoginAt;
      r.LoginAddress = o.LoginAddress;
      r.LoginLetter = o.LoginLetter;
    }
    if (o.UploadAt > r.UploadAt) {
      r.UploadAt = o.UploadAt;
      r.UploadName = o.UploadName;
      r.UploadBytes = o.UploadBytes;
    }
    if (o.DeliveryAt > r.DeliveryAt) {
      r.DeliveryAt = o.DeliveryAt;
      r.DeliveryFiles = o.DeliveryFiles;
      r.DeliveryBytes = o.DeliveryBytes;
      r.DeliverySession = o.DeliverySession;
    }
    for (const auto& [hour, count] : o.Refused) AddHour(r.Refused, hour, count);
    for (const auto& [hour, count] : o.Failed) AddHour(r.Failed, hour, count);
    for (const auto& d : o.Days) {
      TDayCounts& mine = DayEntry(r.Days, d.Day);
      Bump(mine.Logins, d.Logins);
      Bump(mine.Uploads, d.Uploads);
      Bump(mine.Deliveries, d.Deliveries);
      Bump(mine.Refused, d.Refused);
      Bump(mine.Failed, d.Failed);
    }
  }
}

std::string TFleetState::Snapshot(uint64_t AGeneration) const {
  std::string t = kSnapshotMagic + std::to_string(AGeneration) + "\n";
  t.reserve(FAccounts.size() * 256);
  t += "S " + HoursText(FSyncs) + "\n";
  const auto field = [&t](const std::string& AText) {
    t += ' ';
    t += Field(AText);
  };
  const auto number = [&t](int64_t AValue) {
    t += ' ';
    AppendNumber(t, AValue);
  };
  for (const auto& [name, r] : FAccounts) {
    t += 'A';
    field(name);
    number(r.LoginAt);
    field(r.LoginAddress);
    field(r.LoginLetter ? std::string(1, r.LoginLetter) : std::string());
    number(r.UploadAt);
    field(r.UploadName);
    number(r.UploadBytes);
    number(r.DeliveryAt);
    number(r.DeliveryFiles);
    number(r.DeliveryBytes);
    field(r.DeliverySession);
    t += ' ' + HoursText(r.Refused) + ' ' + HoursText(r.Failed) + ' ';
    AppendDays(t, r.Days);
    t += '\n';
  }
  return t;
}

bool TFleetState::LoadSnapshot(const std::string& AText, uint64_t& AGeneration,
                               std::string& AWhy) {
  size_t at = 0;
  if (!Generation(AText, kSnapshotMagic, AGeneration, at)) {
    AWhy = "not a fleet record";
    return false;
  }
  size_t damaged = 0;
  while (at < AText.size()) {
    size_t eol = AText.find('\n', at);
    if (eol == std::string::npos) eol = AText.size();
    const std::vector<std::string> w = Words(AText.substr(at, eol - at));
    at = eol + 1;
    if (w.size() == 2 && w[0] == "S") {
      THourCounts hours;
      if (ReadHours(w[1], hours)) {
        for (const auto& [hour, count] : hours) AddHour(FSyncs, hour, count);
        continue;
      }
    }
    std::string name, letter;
    TAccountRecord r;
    int64_t n[7];
    if (w.size() == 15 && w[0] == "A" && Unfield(w[1], name) && !name.empty() &&
        Number(w[2], n[0]) && Unfield(w[3], r.LoginAddress) && Unfield(w[4], letter) &&
        letter.size() <= 1 && Number(w[5], n[1]) && Unfield(w[6], r.UploadName) &&
        Number(w[7], n[2]) && Number(w[8], n[3]) && Number(w[9], n[4]) && Number(w[10], n[5]) &&
        Unfield(w[11], r.DeliverySession) && ReadHours(w[12], r.Refused) &&
        ReadHours(w[13], r.Failed) && ReadDays(w[14], r.Days)) {
      r.LoginAt = n[0];
      r.LoginLetter = letter.empty() ? 0 : letter[0];
      r.UploadAt = n[1];
      r.UploadBytes = n[2];
      r.DeliveryAt = n[3];
      r.DeliveryFiles = static_cast<int32_t>(n[4]);
      r.DeliveryBytes = n[5];
      FAccounts[name] = std::move(r);
      continue;
    }
    if (!w.empty()) ++damaged;
  }
  if (damaged) AWhy = std::to_string(damaged) + " damaged line(s) skipped";
  return true;
}

bool TFleetState::ApplyJournal(const std::string& AText, uint64_t AGeneration) {
  uint64_t gen;
  size_t at = 0;
  if (!Generation(AText, kJournalMagic, gen, at) || gen != AGeneration) return false;
  // Only whole lines: one cut by a crash has no line end.
  while (at < AText.size()) {
    const size_t eol = AText.find('\n', at);
    if (eol == std::string::npos) break;
    TAccountEvent e;
    if (ParseEvent(AText.substr(at, eol - at), e)) Apply(e);
    at = eol + 1;
  }
  return true;
}

std::string JournalLine(const TAccountEvent& E) {
  return "E " + std::string(KindWord(E.Kind)) + " " + std::to_string(E.UnixSec) + " " +
         std::to_string(E.OffsetSec) + " " + Field(E.Account) + " " + Field(E.Session) + " " +
         Field(E.Address) + " " + Field(E.Letter ? std::string(1, E.Letter) : std::string()) +
         " " + Field(E.Name) + " " + std::to_string(E.Bytes) + "\n";
}

std::string JournalHeader(uint64_t AGeneration) {
  return kJournalMagic + std::to_string(AGeneration) + "\n";
}

std::string FleetInstanceName(const std::string& AHost, int APort) {
  // Only what is safe in a file name on every system.
  std::string name;
  for (char c : AHost)
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')
                ? c
                : '_';
  return (name.empty() ? std::string("localhost") : name) + "-" + std::to_string(APort);
}

bool LoadFleetFiles(TFileSystem& AFs, const std::string& ABase, TFleetState& AState,
                    uint64_t& AGeneration, std::string& AWhy) {
  // The writer may fold the journal between the two reads: then the
  // journal names a newer generation than the snapshot read, and both are
  // read again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    TFleetState state;
    std::string text, why;
    uint64_t gen = 0;
    if (const TFsStatus read = AFs.ReadWholeFile(ABase + kFleetSnapshotExt, text); !read) {
      if (read.Error != ENOENT) {
        AWhy = ABase + kFleetSnapshotExt + ": " + read.Text();
        return false;
      }
    } else if (!state.LoadSnapshot(text, gen, why)) {
      AWhy = ABase + kFleetSnapshotExt + ": " + why;
      return false;
    }
    std::string journal;
    if (AFs.ReadWholeFile(ABase + kFleetJournalExt, journal) && !state.ApplyJournal(journal, gen)) {
      uint64_t journalGen;
      size_t at;
      if (Generation(journal, kJournalMagic, journalGen, at) && journalGen > gen) continue;
      // An older journal: the snapshot holds what it held.
    }
    AState = std::move(state);
    AGeneration = gen;
    AWhy = why.empty() ? "" : ABase + kFleetSnapshotExt + ": " + why;
    return true;
  }
  AWhy = ABase + ": rewritten all the time while read";
  return false;
}

TFleetRecord::TFleetRecord(TFileSystem& AFs, TFleetRecordOptions AOptions)
    : FFs(AFs),
      FOptions(std::move(AOptions)),
      FBase(FOptions.Dir + kFleetFilePrefix + FOptions.Instance) {}

TFleetRecord::~TFleetRecord() { Stop(); }

bool TFleetRecord::Start(std::string& AWhy) {
  std::string why;
  if (!LoadFleetFiles(FFs, FBase, FState, FGeneration, why))
    FState = TFleetState();  // a damaged file: the record starts afresh, and says so
  if (!why.empty()) Fail("Fleet record " + why + "; what could be read is kept");
  if (!Compact(AWhy)) return false;
  FFailing = false;
  FThread = std::thread([this] { Run(); });
  return true;
}

void TFleetRecord::Stop() {
  if (!FThread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    FStop = true;
  }
  FWake.notify_all();
  FThread.join();
  // Every append was flushed when it was made: a failing close loses nothing.
  if (FJournal >= 0) (void)FFs.Close(FJournal);
  FJournal = TFd{};
}

void TFleetRecord::Post(TAccountEvent&& AEvent) {
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (FStop || FQueue.size() >= FOptions.QueueCapacity) {
      ++FDropped;
      return;
    }
    FQueue.push_back(std::move(AEvent));
  }
  // The thread wakes by its own clock: a post never wakes it.
}

TFleetState TFleetRecord::Copy() {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FState;
}

uint64_t TFleetRecord::Dropped() {
  std::lock_guard<std::mutex> lock(FQueueLock);
  return FDropped;
}

void TFleetRecord::FlushNow() {
  std::unique_lock<std::mutex> lock(FQueueLock);
  if (!FThread.joinable()) return;
  const uint64_t ticket = ++FFlushAsked;
  FWake.notify_all();
  FFlushed.wait(lock, [&] { return FFlushDone >= ticket || FStop; });
}

void TFleetRecord::Run() {
  std::vector<TAccountEvent> batch;
  for (;;) {
    bool stop;
    uint64_t asked;
    {
      std::unique_lock<std::mutex> lock(FQueueLock);
      FWake.wait_for(lock, std::chrono::milliseconds(FOptions.FlushMs),
                     [this] { return FStop || FFlushAsked > FFlushDone; });
      stop = FStop;
      asked = FFlushAsked;
      batch.swap(FQueue);
    }
    try {
      WriteBatch(batch, stop);
    } catch (const std::exception& e) {
      Fail(std::string("Fleet record: ") + e.what());
    }
    batch.clear();
    {
      std::lock_guard<std::mutex> lock(FQueueLock);
      FFlushDone = asked;
    }
    FFlushed.notify_all();
    if (stop) return;
  }
}

bool TFleetRecord::Known(const std::string& AAccount) {
  // A refused login may carry any name: only accounts with a home
  // directory are recorded, so that guesses cannot grow the record.
  if (AAccount.empty() || AAccount == "." || AAccount == ".." ||
      AAccount.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return false;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FState.Accounts().count(AAccount)) return true;
  }
  return FOptions.UsersDir.empty() || FFs.DirExists(FOptions.UsersDir + AAccount);
}

void TFleetRecord::WriteBatch(std::vector<TAccountEvent>& AEvents, bool AForceCompact) {
  std::string lines;
  for (const TAccountEvent& e : AEvents) {
    if (!Known(e.Account)) continue;
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      FState.Apply(e);
    }
    lines += JournalLine(e);
  }
  bool compact = AForceCompact || FJournal < 0 || FJournalBytes >= FOptions.CompactBytes;
  if (!compact && FJournalBytes > JournalHeader(FGeneration).size() &&
      NowTick() - FCompactedAt >= FOptions.CompactMs)
    compact = true;
  if (!lines.empty() && !compact) {
    // Appended and flushed as one: a crash leaves whole lines and at most
    // one cut one, which a reader leaves out.
    TFsStatus written = FFs.WriteAll(FJournal, lines.data(), lines.size());
    if (written) written = FFs.SyncFile(FJournal);
    if (written) {
      FJournalBytes += lines.size();
      FFailing = false;
    } else {
      Fail("Cannot write " + JournalPath() + " - " + written.Text());
      compact = true;  // a fresh journal, from a snapshot of what was applied
    }
  }
  if (compact && (!lines.empty() || AForceCompact || FJournal < 0 ||
                  FJournalBytes > JournalHeader(FGeneration).size())) {
    std::string why;
    if (!Compact(why)) Fail(why);
  }
}

bool TFleetRecord::Compact(std::string& AWhy) {
  std::string text;
  const uint64_t next = FGeneration + 1;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    int64_t unix;
    int32_t msec, offset;
    WallClock(unix, msec, offset);
    FState.Prune(unix, offset);
    text = FState.Snapshot(next);
  }
  if (FJournal >= 0) (void)FFs.Close(FJournal);  // flushed with each append
  FJournal = TFd{};
  // The snapshot first: a crash between the two leaves a journal of the
  // older generation, which readers leave out, its events being in it.
  if (const TFsStatus s = ReplaceFileDurably(FFs, SnapshotPath(), text); !s) {
    AWhy = "Cannot write " + SnapshotPath() + " - " + s.Text();
    return false;
  }
  FGeneration = next;
  const std::string header = JournalHeader(next);
  if (const TFsStatus s = ReplaceFileDurably(FFs, JournalPath(), header); !s) {
    AWhy = "Cannot write " + JournalPath() + " - " + s.Text();
    return false;
  }
  FJournal = FFs.OpenAppend(JournalPath());
  if (FJournal < 0) {
    AWhy = "Cannot open " + JournalPath() + " - " + FJournal.Text();
    return false;
  }
  FJournalBytes = header.size();
  FCompactedAt = NowTick();
  FFailing = false;
  return true;
}

void TFleetRecord::Fail(const std::string& AText) {
  if (FFailing) return;
  FFailing = true;
  if (FOptions.Failure) FOptions.Failure(AText);
}

}  // namespace moxf
