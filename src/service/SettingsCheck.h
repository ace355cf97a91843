// The start's look at "FServer.ini" and the directories it names, before
// anything is opened: what would make the service serve with settings the
// administrator did not write, or with directories every upload would fail
// on, is an error that stops the start; what reads as a default is a
// warning. The same check answers "MoxFServ --check". It changes nothing on
// disk: whether a directory takes new files it tells by an unnamed file.
#pragma once

#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace moxf {

struct TSettingsReport {
  std::vector<std::string> Errors;    // each one line naming the file, the key and the value
  std::vector<std::string> Warnings;  // likewise
};

TSettingsReport CheckSettings(const std::string& AAppDir, TFileSystem& AFs);

// The keys that section [Setup] may hold.
const std::vector<std::string>& SetupKeys();

}  // namespace moxf
