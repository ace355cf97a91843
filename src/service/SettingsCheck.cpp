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
  // AWhy is written on failure only; callers start with an empty string and may test it for a
  // reason.
  const TFsStatus can = AFs.CanCreateIn(ADir);
  if (!can) AWhy = can.Text();
  return static_cast<bool>(can);
}

// A directory the server will use: one that exists must be a directory it
// can write; one that does not must be one it can create.
void CheckDir(TFileSystem& AFs, const std::string& AIni, const char* AKey,
              const std::string& AValue, const std::string& ADir, TSettingsReport& AReport) {
  // A null AKey marks a directory that no key names, the log directory; its messages then begin
  // with the path, as there is no settings line to quote.
  const std::string what =
      AKey ? Format("%s: [Setup] %s=%s: ", AIni.c_str(), AKey, AValue.c_str())
           : Format("%s: ", ADir.c_str());
  std::string why;
  // ADir has to end with the delimiter, which is cut off here. A path with a trailing slash does
  // not resolve when it names a plain file, so such a file would pass for a missing directory.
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
  // Climbs at least one level, as ADir itself is known to be missing. For "/srv/mox/Recv/" with
  // only "/srv" present, level goes from "/srv/mox/Recv" to "/srv/mox" to "/srv" and stops there.
  do {
    size_t slash = LastPathDelim(level);
    // The root ends the climb, also for a path without a delimiter, so the loop cannot run on with
    // an empty level.
    level = slash == 0 || slash == std::string::npos ? kPathDelimText : level.substr(0, slash);
  } while (level != kPathDelimText && !AFs.Exists(level));
  // The root already is a delimiter; adding another would give "//".
  const std::string parent = level == kPathDelimText ? level : level + kPathDelim;
  // The nearest existing level may be a plain file. It is named in the message in place of ADir,
  // since it is what stands in the way.
  if (!AFs.DirExists(parent))
    AReport.Errors.push_back(what + level + " is not a directory");
  else if (!CanWriteIn(AFs, parent, why))
    AReport.Errors.push_back(what + "cannot create " + ADir + " (" + why + ")");
}

// A directory setting as the start resolves it (without creating it).
std::string Absolute(const std::string& AValue, const std::string& AAppDir) {
  // No delimiter is put between the two parts, so AAppDir must end with one. Take leaves out this
  // step, which is why both checks of directories come through here.
  std::string dir = NormalizeDir(AValue);
  return IsAbsolutePath(dir) ? dir : AAppDir + dir;
}

}  // namespace

TStorageDecision DecideStorage(TSharedStorage ASetting, const TStorageKind* AKind) {
  TStorageDecision d;
  // An explicit setting overrules the detected kind. With Auto, a null AKind (type not found out)
  // counts as local.
  d.Shared = ASetting == TSharedStorage::Auto ? AKind && AKind->Shared
                                              : ASetting == TSharedStorage::Yes;
  // The reason names what was detected even when the setting overrules it, so a wrong override can
  // be seen: "type unknown; SharedStorage=1".
  std::string why = AKind ? AKind->Type : std::string("type unknown");
  if (ASetting != TSharedStorage::Auto)
    why += std::string("; SharedStorage=") + SharedStorageText(ASetting);
  // The constant is in nanoseconds; the whole division drops any fraction of a second from the
  // text.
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
  // The reader may leave UsersDir relative, and the file system has to be asked about the
  // directory the server uses, not one below the current directory.
  const std::string dir =
      IsAbsolutePath(ASettings.UsersDir) ? ASettings.UsersDir : ASettings.AppDir + ASettings.UsersDir;
  TStorageKind kind;
  // When the kind cannot be told, null is passed on instead of the unfilled object, and
  // DecideStorage settles it.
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
          // Only a 0 whose row has a text for it goes on to the longer form. FailedLoginDelayMs=0
          // has none and shows "0", while StatusPort=0 shows "0 (no status page)".
          if (value != 0 || !ARow.Zero) return n(value);
          // MaxConnections=0 stands for a number; --check shows which.
          return (AField == &TSettings::MaxConnections ? n(static_cast<long long>(AMaxConnections))
                                                       : "0") +
                 " (" + ARow.Zero + ")";
        } else if constexpr (std::is_same_v<TField, bool TSettings::*>) {
          // The flag converts to 1 or 0, so DebugLog=7 is shown as 1.
          return n(ASettings.*AField);
        } else if constexpr (std::is_same_v<TField, TSharedStorage TSettings::*>) {
          // The word alone would not tell what auto came to, so the decision and its reason
          // follow; this asks the file system each time it is shown.
          return std::string(SharedStorageText(ASettings.*AField)) + " - " +
                 StorageOfUsersDir(ASettings).Text;
        } else {
          const std::string& value = ASettings.*AField;
          // This must stay ahead of the general return below, which would print the password.
          if (ARow.Kind == TSettingKind::Secret) return value.empty() ? ARow.Empty : "(set)";
          // Shows the path the server will use and not the relative text of the file.
          if (ARow.Kind == TSettingKind::Dir)
            return IsAbsolutePath(value) ? value : ASettings.AppDir + value;
          return value.empty() ? ARow.Empty : value;
        }
      },
      ARow.Field);
}

