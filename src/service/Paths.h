// The program directory and the directory settings turned into absolute
// directory texts that end with "/". None of these reports a directory that
// cannot be created; the operations that use it fail later.
#pragma once

#include <string>

#include "platform/FileSystem.h"
#include "platform/PathRules.h"  // NormalizeDir

namespace moxf {

std::string GetAppDir();

// Where the server finds its settings and keeps its files. The program
// directory holds the data directories that the settings name relatively;
// "TimeZone.ini" lies beside the settings file.
struct TLocations {
  std::string AppDir;        // absolute, ends with '/'
  std::string SettingsFile;  // absolute
  std::string LogDir;        // absolute, ends with '/'
  // Whether a switch named the settings file: then a missing one is an
  // error, not a file of defaults.
  bool SettingsNamed = false;
  std::string SettingsDir() const;
};

// The locations that hold where no switch names one. The package puts the
// program in /usr/sbin and its files where the system keeps such files; a
// build from source keeps everything beside the program.
struct TDefaultLocations {
  bool Package = false;
  TLocations Where;  // the program directory, the settings file, the log directory
  // One line for --help and --check: which defaults these are, and where.
  std::string Text() const;
};
constexpr const char* kPackageProgramDir = "/usr/sbin/";
constexpr const char* kPackageSettingsFile = "/etc/moxfserv/FServer.ini";
constexpr const char* kPackageAppDir = "/var/lib/moxfserv/";
constexpr const char* kPackageLogDir = "/var/log/moxfserv/";
// The defaults for a program file in AProgramDir (absolute): the package's
// locations when that is /usr/sbin, else LocationsIn(AProgramDir).
TDefaultLocations DefaultLocationsFor(const std::string& AProgramDir);
// The same for this program file.
const TDefaultLocations& ProgramDefaults();

// The locations the command line names; an empty value takes its default
// from ADefaults. For a build from source the settings file and the log
// directory follow a program directory that --dir names ("FServer.ini" and
// "log" in it); the package's defaults stay where they are, each replaced
// only by its own switch. AConfig may name a directory, which then holds
// "FServer.ini". Relative values are taken against the current directory.
TLocations ResolveLocations(const std::string& AAppDir, const std::string& AConfig,
                            const std::string& ALogDir, TFileSystem& AFs,
                            const TDefaultLocations& ADefaults);
TLocations ResolveLocations(const std::string& AAppDir, const std::string& AConfig,
                            const std::string& ALogDir, TFileSystem& AFs = DefaultFileSystem());
// The defaults for a program directory.
TLocations LocationsIn(const std::string& AAppDir);
// Makes ADir absolute against AAppDir (an empty or relative value) and creates it.
void PrepareDir(std::string& ADir, const std::string& AAppDir, TFileSystem& AFs = DefaultFileSystem());
// Creates the directory that is to hold AFilePath, with every missing level.
void ForceFileDir(const std::string& AFilePath, TFileSystem& AFs = DefaultFileSystem());

}  // namespace moxf
