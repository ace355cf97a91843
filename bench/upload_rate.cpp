// Upload rates against the real server (login letter 'D', blocks of 8192,
// each acknowledged before the next):
//   (a) one 64 MiB file, in MB/s;
//   (b) 500 files of 4 KiB one after the other on one connection, in files/s;
//   (c) 50 clients at once, each 20 files of 64 KiB on its own account, in files/s;
// and the disk's floor for durable 4 KiB files (see disk_floor) on the file
// system of the server's receive directory, measured in turns with (b), with
// the ratio of (b) to it.
// Times start after login. Every upload must land complete in the receive
// directory; errors counts those that did not. $MOXF_BENCH_ROOT puts the
// receive directory, and so the floor's files, on another file system (see
// BenchUtil.h).
//
//   upload_rate [-q]      (-q: 16 MiB, 100 files, 10 clients x 5 files)
#include <atomic>
#include <latch>

#include "BenchUtil.h"

using namespace moxf;
using namespace moxf::bench;

namespace {

int GErrors = 0;

// Counts the complete uploads in the receive directory, then empties it.
int TakeReceived(const std::string& ARecvDir, size_t ASize) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(ARecvDir)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && e.file_size() == ASize && !name.ends_with(".rcv")) ++n;
    std::error_code ec;
    std::filesystem::remove_all(e.path(), ec);
  }
  return n;
}

void Check(int AReceived, int AExpected, const char* AWhat) {
  if (AReceived == AExpected) return;
  std::fprintf(stderr, "upload_rate: %s: %d of %d files received\n", AWhat, AReceived, AExpected);
  GErrors += std::abs(AExpected - AReceived);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  bool quick = HasFlag(argc, argv, "-q");
  const size_t kBigSize = quick ? 16u << 20 : 64u << 20;
  const int kSmall = quick ? 100 : 500, kClients = quick ? 10 : 50, kPerClient = quick ? 5 : 20;
  const int kFloorFiles = quick ? 50 : 200;
  const size_t kSmallSize = 4096, kMidSize = 65536;

  std::vector<std::string> accounts{"bench"};
  for (int i = 0; i < kClients; ++i) accounts.push_back("acct" + std::to_string(i));
  try {
    TBenchServer server(accounts, "benchpw");
    const std::string data = UploadData();

    // (a) one big file
    TTcpClient conn;
    if (!ConnectAndLogin(conn, server.Port, "bench", "benchpw")) throw std::runtime_error("login failed");
    auto t0 = TClock::now();
    if (!Upload(conn, "big.bin", kBigSize, data)) throw std::runtime_error("big upload failed");
    double bigMBps = static_cast<double>(kBigSize) / SecondsSince(t0) / 1e6;
    Check(TakeReceived(server.RecvDir, kBigSize), 1, "(a)");

    // (b) small files, one connection. The disk's speed drifts on a shared
    // machine: the floor is measured in turns with the uploads, so that both
    // see the same disk.
    const int kRounds = 25, kFloorPerRound = kFloorFiles / kRounds;
    double smallSecs = 0, floorSecs = 0;
    for (int r = 0, n = 0; r < kRounds; ++r) {
      floorSecs += kFloorPerRound / DiskFloor(server.DataDir, kFloorPerRound);
      t0 = TClock::now();
      for (int end = kSmall * (r + 1) / kRounds; n < end; ++n)
        if (!Upload(conn, "s" + std::to_string(n) + ".dat", kSmallSize, data))
          throw std::runtime_error("small upload " + std::to_string(n) + " failed");
      smallSecs += SecondsSince(t0);
    }
    double smallRate = kSmall / smallSecs, floorRate = kFloorPerRound * kRounds / floorSecs;
    conn.Close();
    Check(TakeReceived(server.RecvDir, kSmallSize), kSmall, "(b)");

    // (c) concurrent clients, each on a thread of its own, started together after login
    std::latch start(kClients + 1);
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        TTcpClient cc;
        bool ok = ConnectAndLogin(cc, server.Port, "acct" + std::to_string(c), "benchpw");
        start.arrive_and_wait();
        for (int i = 0; ok && i < kPerClient; ++i)
          ok = Upload(cc, "c" + std::to_string(c) + "_" + std::to_string(i) + ".dat", kMidSize, data);
        if (!ok) ++failed;
      });
    }
    start.arrive_and_wait();
    t0 = TClock::now();
    for (auto& t : clients) t.join();
    double concRate = kClients * kPerClient / SecondsSince(t0);
    if (failed > 0) std::fprintf(stderr, "upload_rate: (c): %d clients failed\n", failed.load());
    Check(TakeReceived(server.RecvDir, kMidSize), kClients * kPerClient, "(c)");

    std::printf("big_upload_MiB=%zu\nbig_upload_MBps=%.1f\n", kBigSize >> 20, bigMBps);
    std::printf("small_files=%d\nsmall_files_per_s=%.1f\n", kSmall, smallRate);
    std::printf("floor_files_per_s=%.1f\nsmall_vs_floor=%.3f\n", floorRate, smallRate / floorRate);
    std::printf("conc_clients=%d\nconc_files=%d\nconc_files_per_s=%.1f\n", kClients, kClients * kPerClient,
                concRate);
    std::printf("errors=%d\n", GErrors);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_rate: %s\n", e.what());
    return 1;
  }
  return GErrors ? 2 : 0;
}