// The settings file as the check reads it, and where its findings go.
struct TCheck {
  // All four are references to what CheckSettings holds, so a TCheck must not outlive that call.
  // Findings written through Report land straight in the result.
  const TLocations& Where;
  TFileSystem& Fs;
  const TProfileFile& Profile;
  TSettingsReport& Report;

  // Whether AKey stands in section [Setup], with its text.
  bool Present(const char* AKey, std::string& AValue) const {
    // A single NUL byte serves as the fallback because an empty string could not tell "Key=" from
    // a key that is not there. For an absent key AValue is left holding this marker.
    const std::string absent = std::string(1, '\0');
    AValue = Profile.ReadString("Setup", AKey, absent);
    return AValue != absent;
  }
};

// The check of one key, by its kind.
void CheckKey(const TSettingRow& ARow, const TCheck& ACheck) {
  // The keys are judged by their text in the file and not by a TSettings, in which Take has
  // already covered bad values with defaults.
  const std::string& ini = ACheck.Where.SettingsFile;
  auto& errors = ACheck.Report.Errors;
  auto& warnings = ACheck.Report.Warnings;
  std::string value;
  const bool given = ACheck.Present(ARow.Key, value);
  // Used below only where the key is given; for an absent key it contains the marker byte from
  // Present.
  const std::string what = ini + ": [Setup] " + ARow.Key + "=" + value + ": ";
  int32_t number;
  std::string bad;
  switch (ARow.Kind) {
    case TSettingKind::Port:
      // The order of the tests matters: number is set only once the parse succeeded. Port=abc is
      // an error here, although ReadSettings would go on with 2066.
      if (given && (!ParseProfileInteger(value, number) || number < 1 || number > 65535))
        errors.push_back(what + "not a port number (1..65535)");
      break;
    case TSettingKind::Number:
      // A warning suffices, and a negative number passes: for these keys any number is accepted.
      if (given && !ParseProfileInteger(value, number))
        warnings.push_back(what + "not a number; the default is used");
      break;
    case TSettingKind::Limit:
      // An error, although the reader would fall back to the default: MaxFailedLogins=-1 would
      // otherwise quietly mean 3. StatusPort is a Limit since 0 turns it off, so its upper bound
      // needs the extra test below.
      if (given && (!ParseProfileInteger(value, number) || number < 0))
        errors.push_back(what + "not a number of 0 or more");
      else if (given && ARow.Field == TSettingField(&TSettings::StatusPort) && number > 65535)
        errors.push_back(what + "not a port number (0..65535)");
      break;
    case TSettingKind::Storage: {
      TSharedStorage shared;
      // The parsed value is dropped; the reader parses the text again with the same function, so
      // both accept the same words.
      if (given && !ParseSharedStorage(value, shared))
        warnings.push_back(what + "not auto, 1 or 0; " + ARow.Default + " is used");
      break;
    }
    case TSettingKind::Networks: {
      std::vector<TNetwork> networks;
      // An absent key is not parsed at all. The parsed list is thrown away, and the call serves to
      // find an entry that does not read, which bad then names.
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
      // The path is resolved as Take does it, beside the settings file, and the file is really
      // loaded, so a fault in its contents is found along with a missing file.
      if (given && !value.empty()) {
        std::string error;
        const std::string path = IsAbsolutePath(value) ? value : ACheck.Where.SettingsDir() + value;
        if (!TPasswordBook::Load(path, ACheck.Fs, error)) errors.push_back(what + error);
      } else {
        // Without a password file everything hangs on the shared password. An absent key and an
        // empty one are the same here, and both only warn, so the start goes on with every login
        // refused.
        std::string password;
        if (!ACheck.Present("Password", password) || password.empty())
          warnings.push_back(ini + ": [Setup] Password is empty; no login can succeed");
        // The key must be one of the table's, as the result is dereferenced at once. Its default
        // comes from the row, so a changed default is followed here too.
        const TSettingRow& require = *FindSetting("RequireAccountPasswords");
        if (ACheck.Profile.ReadInteger("Setup", require.Key, DefaultNumber(require)) != 0)
          warnings.push_back(ini +
                             ": [Setup] RequireAccountPasswords: no PasswordFile, so the "
                             "shared Password serves every account");
      }
      break;
    case TSettingKind::Dir: {
      // Read again with the row's default, because the server uses that directory when the key is
      // absent. Testing only given keys would miss an unusable "Recv".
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
      // Only the directory is tested, as the file need not exist yet. Unlike a Dir setting, a
      // missing directory is an error here and no higher level is tried.
      const std::string dir = DirOf(IsAbsolutePath(value) ? value : ACheck.Where.AppDir + value);
      std::string why;
      // A missing directory leaves why empty, so the message has no empty parentheses.
      if (!ACheck.Fs.DirExists(dir) || !CanWriteIn(ACheck.Fs, dir, why))
        errors.push_back(what + "cannot write in " + dir + (why.empty() ? "" : " (" + why + ")"));
      break;
    }
  }
}

}  // namespace

