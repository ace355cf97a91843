// The fleet's views; see FleetView.h.
#include "fleet/FleetView.h"
#include "platform/QueueLine.h"
#include "platform/Clock.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

namespace moxf {

namespace {

constexpr const char* kCommandFile = "command.upd";
// ScanHome skips a file of exactly this name, so it adds neither to the files nor to the bytes
// waiting.
constexpr const char* kRewriteTemp = ".moxfserv-rewrite.tmp";
// A command file of exactly 1 MiB is still read. One byte more and it adds nothing at all, neither
// lines nor a file of its own.
constexpr size_t kMaxCommandFile = size_t{1} << 20;  // as a delivery reads it

// Cuts to whole seconds. A file stamped within the first second of 1970 gives 0, which Older takes
// as no time.
int64_t SecOf(int64_t ANs) { return ANs / 1000000000; }

// Keeps the smallest positive time, with 0 in AOldest standing for none yet. Fed 500, then 300,
// then 0, it goes from 0 to 500 to 300 and stays there.
void Older(int64_t& AOldest, int64_t ASec) {
  if (ASec > 0 && (AOldest == 0 || ASec < AOldest)) AOldest = ASec;
}

// AHome must end in a slash, because names are appended to it as they are and DirOf's result is
// compared with it. When the listing fails, Home stays false, and the views show that as having no
// home.
TWaiting ScanHome(TFileSystem& AFs, const std::string& AHome) {
  TWaiting w;
  std::vector<TDirEntry> entries;
  if (!AFs.ListDir(AHome, entries)) return w;
  w.Home = true;
  for (const TDirEntry& e : entries) {
    if (e.IsDir || !e.IsRegular || e.Name == "." || e.Name == ".." || e.Name == kRewriteTemp)
      continue;
    TDirEntry st;
    // A file can be delivered and removed between the listing and this call, so one that no longer
    // stats as a regular file is passed over. Size and time are taken from here, not from the
    // listing.
    if (!AFs.Stat(AHome + e.Name, st) || !st.IsRegular) continue;
    // Case does not matter, so "COMMAND.UPD" is read for its lines too. Where the file system
    // keeps several spellings side by side, their lines add up.
    if (strcasecmp(e.Name.c_str(), kCommandFile) != 0) {
      w.Files += 1;
      w.Bytes += st.Size;
      Older(w.OldestSec, SecOf(st.ModifiedNs));
      continue;
    }
    // Read, never locked: the lines are counted as they are now.
    std::string text;
    // The size from Stat is tested first, so that an oversized file is never loaded.
    if (st.Size > static_cast<int64_t>(kMaxCommandFile) || !AFs.ReadWholeFile(AHome + e.Name, text))
      continue;
    size_t at = 0;
    // A last line without a newline counts as well. For "a\nb" the first line ends at 1 and the
    // next starts at 2; its end is set to the text's size, 3, so the position becomes 4 and the
    // loop ends.
    while (at < text.size()) {
      size_t eol = text.find('\n', at);
      if (eol == std::string::npos) eol = text.size();
      std::string line = text.substr(at, eol - at), named;
      at = eol + 1;
      if (!FirstField(line, named)) continue;
      // The line counts even if the file it names is missing; only its bytes depend on the file. A
      // file named on two lines adds its size twice.
      w.Lines += 1;
      TDirEntry file;
      // A line naming a file of the home directory is counted there already.
      if (named.find('\0') == std::string::npos && DirOf(named) != AHome &&
          AFs.Stat(named, file) && file.IsRegular) {
        w.LineBytes += file.Size;
        Older(w.OldestLineSec, SecOf(file.ModifiedNs));
      } else {
        // There is no separate file to date this line by, so the command file's own modification
        // time stands in.
        Older(w.OldestLineSec, SecOf(st.ModifiedNs));
      }
    }
  }
  return w;
}

// Both the keys and AFirstHour are hours since 1970, and the first hour itself is included.
int CountSince(const THourCounts& AHours, int32_t AFirstHour) {
  int n = 0;
  for (const auto& [hour, count] : AHours)
    if (hour >= AFirstHour) n += static_cast<int>(count);
  return n;
}

// The unit is chosen before rounding: 1536 gives "1.5 KiB", and 1048575, one byte short of a MiB,
// gives "1024.0 KiB".
std::string Bytes(int64_t AValue) {
  char buf[32];
  if (AValue < 1024) return std::to_string(AValue) + " B";
  if (AValue < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(AValue) / 1024);
  } else if (AValue < int64_t{1024} * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(AValue) / (1024 * 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f GiB",
                  static_cast<double>(AValue) / (1024.0 * 1024 * 1024));
  }
  return buf;
}

// At least one space follows, so adjoining columns never touch. "ab" at width 4 gets three spaces
// and is 5 long; a text wider than AWidth is kept whole.
std::string Pad(const std::string& AText, size_t AWidth) {
  return AText.size() >= AWidth ? AText + " " : AText + std::string(AWidth - AText.size() + 1, ' ');
}

// Distinguishes an account without a home from one whose home is empty. The count includes command
// lines, so it can be above zero while the bytes are 0.
std::string WaitingText(const TFleetView& AView, const TWaiting& W) {
  if (!W.Home) return "no home";
  if (W.TotalFiles() == 0) return "-";
  return std::to_string(W.TotalFiles()) + " (" + Bytes(W.TotalBytes()) + ", " +
         AgeText(AView.NowSec, W.Oldest()) + ")";
}

// A missing time becomes a bare null here, where LocalTimeText would give the word "never".
std::string JsonTime(const TFleetView& AView, int64_t ASec) {
  return ASec ? JsonString(LocalTimeText(ASec, AView.OffsetSec)) : "null";
}

// The object is left open on purpose: FleetJson closes it at once, while AccountJson first adds
// the days. A new caller has to write the closing brace too.
std::string RowJson(const TFleetView& AView, const TFleetRow& R) {
  const TAccountRecord& r = R.Record;
  const TWaiting& w = R.Waiting;
  std::string j = "{\"account\":" + JsonString(R.Account);
  j += ",\"home\":" + std::string(w.Home ? "true" : "false");
  // The time alone decides whether there was a login, an upload or a delivery. At 0 the whole
  // member is null and its other fields are not shown.
  j += ",\"last_login\":" +
       (r.LoginAt ? "{\"unix\":" + std::to_string(r.LoginAt) +
                        ",\"time\":" + JsonTime(AView, r.LoginAt) +
                        ",\"address\":" + JsonString(r.LoginAddress) + ",\"letter\":" +
                        JsonString(r.LoginLetter ? std::string(1, r.LoginLetter) : "") + "}"
                  : std::string("null"));
  j += ",\"last_upload\":" +
       (r.UploadAt ? "{\"unix\":" + std::to_string(r.UploadAt) +
                         ",\"time\":" + JsonTime(AView, r.UploadAt) +
                         ",\"stored\":" + JsonString(r.UploadName) +
                         ",\"bytes\":" + std::to_string(r.UploadBytes) + "}"
                   : std::string("null"));
  j += ",\"last_delivery\":" +
       (r.DeliveryAt ? "{\"unix\":" + std::to_string(r.DeliveryAt) +
                           ",\"time\":" + JsonTime(AView, r.DeliveryAt) +
                           ",\"files\":" + std::to_string(r.DeliveryFiles) +
                           ",\"bytes\":" + std::to_string(r.DeliveryBytes) + "}"
                     : std::string("null"));
  j += ",\"refused_24h\":" + std::to_string(R.Refused24);
  j += ",\"failed_24h\":" + std::to_string(R.Failed24);
  j += ",\"waiting\":{\"files\":" + std::to_string(w.Files) +
       ",\"bytes\":" + std::to_string(w.Bytes) + ",\"command_lines\":" + std::to_string(w.Lines) +
       ",\"command_bytes\":" + std::to_string(w.LineBytes) +
       ",\"oldest_unix\":" + (w.Oldest() ? std::to_string(w.Oldest()) : "null") +
       ",\"oldest\":" + JsonTime(AView, w.Oldest()) + "}";
  return j;
}

}  // namespace

