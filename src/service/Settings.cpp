// The settings table and the reader; see Settings.h.
#include "service/Settings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <type_traits>

#include "platform/PathRules.h"
#include "platform/ProfileFile.h"

namespace moxf {

namespace {

using K = TSettingKind;
using R = TReloadStep;

// Puts ARow's value, as the file gives it (or its default), into ASettings.
// ALocations null: the default of a new object, where nothing is resolved.
void Take(const TSettingRow& ARow, const std::string& AText, const TLocations* ALocations,
          TSettings& ASettings) {
  // The type of the row's member pointer picks the branch at compile time. A row with no field
  // (std::monostate, as FileSequence has) matches none of them, so its text is ignored and
  // ASettings stays as it was.
  std::visit(
      [&](auto AField) {
        using TField = decltype(AField);
        if constexpr (std::is_same_v<TField, int TSettings::*> ||
                      std::is_same_v<TField, bool TSettings::*>) {
          int32_t value;
          // The default replaces a text that is no number; a number out of range for its key
          // passes here. Port=abc becomes 2066, while Port=0 stays 0 and is refused at the end of
          // ReadSettings.
          if (!ParseProfileInteger(AText, value)) value = DefaultNumber(ARow);
          // Only a Limit is held to 0 or more: MaxFailedLogins=-2 becomes 3, but DebugLog=-1 is
          // kept and turns the flag on below.
          if (ARow.Kind == K::Limit && value < 0) value = DefaultNumber(ARow);
          if constexpr (std::is_same_v<TField, bool TSettings::*>)
            ASettings.*AField = value != 0;
          else
            ASettings.*AField = value;
        } else if constexpr (std::is_same_v<TField, TSharedStorage TSettings::*>) {
          // A failed parse leaves the field untouched, so the second call is what gives it the
          // row's default; that default has to be a word ParseSharedStorage knows.
          if (!ParseSharedStorage(AText, ASettings.*AField))
            ParseSharedStorage(ARow.Default, ASettings.*AField);
        } else if constexpr (std::is_same_v<TField, std::string TSettings::*>) {
          std::string value = AText;
          // No program directory is put before a directory here. StorageOfUsersDir, Shown and
          // Absolute each prepend it themselves when the path is relative.
          if (ARow.Kind == K::Dir) {
            value = NormalizeDir(value);
          } else if (ALocations && !value.empty() && !IsAbsolutePath(value)) {
            // Relative: the password file beside the settings file, the
            // metrics file in the program directory.
            if (ARow.Kind == K::PasswordFile) value = ALocations->SettingsDir() + value;
            // The other text kinds reach this point too and match neither test, so a relative
            // UploadCommand is stored as written and CheckKey can still report it.
            if (ARow.Kind == K::OutputFile) value = ALocations->AppDir + value;
          }
          ASettings.*AField = value;
        }
      },
      ARow.Field);
}

}  // namespace

// Take, Shown and CheckKey all get a numeric fallback from here, so the value applied and the
// value shown cannot drift apart.
int32_t DefaultNumber(const TSettingRow& ARow) {
  int32_t value = 0;
  ParseProfileInteger(ARow.Default, value);  // every numeric default reads
  return value;
}

const std::vector<TSettingRow>& SettingsTable() {
  using S = TSettings;
  // Built at the first call and never changed afterwards, so the row pointers and references that
  // the lookups return stay valid. The last two members are positional: a row that has a text for
  // 0 must spell out its text for an empty value first, even when that is the usual "(none)".
  static const std::vector<TSettingRow> rows = {
      {"Password", "", K::Secret, &S::AccessPassword, R::Connections,
       "the shared access password; while empty no login succeeds", "(empty)"},
      {"Port", "2066", K::Port, &S::Port, R::Restart, "TCP port"},
      {"ListenAddress", "", K::Addresses, &S::ListenAddress, R::Restart,
       "the addresses to listen on; empty: every address", "(every address)"},
      {"ReceiveFiles", "Recv", K::Dir, &S::RecvDir, R::Restart, "where uploads are stored"},
      {"UsersDir", "MoxUsers", K::Dir, &S::UsersDir, R::Restart,
       "one home directory, holding its outbox, per account"},
      {"SharedStorage", "auto", K::Storage, &S::SharedStorage, R::Storage,
       "whether other machines reach UsersDir too: 1, 0 or auto (by its file system)"},
      {"DebugLog", "0", K::Number, &S::DebugLog, R::Connections,
       "any other number logs every connection's conversation"},
      {"FileSequence", "1", K::Number, TSettingField(), R::Never,
       "the next upload's sequence number, kept by the server"},
      {"MaxConnections", "0", K::Limit, &S::MaxConnections, R::Connections,
       "connections served at once; 0: from the descriptor limit", "(none)",
       "from the descriptor limit"},
      {"MaxConnectionsPerAddress", "0", K::Limit, &S::MaxConnectionsPerAddress, R::Connections,
       "connections from one peer address; 0: no limit", "(none)", "no limit"},
      {"LoginTimeoutMs", "30000", K::Limit, &S::LoginTimeoutMs, R::Connections,
       "a connection that has not logged in by then is closed; 0: no deadline", "(none)",
       "no limit"},
      {"FailedLoginDelayMs", "1000", K::Limit, &S::FailedLoginDelayMs, R::Connections,
       "pause before the prompt that answers a refused login"},
      {"MaxFailedLogins", "3", K::Limit, &S::MaxFailedLogins, R::Connections,
       "refused logins after which the connection is closed; 0: no limit", "(none)", "no limit"},
      {"StopGraceSeconds", "10", K::Limit, &S::StopGraceSeconds, R::Transfers,
       "how long a stop lets transfers under way finish"},
      {"MetricsFile", "", K::OutputFile, &S::MetricsFile, R::Files,
       "where the counters are written; empty: nowhere"},
      {"UploadCommand", "", K::Program, &S::UploadCommand, R::Files,
       "a program run after each stored upload; empty: none"},
      {"UploadCommandTimeout", "60", K::Limit, &S::UploadCommandTimeout, R::Files,
       "seconds after which that program is killed"},
      {"LockDir", "Locks", K::Dir, &S::LockDir, R::Restart,
       "where deliveries take their per-account lock"},
      {"TransferLogMaxMB", "100", K::Limit, &S::TransferLogMaxMB, R::Files,
       "MiB a day's transfer log may reach; 0: no cap", "(none)", "no cap"},
      {"PerSourcePenalties", "1", K::Number, &S::PerSourcePenalties, R::Connections,
       "penalties by source address for refused logins; 0 turns them off"},
      {"PenaltyExempt", "", K::Networks, &S::PenaltyExempt, R::Connections,
       "addresses and networks never penalised"},
      {"ProxyProtocol", "", K::Networks, &S::ProxyProtocol, R::Connections,
       "balancers whose connections begin with a PROXY header"},
      {"DeliveryTimeoutSeconds", "60", K::Limit, &S::DeliveryTimeoutSeconds, R::Transfers,
       "a delivery that hears nothing this long ends; 0: never", "(none)", "never"},
      {"PasswordFile", "", K::PasswordFile, &S::PasswordFile, R::Files,
       "per-account passwords; empty: the shared Password serves every account"},
      {"RequireAccountPasswords", "0", K::Number, &S::RequireAccountPasswords, R::Files,
       "with a PasswordFile: 1 refuses every account without an entry"},
      {"StatusPort", "0", K::Limit, &S::StatusPort, R::Restart,
       "port of the status page (HTTP); 0: no status page", "(none)", "no status page"},
      {"StatusAddress", "", K::Addresses, &S::StatusAddress, R::Restart,
       "the addresses the status page listens on; empty: 127.0.0.1", "(127.0.0.1)"},
      {"StatusAllow", "", K::Networks, &S::StatusAllow, R::Restart,
       "addresses and networks the status page answers; empty: loopback only",
       "(loopback only)"},
  };
  return rows;
}

const TSettingRow* FindSetting(const std::string& AKey) {
  // The comparison ignores letter case, so "port" finds Port. Two rows whose keys differ only in
  // case would hide the second one.
  for (const auto& row : SettingsTable())
    if (strcasecmp(row.Key, AKey.c_str()) == 0) return &row;
  return nullptr;
}

const TSettingRow& SettingOf(const TSettingField& AField) {
  // Index 0 is the empty alternative. Two empty variants compare equal, so without this test a
  // caller's "no field" would match the FileSequence row instead of reaching the throw.
  if (AField.index() != 0)
    for (const auto& row : SettingsTable())
      if (row.Field == AField) return row;
  throw std::logic_error("no key of the settings table fills this field");
}

namespace {

// The edits that turn A into B, letter case aside: insertions, deletions,
// substitutions and swaps of neighbours, each one edit (no letter edited
// twice), so a transposed pair counts as one slip, as a typist makes it.
size_t EditDistance(const std::string& A, const std::string& B) {
  // std::tolower is undefined for negative values other than EOF, and a plain char above 127 may
  // be negative; hence the cast to unsigned char first.
  const auto lower = [](char C) { return static_cast<char>(std::tolower(static_cast<unsigned char>(C))); };
  const size_t n = A.size(), m = B.size();
  // d[i][j] is the number of edits that turn the first i letters of A into the first j letters of
  // B. The extra row and column stand for the empty prefix.
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      const bool same = lower(A[i - 1]) == lower(B[j - 1]);
      // The cheapest of dropping a letter of A, adding a letter of B, or pairing the two last
      // letters, which costs nothing when they are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
      // The last two letters of both prefixes are the same pair crossed over, so one edit is added
      // to the state before the pair. For "Prot" against "Port", d[3][3] becomes d[1][1] + 1 = 1,
      // where substitutions alone would give 2.
      if (i > 1 && j > 1 && lower(A[i - 1]) == lower(B[j - 2]) && lower(A[i - 2]) == lower(B[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

}  // namespace

const TSettingRow* ResembledSetting(const std::string& AKey) {
  const TSettingRow* nearest = nullptr;
  size_t best = 3;  // more than two edits is another word
  for (const auto& row : SettingsTable()) {
    // An exact spelling ends the search even if an earlier row was already near. The comparison is
    // case-sensitive, so "port" goes on, has distance 0 to Port and comes back as a slip of it.
    if (AKey == row.Key) return nullptr;
    const size_t distance = EditDistance(AKey, row.Key);
    // Strictly less: among rows equally near, the first in the table wins.
    if (distance < best) {
      best = distance;
      nearest = &row;
    }
  }
  return nearest;
}

const std::vector<std::string>& SetupKeys() {
  // The lambda runs once, at the first call, and the reference returned stays valid from then on.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& row : SettingsTable()) k.push_back(row.Key);
    return k;
  }();
  return keys;
}

TSettings::TSettings() {
  // With null locations a relative path default would stay relative. ReadSettings runs Take over
  // every row again, so these defaults last only in an object that is not filled from a file.
  for (const auto& row : SettingsTable())
    if (row.Kind != K::Dir) Take(row, row.Default, nullptr, *this);
}

bool ParseSharedStorage(const std::string& AValue, TSharedStorage& AInto) {
  const struct {
    const char* Text;
    TSharedStorage Value;
  } words[] = {{"auto", TSharedStorage::Auto}, {"1", TSharedStorage::Yes},
               {"yes", TSharedStorage::Yes},   {"0", TSharedStorage::No},
               {"no", TSharedStorage::No}};
  for (const auto& w : words)
    if (strcasecmp(AValue.c_str(), w.Text) == 0) {
      // AInto is written on a match alone; Take counts on it keeping its value otherwise.
      AInto = w.Value;
      return true;
    }
  return false;
}

const char* SharedStorageText(TSharedStorage AValue) {
  switch (AValue) {
    case TSharedStorage::Yes: return "1";
    case TSharedStorage::No: return "0";
    // Covers Auto. Each text returned here is one that ParseSharedStorage turns back into the same
    // value.
    default: return "auto";
  }
}

TSettings ReadSettings(const std::string& AAppDir, TFileSystem& AFs) {
  return ReadSettings(LocationsIn(AAppDir), AFs);
}

TSettingsText ReadSettingsText(const std::string& APath, TFileSystem& AFs) {
  // Far more than any settings file holds; a larger one is no settings file.
  constexpr size_t kMaxBytes = 16 << 20;
  TSettingsText t;
  TDirEntry opened;
  // The descriptor and the entry come from the same opening, so the Id taken below belongs to the
  // file that is read, whatever its name points to later.
  const TFd fd = AFs.OpenRegular(APath, opened);
  if (fd == TFileSystem::kNotRegular) {
    // These codes differ from ENOENT, so CheckSettings reports a directory or a device under this
    // name as unreadable instead of falling back to the defaults.
    t.Read = TFsStatus::Fail(opened.IsDir ? EISDIR : EINVAL);
    return t;
  }
  if (fd < 0) {
    t.Read = TFsStatus::Fail(fd.Error);
    return t;
  }
  TFileHandle file(AFs, fd);
  t.Id = opened.Id();
  t.Read = AFs.ReadWholeFd(fd, kMaxBytes, t.Text);
  // Written meanwhile (size or time moved), or replaced by a rename: the
  // text may be neither the old file nor the new one.
  TDirEntry after, named;
  // A failing look counts as torn as well, for instance when the name was removed after the
  // opening. Read keeps its own result, so a text can be read in full and still be torn.
  t.Torn = !AFs.StatFd(fd, after) || !(after.Id() == t.Id) || !AFs.Stat(APath, named) ||
           !(named.Id() == t.Id);
  return t;
}

TFsStatus TSettingsProfile::TTextFs::ReadWholeFile(const std::string& APath,
                                                   std::string& AContent) {
  // Only the exact spelling of the settings path is answered from memory; another path, even one
  // that leads to the same file, goes on to the wrapped file system.
  if (APath != FPath) return TFileSystemWrapper::ReadWholeFile(APath, AContent);
  // After a failed read the content is emptied and the first status handed on, so the profile
  // meets the same failure as with the file itself.
  AContent = FText.Read ? FText.Text : std::string();
  return FText.Read;
}

// AText is kept by reference and not copied, so it must outlive this object.
TSettingsProfile::TSettingsProfile(const std::string& APath, const TSettingsText& AText)
    : FFs(APath, AText), FIni(APath, FFs) {}

TSettings ReadSettings(const TLocations& ALocations, TFileSystem& AFs) {
  // The temporary text lives until the inner call has returned, which covers the TSettingsProfile
  // made there.
  return ReadSettings(ALocations, ReadSettingsText(ALocations.SettingsFile, AFs));
}

TSettings ReadSettings(const TLocations& ALocations, const TSettingsText& AText) {
  TSettings s;
  s.AppDir = ALocations.AppDir;
  s.SettingsFile = ALocations.SettingsFile;
  s.LogDir = ALocations.LogDir;
  const TSettingsProfile profile(s.SettingsFile, AText);
  // AText.Read is not tested: a text that could not be read gives the defaults, and telling the
  // administrator is left to CheckSettings.
  const TProfileFile& ini = profile.Ini();
  for (const auto& row : SettingsTable())
    Take(row, ini.ReadString("Setup", row.Key, row.Default), &ALocations, s);
  // Take has already replaced a text that is no number, so what is caught here is a number out of
  // range, such as 0 or 70000.
  if (s.Port < 1 || s.Port > 65535)
    throw std::runtime_error("Invalid Port " + std::to_string(s.Port) + " in " + s.SettingsFile);
  return s;
}

}  // namespace moxf
