// What a reload of the settings does with each key: the keys a running
// server takes over at once, and those it keeps until a restart (the port
// and the directories, which the listener and the open files were made
// from). Pure functions of two settings; the run loop applies the outcome.
#pragma once

#include <string>
#include <vector>

#include "service/Settings.h"

namespace moxf {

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

  bool HasChanged(const char* AKey) const;
};

// AInForce: the settings the server runs with (directories absolute, as
// the start made them); ARead: what the settings file says now, as
// ReadSettings gives it (directories not yet made absolute).
TReloadPlan PlanReload(const TSettings& AInForce, const TSettings& ARead);

// "Password,DebugLog".
std::string JoinKeys(const std::vector<std::string>& AKeys);

}  // namespace moxf