// Both times go through Older, so that a 0 on one side does not win. With no files and a line
// dated 900 the result is 900, where a plain minimum would give 0.
int64_t TWaiting::Oldest() const {
  int64_t oldest = 0;
  Older(oldest, OldestSec);
  Older(oldest, OldestLineSec);
  return oldest;
}

std::map<std::string, TWaiting> ScanOutboxes(TFileSystem& AFs, const std::string& AUsersDir,
                                             const std::string& AOnly) {
  std::map<std::string, TWaiting> found;
  if (!AOnly.empty()) {
    // AOnly becomes part of a path, so a name with a slash and the names "." and ".." find
    // nothing. An account without a home gets no entry either, whereas the full scan below keeps a
    // directory it could not list, with Home false.
    if (AOnly.find('/') == std::string::npos && AOnly != "." && AOnly != "..")
      if (TWaiting w = ScanHome(AFs, AUsersDir + AOnly + "/"); w.Home) found[AOnly] = w;
    return found;
  }
  std::vector<TDirEntry> homes;
  if (!AFs.ListDir(AUsersDir, homes)) return found;  // no users directory: no accounts
  for (const TDirEntry& e : homes)
    if (e.IsDir && e.Name != "." && e.Name != "..")
      found[e.Name] = ScanHome(AFs, AUsersDir + e.Name + "/");
  return found;
}

