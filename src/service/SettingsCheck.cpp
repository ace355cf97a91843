// The settings check; see SettingsCheck.h.
#include "service/SettingsCheck.h"

#include <strings.h>

#include <cerrno>

#include "log/MessLog.h"
#include "platform/PathRules.h"
#include "platform/ProfileFile.h"
#include "platform/TcpServer.h"
#include "protocol/Penalties.h"
#include "protocol/Passwords.h"
#include "service/Paths.h"
#include "service/fMain.h"

namespace moxf {

namespace {

// Whether files can be made in ADir, found out without a name that a
// collector watching the directory could pick up.
bool CanWriteIn(TFileSystem& AFs, const std::string& ADir, std::string& AWhy) {
  if (AFs.CanCreateIn(ADir)) return true;
  AWhy = LastErrorText();
  return false;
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

bool ParseSharedStorage(const std::string& AValue, TSharedStorage& AInto) {
  const struct {
    const char* Text;
    TSharedStorage Value;
  } words[] = {{"auto", TSharedStorage::Auto}, {"1", TSharedStorage::Yes},
               {"yes", TSharedStorage::Yes},   {"0", TSharedStorage::No},
               {"no", TSharedStorage::No}};
  for (const auto& w : words)
    if (strcasecmp(AValue.c_str(), w.Text) == 0) {
      AInto = w.Value;
      return true;
    }
  return false;
}

const char* SharedStorageText(TSharedStorage AValue) {
  switch (AValue) {
    case TSharedStorage::Yes: return "1";
    case TSharedStorage::No: return "0";
    default: return "auto";
  }
}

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

const std::vector<std::string>& SetupKeys() {
  static const std::vector<std::string> keys = {
      "Password",       "Port",          "ReceiveFiles",         "UsersDir",
      "DebugLog",       "FileSequence",  "MaxConnections",       "MaxConnectionsPerAddress",
      "LoginTimeoutMs", "FailedLoginDelayMs", "MaxFailedLogins", "StopGraceSeconds",
      "MetricsFile",    "UploadCommand", "UploadCommandTimeout", "LockDir",
      "TransferLogMaxMB", "PerSourcePenalties", "PenaltyExempt", "DeliveryTimeoutSeconds",
      "PasswordFile",   "RequireAccountPasswords", "ListenAddress", "SharedStorage",
      "ProxyProtocol"};
  return keys;
}

std::vector<std::pair<std::string, std::string>> DescribeSettings(const TSettings& ASettings,
                                                                  size_t AMaxConnections,
                                                                  TFileSystem& AFs) {
  const auto n = [](long long AValue) { return std::to_string(AValue); };
  const auto dir = [&](const std::string& ADir) {
    return IsAbsolutePath(ADir) ? ADir : ASettings.AppDir + ADir;
  };
  const auto orNone = [](const std::string& AValue) { return AValue.empty() ? "(none)" : AValue; };
  const TSettings& s = ASettings;
  TProfileFile ini(s.SettingsFile, AFs);
  std::vector<std::pair<std::string, std::string>> lines = {
      {"Password", s.AccessPassword.empty() ? "(empty)" : "(set)"},
      {"Port", n(s.Port)},
      {"ListenAddress", s.ListenAddress.empty() ? "(every address)" : s.ListenAddress},
      {"ReceiveFiles", dir(s.RecvDir)},
      {"UsersDir", dir(s.UsersDir)},
      {"SharedStorage",
       std::string(SharedStorageText(s.SharedStorage)) + " - " + StorageOfUsersDir(s).Text},
      {"DebugLog", n(s.DebugLog)},
      {"FileSequence", n(ini.ReadInteger("Setup", "FileSequence", 1))},
      {"MaxConnections", s.MaxConnections > 0 ? n(s.MaxConnections)
                                              : n(static_cast<long long>(AMaxConnections)) +
                                                    " (from the descriptor limit)"},
      {"MaxConnectionsPerAddress", s.MaxConnectionsPerAddress ? n(s.MaxConnectionsPerAddress) : "0 (no limit)"},
      {"LoginTimeoutMs", s.LoginTimeoutMs ? n(s.LoginTimeoutMs) : "0 (no limit)"},
      {"FailedLoginDelayMs", n(s.FailedLoginDelayMs)},
      {"MaxFailedLogins", s.MaxFailedLogins ? n(s.MaxFailedLogins) : "0 (no limit)"},
      {"StopGraceSeconds", n(s.StopGraceSeconds)},
      {"MetricsFile", orNone(s.MetricsFile)},
      {"UploadCommand", orNone(s.UploadCommand)},
      {"UploadCommandTimeout", n(s.UploadCommandTimeout)},
      {"LockDir", dir(s.LockDir)},
      {"TransferLogMaxMB", s.TransferLogMaxMB ? n(s.TransferLogMaxMB) : "0 (no cap)"},
      {"PerSourcePenalties", n(s.PerSourcePenalties)},
      {"PenaltyExempt", orNone(s.PenaltyExempt)},
      {"ProxyProtocol", orNone(s.ProxyProtocol)},
      {"DeliveryTimeoutSeconds", s.DeliveryTimeoutSeconds ? n(s.DeliveryTimeoutSeconds) : "0 (never)"},
      {"PasswordFile", orNone(s.PasswordFile)},
      {"RequireAccountPasswords", n(s.RequireAccountPasswords)},
  };
  return lines;
}

TSettingsReport CheckSettings(const std::string& AAppDir, TFileSystem& AFs) {
  return CheckSettings(LocationsIn(AAppDir), AFs);
}

TSettingsReport CheckSettings(const TLocations& ALocations, TFileSystem& AFs) {
  TSettingsReport r;
  const std::string& appDir = ALocations.AppDir;
  const std::string& ini = ALocations.SettingsFile;
  TProfileFile profile(ini, AFs);
  std::vector<std::string> keys;
  bool haveSetup = false;
  std::string text;
  if (!AFs.ReadWholeFile(ini, text)) {
    if (errno != ENOENT) {
      r.Errors.push_back(ini + ": cannot be read (" + LastErrorText() + ")");
      return r;  // nothing it says can be trusted
    }
    r.Warnings.push_back(ini + ": not found; every setting has its default (port 2066, directories in " +
                         appDir + ")");
  } else {
    profile.ReadKeys("Setup", keys, haveSetup);
    if (!haveSetup)
      r.Warnings.push_back(ini + ": no section [Setup]; every setting has its default (port 2066, directories in " +
                           appDir + ")");
  }
  for (const auto& k : keys) {
    bool known = false;
    for (const auto& s : SetupKeys()) known = known || strcasecmp(k.c_str(), s.c_str()) == 0;
    if (!known) r.Warnings.push_back(ini + ": [Setup] " + k + ": unknown key, ignored");
  }
  auto present = [&](const char* AKey, std::string& AValue) {
    const std::string absent = std::string(1, '\0');
    AValue = profile.ReadString("Setup", AKey, absent);
    return AValue != absent;
  };
  std::string value;
  int32_t number;
  if (present("Port", value) &&
      (!ParseProfileInteger(value, number) || number < 1 || number > 65535))
    r.Errors.push_back(ini + ": [Setup] Port=" + value + ": not a port number (1..65535)");
  for (const char* key : {"DebugLog", "FileSequence", "PerSourcePenalties", "RequireAccountPasswords"})
    if (present(key, value) && !ParseProfileInteger(value, number))
      r.Warnings.push_back(ini + ": [Setup] " + key + "=" + value +
                           ": not a number; the default is used");
  for (const char* key : {"MaxConnections", "MaxConnectionsPerAddress", "LoginTimeoutMs",
                          "FailedLoginDelayMs", "MaxFailedLogins", "StopGraceSeconds",
                          "UploadCommandTimeout", "TransferLogMaxMB", "DeliveryTimeoutSeconds"})
    if (present(key, value) && (!ParseProfileInteger(value, number) || number < 0))
      r.Errors.push_back(ini + ": [Setup] " + key + "=" + value + ": not a number of 0 or more");
  TSharedStorage shared;
  if (present("SharedStorage", value) && !ParseSharedStorage(value, shared))
    r.Warnings.push_back(ini + ": [Setup] SharedStorage=" + value +
                         ": not auto, 1 or 0; auto is used");
  std::vector<TNetwork> exempt;
  std::string badEntry;
  if (present("PenaltyExempt", value) && !ParseNetworks(value, exempt, badEntry))
    r.Errors.push_back(ini + ": [Setup] PenaltyExempt=" + value + ": " + badEntry +
                       " is not an address or a network");
  std::vector<TNetwork> balancers;
  if (present("ProxyProtocol", value) && !ParseNetworks(value, balancers, badEntry))
    r.Errors.push_back(ini + ": [Setup] ProxyProtocol=" + value + ": " + badEntry +
                       " is not an address or a network");
  std::vector<std::string> addresses;
  if (present("ListenAddress", value) && !ParseListenAddresses(value, addresses, badEntry))
    r.Errors.push_back(ini + ": [Setup] ListenAddress=" + value + ": " + badEntry +
                       " is not an IPv4 or IPv6 address");
  std::string passwordFile;
  if (present("PasswordFile", passwordFile) && !passwordFile.empty()) {
    std::string error;
    const std::string path =
        IsAbsolutePath(passwordFile) ? passwordFile : ALocations.SettingsDir() + passwordFile;
    if (!TPasswordBook::Load(path, AFs, error))
      r.Errors.push_back(ini + ": [Setup] PasswordFile=" + passwordFile + ": " + error);
  } else {
    if (!present("Password", value) || value.empty())
      r.Warnings.push_back(ini + ": [Setup] Password is empty; no login can succeed");
    if (profile.ReadInteger("Setup", "RequireAccountPasswords", 0) != 0)
      r.Warnings.push_back(ini + ": [Setup] RequireAccountPasswords: no PasswordFile, so the "
                                 "shared Password serves every account");
  }
  const struct {
    const char* Key;
    const char* Default;
  } dirs[] = {{"ReceiveFiles", "Recv"}, {"UsersDir", "MoxUsers"}, {"LockDir", "Locks"}};
  for (const auto& d : dirs) {
    std::string v = profile.ReadString("Setup", d.Key, d.Default);
    CheckDir(AFs, ini, d.Key, v, Absolute(v, appDir), r);
  }
  CheckDir(AFs, ini, nullptr, "", ALocations.LogDir, r);
  if (present("UploadCommand", value) && !value.empty()) {
    if (!IsAbsolutePath(value))
      r.Errors.push_back(ini + ": [Setup] UploadCommand=" + value +
                         ": not an absolute path of a program");
    else if (!AFs.FileExists(value) || (AFs.FileMode(value) & 0111) == 0)
      r.Errors.push_back(ini + ": [Setup] UploadCommand=" + value + ": not a program file");
  }
  if (present("MetricsFile", value) && !value.empty()) {
    std::string dir = DirOf(IsAbsolutePath(value) ? value : appDir + value);
    std::string why;
    if (!AFs.DirExists(dir) || !CanWriteIn(AFs, dir, why))
      r.Errors.push_back(ini + ": [Setup] MetricsFile=" + value + ": cannot write in " + dir +
                         (why.empty() ? "" : " (" + why + ")"));
  }
  return r;
}

}  // namespace moxf
