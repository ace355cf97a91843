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
  std::string SettingsDir() const;
};
// The locations the command line names; an empty value takes its default:
// the program's own directory, "FServer.ini" in the program directory, and
// "log" in it. AConfig may name a directory, which then holds "FServer.ini".
// Relative values are taken against the current directory.
TLocations ResolveLocations(const std::string& AAppDir, const std::string& AConfig,
                            const std::string& ALogDir, TFileSystem& AFs = DefaultFileSystem());
// The defaults for a program directory.
TLocations LocationsIn(const std::string& AAppDir);
// Makes ADir absolute against AAppDir (an empty or relative value) and creates it.
void PrepareDir(std::string& ADir, const std::string& AAppDir, TFileSystem& AFs = DefaultFileSystem());
// Creates the directory that is to hold AFilePath, with every missing level.
void ForceFileDir(const std::string& AFilePath, TFileSystem& AFs = DefaultFileSystem());

}  // namespace moxf