void LoadFleet(TFileSystem& AFs, const std::string& ADataDir, const std::string& AExcept,
               TFleetState& AState, std::vector<std::string>& AInstances,
               std::vector<std::string>& AProblems) {
  std::vector<TDirEntry> entries;
  // On this failure AState and AInstances stay as they were, and the caller learns of it from
  // AProblems alone.
  if (const TFsStatus listed = AFs.ListDir(ADataDir, entries); !listed) {
    AProblems.push_back("cannot list " + ADataDir + " - " + listed.Text());
    return;
  }
  // Directory order is arbitrary. Sorting makes the merge, the instances and the problems come in
  // the same order each time.
  std::sort(entries.begin(), entries.end(),
            [](const TDirEntry& A, const TDirEntry& B) { return A.Name < B.Name; });
  const std::string prefix = kFleetFilePrefix, ext = kFleetSnapshotExt;
  for (const TDirEntry& e : entries) {
    // The length test has to come first: it keeps the subtraction below from wrapping on a short
    // name, keeps prefix and extension from overlapping, and rules out an empty instance name.
    if (!e.IsRegular || e.Name.size() <= prefix.size() + ext.size() ||
        e.Name.compare(0, prefix.size(), prefix) != 0 ||
        e.Name.compare(e.Name.size() - ext.size(), ext.size(), ext) != 0)
      continue;
    // What lies between prefix and extension. With a prefix of 6 characters and an extension of 5,
    // a name of 14 gives the 3 characters from position 6.
    const std::string instance =
        e.Name.substr(prefix.size(), e.Name.size() - prefix.size() - ext.size());
    // An empty AExcept leaves nobody out, since no instance name is empty here.
    if (instance == AExcept) continue;
    TFleetState one;
    uint64_t gen;
    std::string why;
    const bool read =
        LoadFleetFiles(AFs, ADataDir + prefix + instance, one, gen, why);
    // The message and the result are judged separately: a load that returns true but gives a
    // reason is both reported and merged.
    if (!why.empty()) AProblems.push_back(why);
    if (!read) continue;
    AInstances.push_back(instance);
    AState.Merge(one);
  }
}

// The pointer leads into Rows, so it holds only while this view exists and Rows is not changed.
// Null means that no row has the name.
const TFleetRow* TFleetView::Find(const std::string& AAccount) const {
  for (const TFleetRow& r : Rows)
    if (r.Account == AAccount) return &r;
  return nullptr;
}

