// Login round trips on loopback against the real server: 1000 logins on one
// connection (after 50 for warm-up), each a Login frame and its Ready reply;
// prints median, p99 and maximum in microseconds.
//
//   login_roundtrip [-q]      (-q: 200 logins)
#include "BenchUtil.h"

using namespace moxf;
using namespace moxf::bench;

int main(int argc, char** argv) {
  const int kRounds = HasFlag(argc, argv, "-q") ? 200 : 1000;
  try {
    TBenchServer server;
    TTcpClient conn;
    std::string error;
    if (!conn.Connect("127.0.0.1", server.Port, error)) throw std::runtime_error(error);
    conn.SetReceiveTimeout(5000);
    TFrame f;
    if (!ReadFrame(conn, f) || f.Cmd != kLoginPrompt) throw std::runtime_error("no login prompt");
    std::vector<double> us;
    us.reserve(kRounds);
    for (int i = 0; i < kRounds + 50; ++i) {
      auto t0 = TClock::now();
      if (!SendFrame(conn, 'U', "john@pw") || !ReadFrame(conn, f) || f.Cmd != kReady)
        throw std::runtime_error("login failed");
      if (i >= 50) us.push_back(SecondsSince(t0) * 1e6);
    }
    std::sort(us.begin(), us.end());
    std::printf("login_rounds=%d\nlogin_p50_us=%.1f\nlogin_p99_us=%.1f\nlogin_max_us=%.1f\n", kRounds,
                us[us.size() / 2], us[us.size() * 99 / 100], us.back());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "login_roundtrip: %s\n", e.what());
    return 1;
  }
  return 0;
}
