// The settings check; see SettingsCheck.h.
#include "service/SettingsCheck.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <variant>

#include "log/MessLog.h"
#include "platform/PathRules.h"
#include "platform/ProfileFile.h"
#include "platform/TcpServer.h"
#include "protocol/Passwords.h"
#include "protocol/Penalties.h"
#include "service/Paths.h"
#include "service/fMain.h"

namespace moxf {

namespace {

// Whether files can be made in ADir, found out without a name that a
// collector watching the directory could pick up.
bool CanWriteIn(TFileSystem& AFs, const std::string& ADir, std::string& AWhy) {
  const TFsStatus can = AFs.CanCreateIn(ADir);
  if (!can) AWhy = can.Text();
  return can;
}

// A directory the server will use: one that exists must be a directory it
// can write; one that does not must be one it can create.
void CheckDir(TFileSystem& AFs, const std::string& AIni, const char* AKey,
              const std::string& AValue, const std::string& ADir, TSettingsReport& AReport) {
  const std::string what =
      AKey ? Format("%s: [Setup] %s=%s: ", AIni.c_str(), AKey, AValue.c_str())
           : Format("%s: ", ADir.c_str());
  std::string why;
  if (AFs.Exists(ADir.substr(0, ADir.size() - 1))) {
    if (!AFs.DirExists(ADir)) {
      AReport.Errors.push_back(what + ADir + " is not a directory");
    } else if (!CanWriteIn(AFs, ADir, why)) {
      AReport.Errors.push_back(what + "cannot write in " + ADir + " (" + why + ")");
    }
    return;
  }
  // Missing: the start creates it below the nearest level that exists.
  std::string level = ADir.substr(0, ADir.size() - 1);
  do {
    size_t slash = LastPathDelim(level);
    level = slash == 0 || slash == std::string::npos ? kPathDelimText : level.substr(0, slash);
  } while (level != kPathDelimText && !AFs.Exists(level));
  const std::string parent = level == kPathDelimText ? level : level + kPathDelim;
  if (!AFs.DirExists(parent))
    AReport.Errors.push_back(what + level + " is not a directory");
  else if (!CanWriteIn(AFs, parent, why))
    AReport.Errors.push_back(what + "cannot create " + ADir + " (" + why + ")");
}

// A directory setting as the start resolves it (without creating it).
std::string Absolute(const std::string& AValue, const std::string& AAppDir) {
  std::string dir = NormalizeDir(AValue);
  return IsAbsolutePath(dir) ? dir : AAppDir + dir;
}

}  // namespace

TStorageDecision DecideStorage(TSharedStorage ASetting, const TStorageKind* AKind) {
  TStorageDecision d;
  d.Shared = ASetting == TSharedStorage::Auto ? AKind && AKind->Shared
                                              : ASetting == TSharedStorage::Yes;
  std::string why = AKind ? AKind->Type : std::string("type unknown");
  if (ASetting != TSharedStorage::Auto)
    why += std::string("; SharedStorage=") + SharedStorageText(ASetting);
  const long long settle = kOutboxSettleNs / 1000000000;
  d.Text = d.Shared ? Format("UsersDir is on shared storage (%s): outbox files wait until "
                             "unchanged for %lld s",
                             why.c_str(), settle)
                    : Format("UsersDir is on local storage (%s): a lease tells whether an "
                             "outbox file is being written, else %lld s without a change",
                             why.c_str(), settle);
  return d;
}

TStorageDecision StorageOfUsersDir(const TSettings& ASettings) {
  const std::string dir =
      IsAbsolutePath(ASettings.UsersDir) ? ASettings.UsersDir : ASettings.AppDir + ASettings.UsersDir;
  TStorageKind kind;
  const bool known = StorageKindOf(dir, kind);
  return DecideStorage(ASettings.SharedStorage, known ? &kind : nullptr);
}

namespace {

// What "--check" shows for ARow's value in ASettings.
std::string Shown(const TSettingRow& ARow, const TSettings& ASettings, size_t AMaxConnections,
                  const TProfileFile& AIni) {
  const auto n = [](long long AValue) { return std::to_string(AValue); };
  return std::visit(
      [&](auto AField) -> std::string {
        using TField = decltype(AField);
        if constexpr (std::is_same_v<TField, std::monostate>) {
          // FileSequence: not a setting the server holds; as the file says it now.
          return n(AIni.ReadInteger("Setup", ARow.Key, DefaultNumber(ARow)));
        } else if constexpr (std::is_same_v<TField, int TSettings::*>) {
          const int value = ASettings.*AField;
          if (value != 0 || !ARow.Zero) return n(value);
          // MaxConnections=0 stands for a number; --check shows which.
          return (AField == &TSettings::MaxConnections ? n(static_cast<long long>(AMaxConnections))
                                                       : "0") +
                 " (" + ARow.Zero + ")";
        } else if constexpr (std::is_same_v<TField, bool TSettings::*>) {
          return n(ASettings.*AField);
        } else if constexpr (std::is_same_v<TField, TSharedStorage TSettings::*>) {
          return std::string(SharedStorageText(ASettings.*AField)) + " - " +
                 StorageOfUsersDir(ASettings).Text;
        } else {
          const std::string& value = ASettings.*AField;
          if (ARow.Kind == TSettingKind::Secret) return value.empty() ? ARow.Empty : "(set)";
          if (ARow.Kind == TSettingKind::Dir)
            return IsAbsolutePath(value) ? value : ASettings.AppDir + value;
          return value.empty() ? ARow.Empty : value;
        }
      },
      ARow.Field);
}

// The settings file as the check reads it, and where its findings go.
struct TCheck {
  const TLocations& Where;
  TFileSystem& Fs;
  const TProfileFile& Profile;
  TSettingsReport& Report;