namespace {

// A name for a command line: the account's or group's name, or its number
// where the system has no name for it.
std::string CommandName(const std::string& AName, uint32_t AId) {
  // Searching backwards from position 0 tests for a prefix. "uid 1001" is no argument for chown,
  // so it becomes "1001".
  return AName.rfind("uid ", 0) == 0 || AName.rfind("gid ", 0) == 0 ? std::to_string(AId) : AName;
}

}  // namespace

std::string AccessAdvice(const std::string& AWhat, const std::string& APath, TAccessNeed ANeed,
                         const TAccessDenial& ADenial, const std::string& AOwnership,
                         const TAccount& AAccount) {
  const std::string user = CommandName(AAccount.Name, AAccount.Uid);
  const std::string group = CommandName(AAccount.GroupName, AAccount.Gid);
  const std::string& at = ADenial.Blocker;
  const std::string owned = AOwnership.empty() ? "" : " owned by " + AOwnership;
  const std::string account = "the service account " + AAccount.Name;
  std::string cannot, bits, fix;
  // Tested first: when passing fails, the blocker is a directory on the way and ANeed speaks of
  // the target behind it. Search permission is then enough, whatever was wanted of the target.
  if (ADenial.Passing) {
    cannot = "cannot pass through it to reach " + APath;
    bits = "g+x";
  } else if (ANeed == TAccessNeed::Read) {
    cannot = "cannot read it";
    bits = "g+r";
  } else if (ANeed == TAccessNeed::Write) {
    cannot = "cannot make files in it";
    bits = "g+rwx";
  } else {
    cannot = "cannot run it";
    bits = "g+rx";
  }
  // The group is changed before the bits are granted, so g+r and the like reach the account's
  // group and not the one that held the path before.
  fix = "chgrp " + group + " " + at + " && chmod " + bits + " " + at;
  // Only a directory it writes in becomes the account's own: a file it
  // only reads or runs stays out of its hands (it could not rewrite its
  // own password file or hook).
  if (!ADenial.Passing && ANeed == TAccessNeed::Write) fix += ", or chown " + user + " " + at;
  // A plain refusal is what the advised commands answer, so its error text would add nothing.
  // Another error, such as ENOENT, is spelled out.
  const std::string why = ADenial.Error == EACCES || ADenial.Error == EPERM
                              ? ""
                              : " (" + TFsStatus::Fail(ADenial.Error).Text() + ")";
  return AWhat + ": " + at + owned + ": " + account + " " + cannot + why + "; " + fix;
}

