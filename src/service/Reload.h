// What a reload of the settings does with each key: the keys a running
// server takes over at once, and those it keeps until a restart (the port
// and the directories, which the listener and the open files were made
// from). Pure functions of two settings; the run loop applies the outcome.
// Before that, the one read a reload takes: never a file half written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "service/Settings.h"

namespace moxf {

// How a reload waits for a settings file that is being written.
struct TSettleRules {
  int QuietMs = 1000;  // a file left alone this long counts as written whole
  int BoundMs = 5000;  // the wait ends after this, with the last whole read
  // Waits AMs on the run loop; empty: sleeps. Tests make time pass here.
  std::function<void(int AMs)> Wait;
};

// What a reload checks and applies.
struct TSettledText {
  TSettingsText File;   // the last read that was whole
  bool Whole = true;    // false: every read until the bound was torn; nothing to apply
  bool Settled = true;  // false: the bound ended the wait, the file still being written
  // Whether the file was seen being written: a torn read, or a text that
  // changed from one read to the next (its FileSequence aside).
  bool Written = false;
  int64_t WaitedMs = 0;  // 0: the first read was taken as it was
};

// Reads the settings file APath until a read is whole (not torn) and the
// file has settled: modified at least QuietMs before the read, or read the
// same QuietMs before, FileSequence aside (the server rewrites that line
// itself, at most once a second while uploads arrive, and a reload never
// takes it: so its own writes cost a reload one QuietMs at most). A torn
// read is read again at once; a missing file counts as settled once it
// stays missing for QuietMs, one that cannot be read at once. Time is
// ATick's (milliseconds) and the file clock of AFs.
TSettledText ReadSettledText(const std::string& APath, TFileSystem& AFs, const TSettleRules& ARules,
                             const TTickFn& ATick);

struct TReloadPlan {
  // What the server runs with from now on: the new values of the keys a
  // reload takes, the old ones of the keys that need a restart.
  TSettings InForce;
  // Keys a reload takes whose value changed, by their reload step and in
  // the settings table's order within one ("Password", "DebugLog", ...).
  // Never their values: one is the password.
  std::vector<std::string> Changed;
  // Keys whose change needs a restart; each kept at its old value.
  std::vector<std::string> Restart;
  // One line for each of them: "Port=2067 needs a restart; 2066 kept".
  std::vector<std::string> RestartLines;

  // Whether the key of AField changed; the key is the settings table's, so
  // no spelling of it can miss (SettingOf throws for a field of no row).
  bool HasChanged(const TSettingField& AField) const;
};

// AInForce: the settings the server runs with (directories absolute, as
// the start made them); ARead: what the settings file says now, as
// ReadSettings gives it (directories not yet made absolute).
TReloadPlan PlanReload(const TSettings& AInForce, const TSettings& ARead);

// Names the key of AField among APlan's changed keys, in the place the
// reload order gives it; once. For a change the settings' values do not
// show (the password file's entries, rewritten under the same name).
void AddChanged(TReloadPlan& APlan, const TSettingField& AField);

// "Password,DebugLog".
std::string JoinKeys(const std::vector<std::string>& AKeys);

// What the service manager's status line adds to "Running" after reloads:
// a reload that kept the old settings, with its time and first reason,
// until a reload that applies; and the keys whose change waits for a
// restart, as the last reload that applied found them (the file may have
// been put back). Run loop only.
class TReloadStatus {
 public:
  // ATime as the status shows it ("09:12:03").
  void Failed(const std::string& ATime, const std::string& AReason);
  void Applied(const TReloadPlan& APlan);
  // "the reload at 09:12:03 kept the old settings: REASON; restart pending
  // for Port, ListenAddress", either part alone, or "" after none of them.
  std::string Text() const;

 private:
  std::string FFailed;               // the failed reload's part; "" after a good one
  std::vector<std::string> FRestart;  // keys waiting for a restart
};

}  // namespace moxf
