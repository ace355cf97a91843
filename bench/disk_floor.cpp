// The floor the disk allows for durable small-file uploads: in a temporary
// directory under DIR (default $MOXF_BENCH_ROOT, else /tmp), N files
// (default 200) of 4 KiB, each created as ".rcv", written, flushed with
// fsync, renamed without replacing and the directory flushed. Prints
// floor_files_per_s.
//
//   disk_floor [DIR] [-n N] [-q]      (-q: 50 files)
#include "BenchUtil.h"

using namespace moxf::bench;

int main(int argc, char** argv) {
  std::string dir = StorageRoot().empty() ? "/tmp" : StorageRoot();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-n") == 0) {
      ++i;
    } else if (std::strcmp(argv[i], "-h") == 0) {
      std::fprintf(stderr, "usage: disk_floor [DIR] [-n FILES] [-q]\n");
      return 64;
    } else if (argv[i][0] != '-') {
      dir = argv[i];
    }
  }
  int files = static_cast<int>(ArgOr(argc, argv, "-n", HasFlag(argc, argv, "-q") ? 50 : 200));
  if (files < 1) return 64;
  try {
    double rate = DiskFloor(dir, files);
    std::printf("floor_dir=%s\nfloor_files=%d\nfloor_files_per_s=%.1f\n", dir.c_str(), files, rate);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "disk_floor: %s\n", e.what());
    return 1;
  }
  return 0;
}