TSettingsReport CheckAsServiceAccount(const TLocations& ALocations, const TSettings& ASettings) {
  TSettingsReport r;
  TAccount account;
  std::string error;
  // The service account is taken from the program directory. If it cannot be told, the check is
  // left out with a warning, which does not count as an error of the settings.
  if (!OwnerAccountOf(ALocations.AppDir, account, error)) {
    r.Warnings.push_back("not checked as the service account: " + error);
    return r;
  }
  // Permission bits do not hold root back, so there is nothing to probe and the report stays
  // empty.
  if (account.Uid == 0) return r;
  TFileSystem& fs = DefaultFileSystem();
  struct TNeed {
    std::string What;
    bool Error;  // else a warning
  };
  std::vector<TAccessProbe> probes;
  std::vector<TNeed> needs;
  // The two lists grow together: a denial's Probe is an index into both, so an entry added to one
  // alone would attach later denials to the wrong need.
  const auto add = [&](const std::string& AWhat, const std::string& APath, TAccessNeed ANeed,
                       bool AError = true) {
    probes.push_back({APath, ANeed});
    needs.push_back({AWhat, AError});
  };
  // A directory that is missing is made in the nearest one that exists.
  const auto addDir = [&](const std::string& AWhat, const std::string& ADir, bool AError = true) {
    // ADir must end with the delimiter, as each pass cuts the last character before going up. With
    // "/srv/mox/Recv/" missing and "/srv/mox" present, the probe asks for writing in "/srv/mox".
    // The root ends the climb.
    std::string dir = ADir;
    while (dir.size() > 1 && !fs.DirExists(dir)) dir = DirOf(dir.substr(0, dir.size() - 1));
    // The trailing delimiter is dropped so that messages and commands show a plain path; the root
    // keeps its only character.
    if (dir.size() > 1 && IsPathDelim(dir.back())) dir.pop_back();
    add(AWhat, dir, TAccessNeed::Write, AError);
  };
  // An absent settings file is no matter of access, and CheckSettings already tells of it; the
  // same holds for the optional TimeZone.ini.
  if (fs.FileExists(ALocations.SettingsFile))
    add("the settings file", ALocations.SettingsFile, TAccessNeed::Read);
  if (const std::string zones = ALocations.SettingsDir() + "TimeZone.ini"; fs.FileExists(zones))
    add("TimeZone.ini", zones, TAccessNeed::Read);
  if (!ASettings.PasswordFile.empty()) add("PasswordFile", ASettings.PasswordFile, TAccessNeed::Read);
  // std::get throws for another alternative, so every row of kind Dir must fill a std::string
  // field.
  for (const auto& row : SettingsTable())
    if (row.Kind == TSettingKind::Dir)
      addDir(row.Key, Absolute(ASettings.*std::get<std::string TSettings::*>(row.Field),
                               ALocations.AppDir));
  addDir("the log directory", ALocations.LogDir);
  // The directory and not the file is probed, with the need to make files in it.
  if (!ASettings.MetricsFile.empty()) addDir("MetricsFile", DirOf(ASettings.MetricsFile));
  if (!ASettings.UploadCommand.empty())
    add("UploadCommand", ASettings.UploadCommand, TAccessNeed::Execute);
  // Passed as false, this and the next need give warnings: without write access the server runs
  // but cannot keep this state.
  addDir("the settings file's directory (the upload counter FileSequence is kept there)",
         ALocations.SettingsDir(), false);
  addDir("the program directory (the penalties' state is kept there)", ALocations.AppDir, false);

  std::vector<TAccessDenial> denials;
  // A failed probe says nothing about the single paths, so one error stands for all of them and
  // the denials are not looked at.
  if (!ProbeAccessAs(account, probes, denials, error)) {
    r.Errors.push_back("cannot check as the service account: " + error);
    return r;
  }
  // A directory on the way that holds several of them is told once.
  std::vector<std::string> passing;
  for (const auto& d : denials) {
    if (d.Passing) {
      // With uploads and home directories both below one closed directory, only the first denial
      // is told, since the same command mends both. A blocker that is itself the target is told
      // for each need.
      if (std::find(passing.begin(), passing.end(), d.Blocker) != passing.end()) continue;
      passing.push_back(d.Blocker);
    }
    const TNeed& need = needs[d.Probe];
    std::string line = AccessAdvice(need.What, probes[d.Probe].Path, probes[d.Probe].Need, d,
                                    OwnershipText(d.Blocker), account);
    (need.Error ? r.Errors : r.Warnings).push_back(std::move(line));
  }
  return r;
}

