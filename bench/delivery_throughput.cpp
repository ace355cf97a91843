// Delivery rate of a 64 MiB file at block size 8192 against the real server,
// next to the rate at which the same client code moves the same bytes through
// a bare loopback socket with the same window of eight blocks. Prints both
// and their ratio.
#include <fcntl.h>

#include <atomic>
#include <random>
#include <vector>

#include "BenchUtil.h"
#include "platform/TcpServer.h"

using namespace moxf;
using namespace moxf::bench;

namespace {

constexpr int kBlock = 8192;
constexpr size_t kFileSize = 64u << 20;

// The client side of a delivery: acknowledges every block, counts bytes up
// to the short block, confirms. The same code reads both senders.
bool ReceiveFile(TTcpClient& AConn, size_t& ABytes) {
  TFrame f;
  if (!ReadFrame(AConn, f) || f.Cmd != 'L') return false;  // announcement
  ABytes = 0;
  for (;;) {
    if (!ReadFrame(AConn, f) || f.Cmd != 'P' || f.Payload.empty()) return false;
    SendFrame(AConn, 'Z', f.Payload.substr(0, 1));
    size_t n = f.Payload.size() - 1;
    ABytes += n;
    if (n < static_cast<size_t>(kBlock)) break;
  }
  std::string confirm;
  PutInt32(confirm, static_cast<int32_t>(ABytes));
  return SendFrame(AConn, 'C', confirm);
}

// A bare sender with the same window rule: at most 8 blocks beyond the last ack.
void BareSender(int AListenPort, std::atomic<bool>& AReady) {
  TTcpServer server;
  server.DefaultPort = AListenPort;
  server.ListenIPv6 = false;
  std::string data(kFileSize, 'x');
  server.OnConnect = [&](const std::shared_ptr<TConnContext>& ACtx) {
    std::string e, announce;
    PutInt32(announce, static_cast<int32_t>(kFileSize));
    announce += "big.bin";
    std::string f = EncodeFrame('L', announce);
    ACtx->Write(f.data(), f.size(), e);
    std::string rx;
    size_t sent = 0;
    long block = 0, lastAck = -1;
    bool done = false;
    std::string frame(kBlock + 1, '\0');
    while (!done) {
      while (!done && block - lastAck <= 8) {
        size_t n = std::min<size_t>(kBlock, kFileSize - sent);
        frame[0] = static_cast<char>(block & 0xFF);
        std::copy_n(data.data() + sent, n, frame.data() + 1);
        std::string out = EncodeFrame('P', frame.data(), static_cast<int>(n + 1));
        ACtx->Write(out.data(), out.size(), e);
        sent += n;
        ++block;
        if (n < static_cast<size_t>(kBlock)) done = true;
      }
      std::string chunk, error;
      while (block - lastAck > 8 || (done && rx.size() < 4)) {
        ACtx->ReadAvailable(chunk, 100, 65536, error);
        rx += chunk;
        while (rx.size() >= 4 && rx[0] == 'Z') {
          ++lastAck;
          rx.erase(0, 4);
        }
        if (done) break;
      }
    }
    std::string chunk, error;
    while (ACtx->ReadAvailable(chunk, 100, 65536, error) == TReadResult::Ok) {
    }
    ACtx->Disconnect();
  };
  server.OnExecute = [](const std::shared_ptr<TConnContext>& ACtx) { ACtx->Disconnect(); };
  server.Activate();
  AReady = true;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  while (server.ConnectionCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

double ServerRate() {
  TBenchServer server;
  {
    std::ofstream out(server.Dir + "MoxUsers/john/big.bin", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    std::mt19937 gen(7);
    for (size_t i = 0; i < kFileSize / chunk.size(); ++i) {
      for (auto& c : chunk) c = static_cast<char>(gen());
      out << chunk;
    }
  }
  TTcpClient conn;
  std::string error;
  if (!conn.Connect("127.0.0.1", server.Port, error)) throw std::runtime_error(error);
  conn.SetReceiveTimeout(10000);
  TFrame f;
  ReadFrame(conn, f);
  SendFrame(conn, 'D', "john@pw");
  ReadFrame(conn, f);
  auto t0 = std::chrono::steady_clock::now();
  SendFrame(conn, 'L', "");
  size_t bytes = 0;
  if (!ReceiveFile(conn, bytes) || !ReadFrame(conn, f) || f.Cmd != 'X')
    throw std::runtime_error("delivery failed");
  double s = Seconds(std::chrono::steady_clock::now() - t0);
  if (bytes != kFileSize) throw std::runtime_error("short delivery");
  return static_cast<double>(bytes) / s / (1 << 20);
}

double BareRate() {
  int port = FreePort();
  std::atomic<bool> ready{false};
  std::thread sender(BareSender, port, std::ref(ready));
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  TTcpClient conn;
  std::string error;
  if (!conn.Connect("127.0.0.1", port, error)) throw std::runtime_error(error);
  conn.SetReceiveTimeout(10000);
  auto t0 = std::chrono::steady_clock::now();
  size_t bytes = 0;
  if (!ReceiveFile(conn, bytes)) throw std::runtime_error("bare transfer failed");
  double s = Seconds(std::chrono::steady_clock::now() - t0);
  conn.Close();
  sender.join();
  return static_cast<double>(bytes) / s / (1 << 20);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  double best = 0, bare = 0;
  for (int i = 0; i < 3; ++i) {  // best of three of each
    best = std::max(best, ServerRate());
    bare = std::max(bare, BareRate());
  }
  std::printf("64 MiB at block size 8192, window 8: server %.0f MiB/s, bare loopback %.0f MiB/s, "
              "ratio %.0f%%\n", best, bare, 100.0 * best / bare);
  return 0;
}
