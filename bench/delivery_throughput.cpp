// Delivery rate of a 64 MiB file at block size 8192 against the real server,
// next to the rate at which the same client code moves the same bytes from a
// bare loopback sender (plain sockets, no file work) with the same window of
// eight blocks. Best of three of each; prints both and their ratio. The
// outbox file is dated a minute back, so that a server that holds back files
// changed in the last seconds (on shared storage) delivers it at once.
// $MOXF_BENCH_ROOT puts the outbox on another file system (see BenchUtil.h);
// the file's pages are then dropped from the page cache after writing, so
// that the server reads it from that file system.
//
//   delivery_throughput [-q]      (-q: 16 MiB, one run of each)
#include <random>

#include "BenchUtil.h"
#include "client/MoxfClient.h"

using namespace moxf;
using namespace moxf::bench;

namespace {

constexpr int kBlock = 8192;
size_t GFileSize = 64u << 20;

// The client side of a delivery is the client library's loop, reading and
// writing frames as the other benchmarks do; the same code reads both senders.
class TBenchLink : public TDeliveryLink {
 public:
  explicit TBenchLink(TTcpClient& AConn) : FConn(AConn) {}
  TClientStatus Send(char ACmd, const std::string& APayload) override {
    if (SendFrame(FConn, ACmd, APayload)) return {};
    return {TClientError::Broken, "send failed"};
  }
  TClientStatus Receive(TFrame& AFrame) override {
    if (ReadFrame(FConn, AFrame)) return {};
    return {TClientError::Broken, "receive failed"};
  }

 private:
  TTcpClient& FConn;
};

// Acknowledges every block and keeps nothing: the loop counts the bytes.
class TCountingTaker : public TDeliveryTaker {
 public:
  TClientStatus Block(TFetchedFile&, uint32_t, const char*, size_t, bool&) override { return {}; }
};

// A bare sender on one accepted connection: the announcement, then blocks
// with at most kWindowBlocks beyond the last acknowledgement, then waits for
// the confirmation.
void BareSender(int AListenFd, const std::string& AData) {
  int fd = accept4(AListenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string announce;
  PutInt32(announce, static_cast<int32_t>(GFileSize));
  std::string out = EncodeFrame(kFileAnnounce, announce + "big.bin");
  bool ok = SendAllFd(fd, out.data(), out.size());
  const long blocks = static_cast<long>(GFileSize / kBlock) + 1;  // the last one short (here empty)
  long next = 0, acked = 0;
  bool confirmed = false;
  std::string rx;
  char frame[kFrameHeader + 1 + kBlock], buf[65536];
  while (ok && !confirmed) {
    while (ok && next < blocks && next - acked < kWindowBlocks) {
      size_t off = static_cast<size_t>(next) * kBlock, n = std::min<size_t>(kBlock, GFileSize - off);
      frame[0] = kDataBlock;
      frame[1] = static_cast<char>((n + 1) & 0xFF);
      frame[2] = static_cast<char>((n + 1) >> 8);
      frame[3] = static_cast<char>(next & 0xFF);
      std::memcpy(frame + 4, AData.data() + off, n);
      ok = SendAllFd(fd, frame, kFrameHeader + 1 + n);
      ++next;
    }
    ssize_t n = ok ? recv(fd, buf, sizeof buf, 0) : 0;
    if (n <= 0) break;
    rx.append(buf, static_cast<size_t>(n));
    TFrame f;
    while (CutFrame(rx, f) == TCutResult::Frame) {
      if (f.Cmd == kDataAck) ++acked;
      if (f.Cmd == kFileConfirm) confirmed = true;
    }
  }
  close(fd);
}

double ServerRate() {
  TBenchServer server;
  const std::string path = server.UsersDir + "john/big.bin";
  {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    std::mt19937 gen(7);
    for (size_t i = 0; i < GFileSize / chunk.size(); ++i) {
      for (auto& c : chunk) c = static_cast<char>(gen());
      out << chunk;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }
  if (server.DataDir != server.Dir) {
    // Another machine's instance finds the file on the storage, not in this
    // machine's page cache: write it out and drop the cached pages.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fdatasync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
      throw std::runtime_error(ErrnoText("dropping the cached pages of " + path));
    close(fd);
  }
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 60;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error(ErrnoText("utimensat " + path));
  TTcpClient conn;
  if (!ConnectAndLogin(conn, server.Port, "john", "pw")) throw std::runtime_error("login failed");
  TBenchLink link(conn);
  TCountingTaker taker;
  std::vector<TFetchedFile> files;
  auto t0 = TClock::now();
  if (!ReceiveDelivery(link, kBlock, taker, files).Ok() || files.size() != 1)
    throw std::runtime_error("delivery failed");
  double s = SecondsSince(t0);
  const auto bytes = static_cast<size_t>(files[0].Bytes);
  if (bytes != GFileSize) throw std::runtime_error("short delivery");
  return static_cast<double>(bytes) / s / 1e6;
}

double BareRate() {
  const std::string data(GFileSize, 'x');  // in memory before the clock starts
  int lfd = ListenLoopback(0);
  std::thread sender(BareSender, lfd, std::cref(data));
  TTcpClient conn;
  std::string error;
  bool connected = conn.Connect("127.0.0.1", BoundPort(lfd), error);
  conn.SetReceiveTimeout(10000);
  TBenchLink link(conn);
  TCountingTaker taker;
  TFetchedFile file;
  auto t0 = TClock::now();
  // The bare sender announces its file unasked and waits for its confirmation.
  TFrame announce;
  std::string confirm;
  PutInt32(confirm, static_cast<int32_t>(GFileSize));
  bool ok = connected && link.Receive(announce).Ok() &&
            ReceiveFile(link, kBlock, announce, taker, file).Ok() &&
            link.Send(kFileConfirm, confirm).Ok();
  double s = SecondsSince(t0);
  const auto bytes = static_cast<size_t>(file.Bytes);
  conn.Close();
  if (!connected) shutdown(lfd, SHUT_RDWR);  // lets accept return
  sender.join();
  close(lfd);
  if (!ok || bytes != GFileSize) throw std::runtime_error("bare transfer failed: " + error);
  return static_cast<double>(bytes) / s / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  bool quick = HasFlag(argc, argv, "-q");
  if (quick) GFileSize = 16u << 20;
  double best = 0, bare = 0;
  try {
    for (int i = 0; i < (quick ? 1 : 3); ++i) {  // best of each, alternated
      best = std::max(best, ServerRate());
      bare = std::max(bare, BareRate());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "delivery_throughput: %s\n", e.what());
    return 1;
  }
  std::printf("delivery_file_MiB=%zu\ndelivery_MBps=%.1f\ndelivery_bare_MBps=%.1f\ndelivery_vs_bare=%.3f\n",
              GFileSize >> 20, best, bare, best / bare);
  return 0;
}
