// Login round trips on loopback against the real server: 1000 logins on one
// connection, each a Login frame and its Ready reply; prints median and p99.
#include <vector>

#include "BenchUtil.h"

using namespace moxf;
using namespace moxf::bench;

int main() {
  TBenchServer server;
  TTcpClient conn;
  std::string error;
  if (!conn.Connect("127.0.0.1", server.Port, error)) return 1;
  conn.SetReceiveTimeout(5000);
  TFrame f;
  if (!ReadFrame(conn, f) || f.Cmd != 'O') return 1;
  const int kRounds = 1000;
  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kRounds + 50; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!SendFrame(conn, 'U', "john@pw") || !ReadFrame(conn, f) || f.Cmd != 'L') {
      std::fprintf(stderr, "login failed\n");
      return 1;
    }
    if (i >= 50) us.push_back(Seconds(std::chrono::steady_clock::now() - t0) * 1e6);  // 50 warm-up
  }
  std::sort(us.begin(), us.end());
  std::printf("login round trip over %d logins: median %.1f us, p99 %.1f us, max %.1f us\n", kRounds,
              us[us.size() / 2], us[us.size() * 99 / 100], us.back());
  return 0;
}
