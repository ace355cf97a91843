// Prints the systemd unit the package installs: the same text that
// "MoxFServ /install" writes, for the packaged program directory and account.
#include <cstdio>

#include "platform/FileSystem.h"
#include "platform/ServiceHost.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: moxf_unitfile PROGRAM USER GROUP OUTPUT\n");
    return 2;
  }
  moxf::TUnitSpec unit;
  unit.ProgramPath = argv[1];
  unit.User = argv[2];
  unit.Group = argv[3];
  unit.WritableDirs = {moxf::DirOf(unit.ProgramPath)};
  std::FILE* out = std::fopen(argv[4], "w");
  if (!out) {
    std::perror(argv[4]);
    return 1;
  }
  std::fputs(moxf::UnitText(unit).c_str(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