// AState is taken by value because its records are moved out into the rows.
TFleetView MakeFleetView(TFleetState AState, const std::map<std::string, TWaiting>& AWaiting,
                         int64_t ANowSec, int32_t AOffsetSec) {
  // Pruning comes before Syncs and the counts are taken, so both rest on the same trimmed records.
  AState.Prune(ANowSec, AOffsetSec);
  TFleetView v;
  v.NowSec = ANowSec;
  v.OffsetSec = AOffsetSec;
  v.Syncs = AState.Syncs();
  // Rounds down before 1970 as well: -1 gives hour -1, where plain division would give 0. Taking
  // off 23 leaves 24 clock hours with the current one: at 360000 the hour is 100 and the count
  // starts at 77. As the current hour is partly over, the span is between 23 and 24 hours.
  const int32_t firstHour = static_cast<int32_t>((ANowSec >= 0 ? ANowSec : ANowSec - 3599) / 3600) - 23;
  for (auto& [name, record] : AState.Accounts()) {
    TFleetRow row;
    row.Account = name;
    row.Refused24 = CountSince(record.Refused, firstHour);
    row.Failed24 = CountSince(record.Failed, firstHour);
    // The counts above must be taken before this move, which may leave the record's maps empty.
    // The key stays in the map, which the next loop relies on.
    row.Record = std::move(record);
    // An account the scan did not find keeps the default TWaiting, whose Home is false.
    if (const auto w = AWaiting.find(name); w != AWaiting.end()) row.Waiting = w->second;
    v.Rows.push_back(std::move(row));
  }
  // Adds the accounts that have a home directory but no record yet. Their LoginAt is 0, so they
  // sort among those never seen.
  for (const auto& [name, waiting] : AWaiting)
    if (!AState.Accounts().count(name)) {
      TFleetRow row;
      row.Account = name;
      row.Waiting = waiting;
      v.Rows.push_back(std::move(row));
    }
  // Ascending order puts LoginAt 0 first and then the oldest logins. The name decides between
  // equal times, so the order does not change from one call to the next.
  std::sort(v.Rows.begin(), v.Rows.end(), [](const TFleetRow& A, const TFleetRow& B) {
    if (A.Record.LoginAt != B.Record.LoginAt) return A.Record.LoginAt < B.Record.LoginAt;
    return A.Account < B.Account;
  });
  return v;
}

std::string LocalTimeText(int64_t AUnixSec, int32_t AOffsetSec) {
  if (AUnixSec == 0) return "never";
  const int64_t local = AUnixSec + AOffsetSec;
  // Division cuts toward zero, so negative times are rounded down by hand. For local -1 the day is
  // -1 and sec is 86399, which reads 23:59:59 on the last day of 1969.
  const int64_t day = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const int64_t sec = local - day * 86400;
  int y = 0, m = 0, d = 0;
  CivilFromDays(day, y, m, d);
  // Room for the widest values the format can take: six numbers of 20 characters, five separators
  // and the end mark make 126.
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(sec / 3600), static_cast<long long>(sec / 60 % 60),
                static_cast<long long>(sec % 60));
  return buf;
}

std::string AgeText(int64_t ANowSec, int64_t AThenSec) {
  if (AThenSec == 0) return "-";
  // A time ahead of the clock counts as just now and shows "0s". Smaller units are cut, not
  // rounded: 11100 seconds are 3 hours and 185 minutes, 185 % 60 is 5, so "3h 5m".
  const int64_t s = std::max<int64_t>(0, ANowSec - AThenSec);
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string(s / 60 % 60) + "m";
  return std::to_string(s / 86400) + "d " + std::to_string(s / 3600 % 24) + "h";
}

