// The program directory and the directory settings; see Paths.h. Called by
// the run loop on the service thread before any other thread starts.
#include "service/Paths.h"

#include "platform/PathRules.h"
#include "platform/ServiceHost.h"

namespace moxf {

std::string GetAppDir() {
  std::string path = ProgramPath();
  size_t slash = LastPathDelim(path);
  return NormalizeDir(slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
}

std::string TLocations::SettingsDir() const { return DirOf(SettingsFile); }

TLocations LocationsIn(const std::string& AAppDir) {
  TLocations l;
  l.AppDir = NormalizeDir(AAppDir);
  l.SettingsFile = l.AppDir + "FServer.ini";
  l.LogDir = l.AppDir + "log" + kPathDelimText;
  return l;
}

TDefaultLocations DefaultLocationsFor(const std::string& AProgramDir) {
  TDefaultLocations d;
  const std::string dir = AProgramDir.empty() ? AProgramDir : NormalizeDir(AProgramDir);
  d.Package = dir == kPackageProgramDir;
  if (d.Package) {
    d.Where.AppDir = kPackageAppDir;
    d.Where.SettingsFile = kPackageSettingsFile;
    d.Where.LogDir = kPackageLogDir;
  } else {
    d.Where = LocationsIn(dir);
  }
  return d;
}

const TDefaultLocations& ProgramDefaults() {
  static const TDefaultLocations defaults = DefaultLocationsFor(GetAppDir());
  return defaults;
}

std::string TDefaultLocations::Text() const {
  const std::string where = "settings " + Where.SettingsFile + ", program directory " +
                            Where.AppDir + ", logs " + Where.LogDir;
  return Package ? "the package's: " + where : "beside the program: " + where;
}

TLocations ResolveLocations(const std::string& AAppDir, const std::string& AConfig,
                            const std::string& ALogDir, TFileSystem& AFs) {
  return ResolveLocations(AAppDir, AConfig, ALogDir, AFs, ProgramDefaults());
}

TLocations ResolveLocations(const std::string& AAppDir, const std::string& AConfig,
                            const std::string& ALogDir, TFileSystem& AFs,
                            const TDefaultLocations& ADefaults) {
  TLocations l = ADefaults.Where;
  if (!AAppDir.empty()) {
    const TLocations in = LocationsIn(NormalizeDir(MakeAbsolutePath(AAppDir)));
    // A build from source keeps its files together; the package's settings
    // and logs have places of their own.
    l = ADefaults.Package ? TLocations{in.AppDir, l.SettingsFile, l.LogDir} : in;
  }
  if (!AConfig.empty()) {
    l.SettingsNamed = true;
    l.SettingsFile = MakeAbsolutePath(AConfig);
    if (IsPathDelim(l.SettingsFile.back()) || AFs.DirExists(l.SettingsFile))
      l.SettingsFile = NormalizeDir(l.SettingsFile) + "FServer.ini";
  }
  if (!ALogDir.empty()) l.LogDir = NormalizeDir(MakeAbsolutePath(ALogDir));
  return l;
}

void PrepareDir(std::string& ADir, const std::string& AAppDir, TFileSystem& AFs) {
  // An empty setting stands for the program directory itself. The value is
  // kept as built: "../Inbox/" becomes "<appdir>../Inbox/", not canonical.
  if (!IsAbsolutePath(ADir)) ADir = AAppDir + ADir;
  // "*.*" only stands for a file inside, so the directory itself is created.
  ForceFileDir(ADir + "*.*", AFs);
}

void ForceFileDir(const std::string& AFilePath, TFileSystem& AFs) {
  // A relative path is left relative: the system resolves it against the
  // current directory at every call, as an absolute form built from it would.
  // ".." levels are resolved by the system too, never by text, so the
  // directory created is the one later opens of the same text reach, even
  // through symbolic links.
  size_t slash = LastPathDelim(AFilePath);
  if (slash == std::string::npos || slash == 0) return;  // the current or the root directory
  std::string dir = AFilePath.substr(0, slash);
  if (IsPathDelim(dir.back())) dir.pop_back();
  if (dir.empty()) return;

  // Levels that are no directory of their own to create (a drive, a share).
  const size_t first = FixedPathPrefix(dir);
  // Top down; a level that exists (or is made meanwhile by another) is done,
  // the first one that can be neither ends the work.
  for (size_t end = 0; end != std::string::npos;) {
    end = end + 1 < dir.size() ? end + 1 : std::string::npos;
    while (end != std::string::npos && end < dir.size() && !IsPathDelim(dir[end])) ++end;
    if (end != std::string::npos && end >= dir.size()) end = std::string::npos;
    std::string level = dir.substr(0, end);
    if (level.size() <= first) continue;
    if (level.empty() || IsPathDelim(level.back())) continue;  // "//" adds no level
    if (AFs.DirExists(level)) continue;
    if (!AFs.MakeDir(level) && !AFs.DirExists(level)) return;
  }
}

}  // namespace moxf
