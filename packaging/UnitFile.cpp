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
  moxf::TUnitSpec spec;
  spec.ProgramPath = argv[1];
  spec.User = argv[2];
  spec.Group = argv[3];
  spec.WritableDirs = {moxf::DirOf(spec.ProgramPath)};
  std::FILE* out = std::fopen(argv[4], "w");
  if (!out) {
    std::perror(argv[4]);
    return 1;
  }
  std::fputs(moxf::UnitText(spec).c_str(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