  // Whether AKey stands in section [Setup], with its text.
  bool Present(const char* AKey, std::string& AValue) const {
    const std::string absent = std::string(1, '\0');
    AValue = Profile.ReadString("Setup", AKey, absent);
    return AValue != absent;
  }
};

// The check of one key, by its kind.
void CheckKey(const TSettingRow& ARow, const TCheck& ACheck) {
  const std::string& ini = ACheck.Where.SettingsFile;
  auto& errors = ACheck.Report.Errors;
  auto& warnings = ACheck.Report.Warnings;
  std::string value;
  const bool given = ACheck.Present(ARow.Key, value);
  const std::string what = ini + ": [Setup] " + ARow.Key + "=" + value + ": ";
  int32_t number;
  std::string bad;
  switch (ARow.Kind) {
    case TSettingKind::Port:
      if (given && (!ParseProfileInteger(value, number) || number < 1 || number > 65535))
        errors.push_back(what + "not a port number (1..65535)");
      break;
    case TSettingKind::Number:
      if (given && !ParseProfileInteger(value, number))
        warnings.push_back(what + "not a number; the default is used");
      break;
    case TSettingKind::Limit:
      if (given && (!ParseProfileInteger(value, number) || number < 0))
        errors.push_back(what + "not a number of 0 or more");
      break;
    case TSettingKind::Storage: {
      TSharedStorage shared;
      if (given && !ParseSharedStorage(value, shared))
        warnings.push_back(what + "not auto, 1 or 0; " + ARow.Default + " is used");
      break;
    }
    case TSettingKind::Networks: {
      std::vector<TNetwork> networks;
      if (given && !ParseNetworks(value, networks, bad))
        errors.push_back(what + bad + " is not an address or a network");
      break;
    }
    case TSettingKind::Addresses: {
      std::vector<std::string> addresses;
      if (given && !ParseListenAddresses(value, addresses, bad))
        errors.push_back(what + bad + " is not an IPv4 or IPv6 address");
      break;
    }
    case TSettingKind::Secret:
      break;  // with the password file, which makes an empty one right
    case TSettingKind::PasswordFile:
      if (given && !value.empty()) {
        std::string error;
        const std::string path = IsAbsolutePath(value) ? value : ACheck.Where.SettingsDir() + value;
        if (!TPasswordBook::Load(path, ACheck.Fs, error)) errors.push_back(what + error);
      } else {
        std::string password;
        if (!ACheck.Present("Password", password) || password.empty())
          warnings.push_back(ini + ": [Setup] Password is empty; no login can succeed");
        const TSettingRow& require = *FindSetting("RequireAccountPasswords");
        if (ACheck.Profile.ReadInteger("Setup", require.Key, DefaultNumber(require)) != 0)
          warnings.push_back(ini +
                             ": [Setup] RequireAccountPasswords: no PasswordFile, so the "
                             "shared Password serves every account");
      }
      break;
    case TSettingKind::Dir: {
      const std::string dir = ACheck.Profile.ReadString("Setup", ARow.Key, ARow.Default);
      CheckDir(ACheck.Fs, ini, ARow.Key, dir, Absolute(dir, ACheck.Where.AppDir), ACheck.Report);
      break;
    }
    case TSettingKind::Program:
      if (!given || value.empty()) break;
      if (!IsAbsolutePath(value))
        errors.push_back(what + "not an absolute path of a program");
      else if (!ACheck.Fs.FileExists(value) || (ACheck.Fs.FileMode(value) & 0111) == 0)
        errors.push_back(what + "not a program file");
      break;
    case TSettingKind::OutputFile: {
      if (!given || value.empty()) break;
      const std::string dir = DirOf(IsAbsolutePath(value) ? value : ACheck.Where.AppDir + value);
      std::string why;
      if (!ACheck.Fs.DirExists(dir) || !CanWriteIn(ACheck.Fs, dir, why))
        errors.push_back(what + "cannot write in " + dir + (why.empty() ? "" : " (" + why + ")"));
      break;
    }
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DescribeSettings(const TSettings& ASettings,
                                                                  size_t AMaxConnections,
                                                                  TFileSystem& AFs) {
  const TProfileFile ini(ASettings.SettingsFile, AFs);
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& row : SettingsTable())
    lines.emplace_back(row.Key, Shown(row, ASettings, AMaxConnections, ini));
  return lines;
}

TSettingsReport CheckSettings(const std::string& AAppDir, TFileSystem& AFs) {
  return CheckSettings(LocationsIn(AAppDir), AFs);
}

TSettingsReport CheckSettings(const TLocations& ALocations, TFileSystem& AFs) {
  return CheckSettings(ALocations, AFs, ReadSettingsText(ALocations.SettingsFile, AFs));
}

TSettingsReport CheckSettings(const TLocations& ALocations, TFileSystem& AFs,
                              const TSettingsText& AText) {
  TSettingsReport r;
  const std::string& ini = ALocations.SettingsFile;
  const TSettingsProfile settings(ini, AText);
  const TProfileFile& profile = settings.Ini();
  std::vector<std::string> keys;
  bool haveSetup = false;
  const std::string defaults = std::string("every setting has its default (port ") +
                               FindSetting("Port")->Default + ", directories in " +
                               ALocations.AppDir + ")";
  if (const TFsStatus read = AText.Read; !read) {
    if (read.Error != ENOENT) {
      r.Errors.push_back(ini + ": cannot be read (" + read.Text() + ")");
      return r;  // nothing it says can be trusted
    }
    r.Warnings.push_back(ini + ": not found; " + defaults);
  } else {
    profile.ReadKeys("Setup", keys, haveSetup);
    if (!haveSetup) r.Warnings.push_back(ini + ": no section [Setup]; " + defaults);
  }
  for (const auto& k : keys)
    if (!FindSetting(k)) r.Warnings.push_back(ini + ": [Setup] " + k + ": unknown key, ignored");
  // Kind by kind, each in the table's order; the log directory, which no
  // key names, right after the directories that keys name.
  std::vector<const TSettingRow*> rows;
  for (const auto& row : SettingsTable()) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TSettingRow* A, const TSettingRow* B) { return A->Kind < B->Kind; });
  const TCheck check{ALocations, AFs, profile, r};
  for (size_t i = 0; i < rows.size(); ++i) {
    CheckKey(*rows[i], check);
    const bool lastDir = rows[i]->Kind == TSettingKind::Dir &&
                         (i + 1 == rows.size() || rows[i + 1]->Kind != TSettingKind::Dir);
    if (lastDir) CheckDir(AFs, ini, nullptr, "", ALocations.LogDir, r);
  }
  return r;
}

}  // namespace moxf