std::string PrintableName(const std::string& AName) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Goes by bytes, not characters: a two-byte letter c3 a9 comes out as \xc3\xa9. The type must be
  // unsigned, or a high byte would give a negative index into kHex.
  for (unsigned char c : AName) {
    // The backslash is escaped too, so a name that really contains "\x41" cannot be mistaken for
    // an escaped byte.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string JsonString(const std::string& AText) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto escape = [&](unsigned AChar) {
    out += "\\u00";
    out += kHex[(AChar >> 4) & 15];
    out += kHex[AChar & 15];
  };
  for (size_t i = 0; i < AText.size();) {
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    if (c < 0x80) {
      // '<', '>' and '&' too, so that the text is safe inside a page as well.
      if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == '\'' || c == 0x7f)
        escape(c);
      else if (c == '"' || c == '\\')
        out += '\\', out += static_cast<char>(c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A whole UTF-8 sequence passes; any other byte reads as a Latin-1 letter.
    const size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // The length is checked against the end of the text before the loop below looks at the
    // following bytes.
    bool whole = len > 0 && i + len <= AText.size() && !(c >= 0xe0 && len == 2);
    for (size_t k = 1; whole && k < len; ++k)
      whole = (static_cast<unsigned char>(AText[i + k]) & 0xc0) == 0x80;
    if (whole && len == 3) {
      const unsigned c1 = static_cast<unsigned char>(AText[i + 1]);
      // After e0 a second byte below a0 would be a longer form than needed. After ed one from a0
      // up would be a surrogate: ed a0 80 stands for U+D800.
      whole = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    } else if (whole && len == 4) {
      const unsigned c1 = static_cast<unsigned char>(AText[i + 1]);
      // The same for four bytes: f0 needs at least 90 after it, and f4 followed by 90 or more
      // would lie beyond U+10FFFF.
      whole = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (whole) {
      out.append(AText, i, len);
      i += len;
    } else {
      escape(c);
      ++i;
    }
  }
  return out + "\"";
}

std::string FleetTableText(const TFleetView& AView) {
  std::vector<std::vector<std::string>> cells;
  cells.push_back({"ACCOUNT", "LAST SYNC", "UNSEEN", "FROM", "LAST UPLOAD", "LAST DELIVERY",
                   "WAITING", "REFUSED/24H", "FAILED/24H"});
  for (const TFleetRow& R : AView.Rows) {
    const TAccountRecord& r = R.Record;
    // The cells must keep the order of the headings above, as columns are matched by position
    // only.
    cells.push_back(
        {PrintableName(R.Account), LocalTimeText(r.LoginAt, AView.OffsetSec),
         r.LoginAt ? AgeText(AView.NowSec, r.LoginAt) : "never",
         r.LoginAt ? PrintableName(r.LoginAddress) : "-",
         r.UploadAt ? AgeText(AView.NowSec, r.UploadAt) + " ago, " + Bytes(r.UploadBytes) : "-",
         r.DeliveryAt ? AgeText(AView.NowSec, r.DeliveryAt) + " ago, " +
                            std::to_string(r.DeliveryFiles) + " file(s)"
                      : "-",
         WaitingText(AView, R.Waiting), std::to_string(R.Refused24), std::to_string(R.Failed24)});
  }
  // Widths are found over all rows, headings included, before any line is written.
  std::vector<size_t> width(cells[0].size(), 0);
  for (const auto& row : cells)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  std::string t;
  for (const auto& row : cells) {
    // The last column is not padded, so lines carry no trailing spaces.
    std::string line;
    for (size_t i = 0; i < row.size(); ++i)
      line += i + 1 < row.size() ? Pad(row[i], width[i]) : row[i];
    t += line + "\n";
  }
  for (const auto& p : AView.Problems) t += "warning: " + p + "\n";
  return t;
}

std::string AccountText(const TFleetView& AView, const TFleetRow& R) {
  const TAccountRecord& r = R.Record;
  const TWaiting& w = R.Waiting;
  const auto at = [&](int64_t ASec) {
    return ASec ? LocalTimeText(ASec, AView.OffsetSec) + " (" + AgeText(AView.NowSec, ASec) +
                      " ago)"
                : std::string("never");
  };
  std::string t = "account        " + PrintableName(R.Account) + (w.Home ? "" : " (no home directory)") + "\n";
  t += "last login     " + at(r.LoginAt);
  // A LoginLetter of 0 shows as '-', so that no zero byte gets into the text.
  if (r.LoginAt)
    t += " from " + PrintableName(r.LoginAddress) + ", login " +
         PrintableName(std::string(1, r.LoginLetter ? r.LoginLetter : '-'));
  t += "\nlast upload    " + at(r.UploadAt);
  if (r.UploadAt) t += ": " + PrintableName(r.UploadName) + ", " + Bytes(r.UploadBytes);
  t += "\nlast delivery  " + at(r.DeliveryAt);
  if (r.DeliveryAt)
    t += ": " + std::to_string(r.DeliveryFiles) + " file(s), " + Bytes(r.DeliveryBytes);
  t += "\nwaiting        " + std::to_string(w.Files) + " file(s), " + Bytes(w.Bytes) + "; " +
       std::to_string(w.Lines) + " command.upd line(s), " + Bytes(w.LineBytes);
  if (w.Oldest()) t += "; oldest " + at(w.Oldest());
  t += "\nlast 24 hours  " + std::to_string(R.Refused24) + " refused login(s), " +
       std::to_string(R.Failed24) + " failed transfer(s)\n";
  if (!r.Days.empty()) {
    t += "day            logins uploads deliveries refused failed\n";
    // Walks the days from the back, so the one stored last comes first.
    for (auto it = r.Days.rbegin(); it != r.Days.rend(); ++it) {
      char line[96];
      // The offset taken off here is added again by LocalTimeText, so the date is that of the day
      // number in any zone. Day 1 at offset 3600 passes 82800, which becomes 86400 again:
      // 1970-01-02.
      std::snprintf(line, sizeof line, "%-14s %6u %7u %10u %7u %6u\n",
                    LocalTimeText(int64_t{it->Day} * 86400 - AView.OffsetSec, AView.OffsetSec)
                        .substr(0, 10)
                        .c_str(),
                    it->Logins, it->Uploads, it->Deliveries, it->Refused, it->Failed);
      t += line;
    }
  }
  return t;
}

std::string FleetJson(const TFleetView& AView) {
  std::string j = "{\"now\":" + std::to_string(AView.NowSec) +
                  ",\"time\":" + JsonString(LocalTimeText(AView.NowSec, AView.OffsetSec)) +
                  ",\"instances\":[";
  for (size_t i = 0; i < AView.Instances.size(); ++i)
    j += (i ? "," : "") + JsonString(AView.Instances[i]);
  j += "],\"problems\":[";
  for (size_t i = 0; i < AView.Problems.size(); ++i)
    j += (i ? "," : "") + JsonString(AView.Problems[i]);
  j += "],\"syncs_by_hour\":[";
  // The hour is widened before multiplying: hour 600000 times 3600 is 2160000000, more than 32
  // signed bits hold.
  for (size_t i = 0; i < AView.Syncs.size(); ++i)
    j += std::string(i ? "," : "") + "{\"hour_unix\":" +
         std::to_string(int64_t{AView.Syncs[i].first} * 3600) +
         ",\"logins\":" + std::to_string(AView.Syncs[i].second) + "}";
  j += "],\"accounts\":[";
  // Supplies the brace that RowJson leaves off. Each account starts on a line of its own.
  for (size_t i = 0; i < AView.Rows.size(); ++i)
    j += (i ? ",\n" : "\n") + RowJson(AView, AView.Rows[i]) + "}";
  return j + "]}\n";
}

std::string AccountJson(const TFleetView& AView, const TFleetRow& R) {
  std::string j = RowJson(AView, R) + ",\"days\":[";
  // The days keep their stored order here, the reverse of AccountText.
  for (size_t i = 0; i < R.Record.Days.size(); ++i) {
    const TDayCounts& d = R.Record.Days[i];
    j += std::string(i ? "," : "") + "{\"date\":" +
         JsonString(
             LocalTimeText(int64_t{d.Day} * 86400 - AView.OffsetSec, AView.OffsetSec).substr(0, 10)) +
         ",\"logins\":" + std::to_string(d.Logins) + ",\"uploads\":" + std::to_string(d.Uploads) +
         ",\"deliveries\":" + std::to_string(d.Deliveries) +
         ",\"refused\":" + std::to_string(d.Refused) + ",\"failed\":" + std::to_string(d.Failed) +
         "}";
  }
  return j + "]}\n";
}

}  // namespace moxf
