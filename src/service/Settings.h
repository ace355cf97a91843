// The keys of "FServer.ini", section [Setup], in one table: each key with
// its default, the kind of value it takes (which decides how it is read,
// checked and shown), its help line and what a reload does with it. The
// reader, the start's check, "--check" and the reload all walk this table;
// a new key is one row here (and its effect where it reaches running parts).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/FileSystemWrapper.h"
#include "platform/ProfileFile.h"
#include "service/Paths.h"

namespace moxf {

// Whether UsersDir lies on storage that other machines share
// (SharedStorage=): told by its file system's type, or said outright.
enum class TSharedStorage { Auto, No, Yes };
// "auto", "1" or "yes", "0" or "no", in any case; false for anything else.
bool ParseSharedStorage(const std::string& AValue, TSharedStorage& AInto);
// As the settings show it: "auto", "1" or "0".
const char* SharedStorageText(TSharedStorage AValue);

// What "FServer.ini" says, directories made absolute (ending with '/').
// A new object holds every default of the table (the braces below only
// keep a field the table misses from being garbage); the directories stay
// empty until the reader resolves them.
struct TSettings {
  TSettings();

  std::string AppDir;
  std::string SettingsFile;  // the file these were read from
  std::string LogDir;        // the message log and the transfer log
  std::string RecvDir;
  std::string UsersDir;
  std::string LockDir;  // the outbox locks; on the shared storage when instances share UsersDir
  // Whether other machines reach UsersDir too (and may write its files).
  TSharedStorage SharedStorage{};
  std::string AccessPassword;
  bool DebugLog{};
  int Port{};
  std::string ListenAddress;  // addresses separated by blanks or commas; empty: every address
  // Limits against floods and guessing; 0 turns each off, except
  // MaxConnections, where 0 means DefaultMaxConnections.
  int MaxConnections{};
  int MaxConnectionsPerAddress{};
  int LoginTimeoutMs{};       // for a connection that has not logged in
  int FailedLoginDelayMs{};   // before the prompt after a refused login
  int MaxFailedLogins{};      // refused logins before the connection is closed
  bool PerSourcePenalties{};  // penalties by source address for refused logins
  std::string PenaltyExempt;  // addresses and networks never penalised
  // Balancers (addresses and networks) whose connections begin with a PROXY
  // header naming the client; empty: none, every peer is a client.
  std::string ProxyProtocol;
  int StopGraceSeconds{};          // transfers under way may finish at a stop (0: cut at once)
  int DeliveryTimeoutSeconds{};    // a delivery that hears nothing this long ends (0: never)
  std::string MetricsFile;         // absolute; empty: no metrics file
  std::string UploadCommand;       // run after each stored upload; empty: none
  int UploadCommandTimeout{};      // seconds
  int TransferLogMaxMB{};          // a day's transfer log file at most (0: no cap)
  std::string PasswordFile;        // absolute; empty: the shared Password alone
  bool RequireAccountPasswords{};  // with a PasswordFile: accounts without an entry are refused
  // The status page: its port (0: off), the addresses it listens on
  // (empty: 127.0.0.1) and the peers it serves (empty: loopback only).
  int StatusPort{};
  std::string StatusAddress;
  std::string StatusAllow;
};

// The kind of value a key takes. The start's check looks at the keys kind
// by kind, in this order: first what the values say, then the files and
// directories they name.
enum class TSettingKind {
  Port,          // 1..65535; anything else stops the start
  Number,        // a number; one that does not read gives the default, with a warning
  Limit,         // a number of 0 or more; a negative one reads as the default
  Storage,       // auto, 1 (yes) or 0 (no)
  Networks,      // addresses and networks, separated by blanks or commas
  Addresses,     // IPv4 or IPv6 addresses, likewise
  Secret,        // the shared password: never shown
  PasswordFile,  // relative to the settings file's directory
  Dir,           // relative to the program directory
  Program,       // an absolute path of a program file
  OutputFile,    // a file the server writes, relative to the program directory
};

// What a reload does with a key, in the order a reload names the changed
// keys: those that need a restart first (the listener and the open files
// were made from them), then by the running part that takes the new value.
enum class TReloadStep {
  Restart,      // kept at its old value until a restart
  Connections,  // what each new connection and login meets
  Transfers,    // how long a transfer under way may go on
  Files,        // files and programs the server writes to or reads
  Storage,      // the rule for outbox files
  Never,        // not a setting the server takes from the file (FileSequence)
};

// The field of TSettings a key fills; none for FileSequence, which the
// upload store keeps.
using TSettingField = std::variant<std::monostate, int TSettings::*, bool TSettings::*,
                                   std::string TSettings::*, TSharedStorage TSettings::*>;

struct TSettingRow {
  const char* Key;
  const char* Default;  // as "FServer.ini" would say it
  TSettingKind Kind;
  TSettingField Field;
  TReloadStep Reload;
  const char* Help;  // one line
  // What "--check" shows instead of an empty value, and after a 0 ("0 (never)").
  const char* Empty = "(none)";
  const char* Zero = nullptr;
};

// A numeric row's default as a number.
int32_t DefaultNumber(const TSettingRow& ARow);

// Every key section [Setup] may hold, in the order "--check" shows them.
const std::vector<TSettingRow>& SettingsTable();
// The row of AKey (case-insensitive), or null.
const TSettingRow* FindSetting(const std::string& AKey);
// The row that fills AField. A field no row fills (AppDir, SettingsFile,
// or none) is a fault of the caller: std::logic_error.
const TSettingRow& SettingOf(const TSettingField& AField);
// For a key that is none of the table's as written: the row it looks like
// a slip of, one whose key it equals but for letter case or is at most two
// edits from (a letter added, dropped, changed, or two neighbours swapped),
// letter case aside; the nearest such, or null for a key far from all.
const TSettingRow* ResembledSetting(const std::string& AKey);
// The keys that section [Setup] may hold, in the table's order.
const std::vector<std::string>& SetupKeys();

// The settings file as one read found it. The check and the reader take
// every key from one such text, so that what is checked is what is
// applied, never two states of a file that someone is writing.
struct TSettingsText {
  TFsStatus Read;  // ENOENT: no file, every key has its default; else why it cannot be read
  std::string Text;
  TFileId Id;         // of the file that was read
  bool Torn = false;  // written while it was read, or another file put under its name meanwhile
};
// One read of the file APath: opened (a regular file only), read whole,
// and looked at again, on the open file and by its name.
TSettingsText ReadSettingsText(const std::string& APath, TFileSystem& AFs);

// The keys of a TSettingsText, read as a TProfileFile reads its file (it
// reads through ReadWholeFile alone, which here answers with the text).
class TSettingsProfile {
 public:
  TSettingsProfile(const std::string& APath, const TSettingsText& AText);
  const TProfileFile& Ini() const { return FIni; }

 private:
  class TTextFs : public TFileSystemWrapper {
   public:
    TTextFs(std::string APath, const TSettingsText& AText)
        : FPath(std::move(APath)), FText(AText) {}
    TFsStatus ReadWholeFile(const std::string& APath, std::string& AContent) override;

   private:
    std::string FPath;
    const TSettingsText& FText;
  };
  TTextFs FFs;  // before FIni, which reads through it
  TProfileFile FIni;
};

// Reads the settings file; a missing file or key (or a negative limit)
// gives the defaults. Throws std::runtime_error for a port outside 1..65535.
TSettings ReadSettings(const TLocations& ALocations, TFileSystem& AFs);
// The same from a text already read.
TSettings ReadSettings(const TLocations& ALocations, const TSettingsText& AText);
// The same for "FServer.ini" in AAppDir, logs in its "log".
TSettings ReadSettings(const std::string& AAppDir, TFileSystem& AFs);

}  // namespace moxf