std::vector<std::pair<std::string, std::string>> DescribeSettings(const TSettings& ASettings,
                                                                  size_t AMaxConnections,
                                                                  TFileSystem& AFs) {
  // Opened for FileSequence alone, the one row whose value is not in ASettings. The other lines
  // show the object given, even if the file has changed since it was read.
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
  // Reads the file for this check only. A caller that will also apply the settings passes its own
  // text to the overload below, so both work on the same state.
  return CheckSettings(ALocations, AFs, ReadSettingsText(ALocations.SettingsFile, AFs));
}

TSettingsReport CheckSettings(const TLocations& ALocations, TFileSystem& AFs,
                              const TSettingsText& AText) {
  TSettingsReport r;
  const std::string& ini = ALocations.SettingsFile;
  // Holds AText by reference; the caller's text lives through the whole call, and every key below
  // is read from it.
  const TSettingsProfile settings(ini, AText);
  const TProfileFile& profile = settings.Ini();
  std::vector<std::string> keys;
  bool haveSetup = false;
  // The port comes from the table, so the message follows a changed default: "every setting has
  // its default (port 2066, directories in ...)".
  const std::string defaults = std::string("every setting has its default (port ") +
                               FindSetting("Port")->Default + ", directories in " +
                               ALocations.AppDir + ")";
  if (const TFsStatus read = AText.Read; !read) {
    if (read.Error != ENOENT) {
      r.Errors.push_back(ini + ": cannot be read (" + read.Text() + ")");
      return r;  // nothing it says can be trusted
    }
    // The default file may be missing, a named one may not. Without this test a mistyped path
    // would start the server on defaults.
    if (ALocations.SettingsNamed) {
      // A file the command line names is one the administrator means.
      r.Errors.push_back(ini + ": not found (named by --config)");
      return r;
    }
    // The check goes on after this warning: no keys are listed, but the directories are still
    // tested with their defaults.
    r.Warnings.push_back(ini + ": not found; " + defaults);
  } else {
    profile.ReadKeys("Setup", keys, haveSetup);
    if (!haveSetup) r.Warnings.push_back(ini + ": no section [Setup]; " + defaults);
  }
  // A slip of a known key would serve with that key's default, the
  // opposite of what was written (RequireAccountPasswords, Password):
  // it stops the start. A key far from every known one may be a note or a
  // setting of another version, and is only told.
  for (const auto& k : keys) {
    // ResembledSetting returns null both for a correct key and for one far from all, so
    // FindSetting has to tell these apart afterwards. "Prot" is an error that suggests Port;
    // "Colour" only gives a warning.
    if (const TSettingRow* like = ResembledSetting(k))
      r.Errors.push_back(ini + ": [Setup] " + k + ": unknown key; did you mean " + like->Key +
                         "?");
    else if (!FindSetting(k))
      r.Warnings.push_back(ini + ": [Setup] " + k + ": unknown key, ignored");
  }
  // Kind by kind, each in the table's order; the log directory, which no
  // key names, right after the directories that keys name.
  std::vector<const TSettingRow*> rows;
  // Pointers are sorted because the table itself is constant and its order is the one that
  // DescribeSettings shows.
  for (const auto& row : SettingsTable()) rows.push_back(&row);
  // The order of TSettingKind's enumerators decides the order of the findings, so moving one there
  // moves its messages. The sort must be stable to keep the table's order within a kind.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TSettingRow* A, const TSettingRow* B) { return A->Kind < B->Kind; });
  const TCheck check{ALocations, AFs, profile, r};
  for (size_t i = 0; i < rows.size(); ++i) {
    CheckKey(*rows[i], check);
    // Sorting has put all Dir rows next to each other, so this holds exactly once, at the last of
    // them. On an unsorted list the log directory could be checked and reported several times.
    const bool lastDir = rows[i]->Kind == TSettingKind::Dir &&
                         (i + 1 == rows.size() || rows[i + 1]->Kind != TSettingKind::Dir);
    if (lastDir) CheckDir(AFs, ini, nullptr, "", ALocations.LogDir, r);
  }
  return r;
}

}  // namespace moxf
