// Prints the systemd unit the package installs: the same text that
// "MoxFServ /install" writes, for the packaged program, its account and the
// places the package gives settings, data and logs, which the unit passes
// as switches, and the back office's group, which the service joins.
#include <cstdio>

#include "platform/FileSystem.h"
#include "platform/ServiceHost.h"

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: moxf_unitfile PROGRAM USER GROUP OFFICE_GROUP DATA_DIR SETTINGS_FILE LOG_DIR "
                 "OUTPUT\n");
    return 2;
  }
  moxf::TUnitSpec unit;
  unit.ProgramPath = argv[1];
  unit.User = argv[2];
  unit.Group = argv[3];
  unit.SupplementaryGroup = argv[4];
  const std::string dataDir = argv[5], settingsFile = argv[6], logDir = argv[7];
  unit.Arguments = {"--dir", dataDir, "--config", settingsFile, "--log-dir", logDir};
  // The settings file's directory too: the server replaces the file when it
  // counts an upload.
  // And node_exporter's textfile directory, where it exists, for a metrics
  // file put where the README says.
  unit.WritableDirs = {dataDir, moxf::DirOf(settingsFile), logDir,
                       "/var/lib/prometheus/node-exporter/"};
  std::FILE* out = std::fopen(argv[8], "w");
  if (!out) {
    std::perror(argv[8]);
    return 1;
  }
  std::fputs(moxf::UnitText(unit).c_str(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
