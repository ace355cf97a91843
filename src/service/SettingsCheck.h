// The start's look at "FServer.ini" and the directories it names, before
// anything is opened: what would make the service serve with settings the
// administrator did not write, or with directories every upload would fail
// on, is an error that stops the start; what reads as a default is a
// warning. The same check answers "MoxFServ --check". It changes nothing on
// disk: whether a directory takes new files it tells by an unnamed file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/FileSystem.h"
#include "service/Paths.h"
#include "service/Settings.h"

namespace moxf {

// Whether deliveries hold every outbox file back until it has not changed
// for the settle time, whatever a lease says, and the line that tells it.
// AKind: UsersDir's storage as looked at; null when it could not be.
struct TStorageDecision {
  bool Shared = false;
  std::string Text;
};
TStorageDecision DecideStorage(TSharedStorage ASetting, const TStorageKind* AKind);

struct TSettingsReport {
  std::vector<std::string> Errors;    // each one line naming the file, the key and the value
  std::vector<std::string> Warnings;  // likewise
};

TSettingsReport CheckSettings(const TLocations& ALocations, TFileSystem& AFs);
// The same for the settings file's text as AText read it; the files and
// directories it names are looked at through AFs.
TSettingsReport CheckSettings(const TLocations& ALocations, TFileSystem& AFs,
                              const TSettingsText& AText);
// The same for "FServer.ini" in AAppDir, logs in its "log".
TSettingsReport CheckSettings(const std::string& AAppDir, TFileSystem& AFs);

// Run by root: every file and directory the settings name, tried for real
// as the service reaches them (as the owner of the program directory, with
// its groups); an error for each it cannot use, naming how the path is
// owned and what to change, a warning where only the upload counter or the
// penalties' state could not be kept. Nothing when root owns the program
// directory: the service then runs as root.
TSettingsReport CheckAsServiceAccount(const TLocations& ALocations, const TSettings& ASettings);
// The line for one path the account cannot use: AWhat names the path's
// role ("PasswordFile"), AOwnership how the blocking path is owned.
std::string AccessAdvice(const std::string& AWhat, const std::string& APath, TAccessNeed ANeed,
                         const TAccessDenial& ADenial, const std::string& AOwnership,
                         const TAccount& AAccount);

// Every setting in force, in the order of the settings table, as key and value;
// the password only as "(set)" or "(empty)". AMaxConnections is the number
// a MaxConnections of 0 stands for.
std::vector<std::pair<std::string, std::string>> DescribeSettings(const TSettings& ASettings,
                                                                  size_t AMaxConnections,
                                                                  TFileSystem& AFs);

// The same for the settings' UsersDir, looked at now.
TStorageDecision StorageOfUsersDir(const TSettings& ASettings);

}  // namespace moxf
