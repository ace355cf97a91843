// Uploads to the real program: block replies, the end of a file, wrong and
// wrapping sequence bytes, stored bytes and names for every login letter,
// fifty clients at once, a kill in the middle, and a receive directory or a
// file-size limit that cannot take the data.
#include <fcntl.h>
#include <ostream>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "RawClient.h"
#include "TestUtil.h"
#include "log/MessLog.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;

// Key = value of every line of a profile file (one section is all we write).
std::map<std::string, std::string> IniKeys(const std::string& AText) {
  std::map<std::string, std::string> keys;
  std::regex line(R"(([^=\r\n]+)=([^\r\n]*))");
  for (std::sregex_iterator it(AText.begin(), AText.end(), line), end; it != end; ++it)
    keys[(*it)[1]] = (*it)[2];
  return keys;
}

// The stored (not ".rcv") names in ADir that end in "_john_" + AClientName.
std::vector<std::string> StoredAs(const std::string& ADir, const std::string& AClientName) {
  std::vector<std::string> out;
  std::string tail = "_john_" + AClientName;
  for (const auto& n : ListNames(ADir)) {
    if (!n.ends_with(".rcv") && n.ends_with(tail)) out.push_back(n);
  }
  return out;
}

class UploadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.AddAccount("john");
    ASSERT_TRUE(Server.Start()) << Server.StdErr();
    ASSERT_TRUE(Conn.Connect(Server.Port()));
  }
  TServerProcess Server;
  TRawClient Conn;
};

TEST_F(UploadE2E, ThousandBytesAtBlockSize512) {
  ASSERT_TRUE(Conn.LoginJohn('U'));
  const std::string data = RandomBytes(1000, 1);
  ASSERT_TRUE(Conn.StartUpload("report.txt", 1000));
  TFrame f = Conn.SendBlock(0, data.substr(0, 512));
  EXPECT_EQ(f.Cmd, 'Y');
  EXPECT_EQ(f.Payload, "\x01");
  f = Conn.SendBlock(1, data.substr(512));
  EXPECT_EQ(f.Cmd, 'C');
  EXPECT_EQ(f.Payload, std::string("\xE8\x03\x00\x00", 4));
  f = Conn.Next();
  EXPECT_EQ(f.Cmd, 'L');
  EXPECT_EQ(f.Payload, "");
  EXPECT_TRUE(Conn.Quiet());
  EXPECT_EQ(ListNames(Server.RecvDir()), std::vector<std::string>{"01_john_report.txt"});
  EXPECT_EQ(ReadFile(Server.RecvDir() + "01_john_report.txt"), data);
  // The counter reaches the settings file within a second, and at the latest at the stop.
  EXPECT_EQ(Server.Stop(), 0);
  EXPECT_EQ(IniKeys(ReadFile(Server.Dir() + "FServer.ini"))["FileSequence"], "2");
}

TEST_F(UploadE2E, ExactMultipleOfTheBlockSizeEndsOnlyWithAnEmptyBlock) {
  ASSERT_TRUE(Conn.LoginJohn('U'));
  const std::string data = RandomBytes(1024, 2);
  ASSERT_TRUE(Conn.StartUpload("even.bin", 1024));
  for (uint8_t n = 0; n < 2; ++n) {
    TFrame f = Conn.SendBlock(n, data.substr(n * 512u, 512));
    EXPECT_EQ(f.Cmd, 'Y') << int(n);  // a full block, even the last of the data, goes on
    EXPECT_EQ(f.Payload, std::string(1, static_cast<char>(n + 1)));
  }
  EXPECT_TRUE(Conn.Quiet());
  EXPECT_TRUE(StoredAs(Server.RecvDir(), "even.bin").empty());  // not complete yet
  TFrame f = Conn.SendBlock(2, "");
  EXPECT_EQ(f.Cmd, 'C');
  EXPECT_EQ(f.Payload, Int32Bytes(1024));
  EXPECT_EQ(Conn.Next().Cmd, 'L');
  EXPECT_EQ(StoredAs(Server.RecvDir(), "even.bin"), std::vector<std::string>{"01_john_even.bin"});
  EXPECT_EQ(ReadFile(Server.RecvDir() + "01_john_even.bin"), data);
}

TEST_F(UploadE2E, WrongSequenceByteGetsTransferEndAndTheRightOneContinues) {
  ASSERT_TRUE(Conn.LoginJohn('U'));
  const std::string data = RandomBytes(2 * 512 + 100, 3);
  ASSERT_TRUE(Conn.StartUpload("seq.bin", static_cast<int32_t>(data.size())));
  EXPECT_EQ(Conn.SendBlock(0, data.substr(0, 512)).Cmd, 'Y');
  for (uint8_t wrong : {uint8_t{0}, uint8_t{2}, uint8_t{255}}) {
    TFrame f = Conn.SendBlock(wrong, RandomBytes(512, 77));  // discarded
    EXPECT_EQ(f.Cmd, 'X') << int(wrong);
    EXPECT_EQ(f.Payload, "");
  }
  TFrame f = Conn.SendBlock(1, data.substr(512, 512));
  EXPECT_EQ(f.Cmd, 'Y');
  EXPECT_EQ(f.Payload, "\x02");
  f = Conn.SendBlock(2, data.substr(1024));
  EXPECT_EQ(f.Cmd, 'C');
  EXPECT_EQ(f.Payload, Int32Bytes(static_cast<int32_t>(data.size())));
  EXPECT_EQ(Conn.Next().Cmd, 'L');
  EXPECT_EQ(ReadFile(Server.RecvDir() + "01_john_seq.bin"), data);
}

TEST_F(UploadE2E, MoreThan256BlocksWrapTheSequenceByte) {
  ASSERT_TRUE(Conn.LoginJohn('U'));
  const std::string data = RandomBytes(300 * 512 + 33, 4);
  std::string why;
  // Upload checks every acknowledgement: block 255 is answered with 0, block
  // 256 goes with sequence byte 0.
  EXPECT_EQ(Conn.Upload("wrap.bin", data, 512, &why), static_cast<int32_t>(data.size())) << why;
  EXPECT_EQ(ReadFile(Server.RecvDir() + "01_john_wrap.bin"), data);
}

TEST_F(UploadE2E, EveryLoginLetterStoresTheBytesWithItsBlockSize) {
  struct Case {
    char Letter;
    int BlockSize;
    std::string ClientName;  // directories in it are dropped
  } cases[] = {
      {'U', 512, "v1.bin"},    {'O', 512, "Docs/v2.bin"},  {'A', 1456, "\\Storage\\Docs\\v3.bin"},
      {'E', 1456, "C:v4.bin"}, {'a', 1456, "v5.bin"},      {'e', 1456, "v6.bin"},
      {'D', 8192, "v7.bin"},   {'N', 8192, "/abs/v8.bin"},
  };
  int seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("letter ") + c.Letter);
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(Server.Port()));
    ASSERT_TRUE(conn.LoginJohn(c.Letter));
    // Two full blocks, then one byte short of a block: a smaller block size
    // would take the last as full, a larger one the first as the end.
    const std::string data =
        RandomBytes(3 * static_cast<size_t>(c.BlockSize) - 1, static_cast<unsigned>(seq));
    std::string why;
    EXPECT_EQ(conn.Upload(c.ClientName, data, c.BlockSize, &why), static_cast<int32_t>(data.size()))
        << why;
    std::string stored = Format("%02X_john_v%d.bin", seq, seq);
    EXPECT_EQ(ReadFile(Server.RecvDir() + stored), data) << stored;
    ++seq;
  }
  EXPECT_EQ(ListNames(Server.RecvDir()).size(), 8u);
}

TEST_F(UploadE2E, FiftyClientsAtOnceGetDistinctNumbersAndWholeFiles) {
  constexpr int kClients = 50;
  auto content = [](int AIndex) {
    return RandomBytes(700 + 53 * static_cast<size_t>(AIndex), 100 + static_cast<unsigned>(AIndex));
  };
  std::vector<std::string> errors(kClients);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      TRawClient c;
      bool ok = c.Connect(Server.Port()) && c.LoginJohn('U');
      ++ready;
      if (!ok) {
        errors[static_cast<size_t>(i)] = "no login";
        return;
      }
      // All uploads start together.
      auto until = std::chrono::steady_clock::now() + 5s;
      while (ready.load() < kClients && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      std::string data = content(i), why;
      if (c.Upload("c" + std::to_string(i) + ".bin", data, 512, &why) !=
          static_cast<int32_t>(data.size()))
        errors[static_cast<size_t>(i)] = why.empty() ? "wrong count" : why;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(errors[static_cast<size_t>(i)], "") << "client " << i;

  std::set<std::string> numbers;
  std::regex form("([0-9A-F]{2})_john_c([0-9]+)\\.bin");
  auto names = ListNames(Server.RecvDir());
  EXPECT_EQ(names.size(), static_cast<size_t>(kClients));
  for (const auto& n : names) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(n, m, form)) << n;
    EXPECT_TRUE(numbers.insert(m[1]).second) << "number used twice: " << n;
    EXPECT_EQ(ReadFile(Server.RecvDir() + n), content(std::stoi(m[2]))) << n;
  }
  // The numbers of all the clients share a few writes of the settings file.
  EXPECT_EQ(Server.Stop(), 0);
  auto keys = IniKeys(ReadFile(Server.Dir() + "FServer.ini"));
  EXPECT_EQ(keys["FileSequence"], std::to_string(1 + kClients));
  EXPECT_EQ(keys["Password"], "secret");
  EXPECT_EQ(keys["DebugLog"], "1");
  EXPECT_EQ(keys["Port"], std::to_string(Server.Port()));
}

TEST(UploadE2ECrash, KillInTheMiddleKeepsEveryAcknowledgedFileWhole) {
  TServerProcess server;
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  const int port = server.Port();
  std::mutex lock;
  std::map<std::string, std::string> sent;  // every name requested, with its bytes
  std::set<std::string> done;               // names answered with the completion
  std::atomic<bool> stop{false};
  std::atomic<int> doneCount{0}, halfway{0};
  constexpr int kSteady = 4, kHalf = 2, kPerClient = 50;  // stays below 255 numbers
  std::vector<std::thread> threads;
  for (int t = 0; t < kSteady; ++t) {
    threads.emplace_back([&, t] {
      TRawClient c;
      if (!c.Connect(port) || !c.LoginJohn('U')) return;
      for (int i = 0; !stop && i < kPerClient; ++i) {
        std::string name = "s" + std::to_string(t) + "_" + std::to_string(i) + ".bin";
        std::string data = RandomBytes(1 + static_cast<size_t>(t * 131 + i * 577) % 3000,
                                       static_cast<unsigned>(t * 100 + i));
        {
          std::lock_guard<std::mutex> g(lock);
          sent[name] = data;
        }
        if (c.Upload(name, data, 512) != static_cast<int32_t>(data.size())) return;
        {
          std::lock_guard<std::mutex> g(lock);
          done.insert(name);
        }
        ++doneCount;
      }
    });
  }
  for (int h = 0; h < kHalf; ++h) {
    threads.emplace_back([&, h] {
      TRawClient c;
      if (!c.Connect(port) || !c.LoginJohn('U')) return;
      std::string name = "h" + std::to_string(h) + ".bin";
      std::string data = RandomBytes(40 * 512 + 5, 900 + static_cast<unsigned>(h));
      {
        std::lock_guard<std::mutex> g(lock);
        sent[name] = data;
      }
      if (!c.StartUpload(name, static_cast<int32_t>(data.size()))) return;
      for (uint8_t n = 0; n < 20; ++n)
        if (c.SendBlock(n, data.substr(n * 512u, 512)).Cmd != 'Y') return;
      ++halfway;
      while (!stop) std::this_thread::sleep_for(1ms);
    });
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while ((doneCount < 12 || halfway < kHalf) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  bool inTheMiddle = doneCount >= 12 && halfway == kHalf && doneCount < kSteady * kPerClient;
  server.Kill();
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(inTheMiddle) << doneCount << " done, " << halfway << " halfway";

  ASSERT_TRUE(server.Start()) << server.StdErr();  // the same directory and port
  std::regex form("([0-9A-F]{2,})_john_(.+)");
  std::set<int> numbers;
  std::map<std::string, std::string> storedAs;  // client name -> stored name
  size_t temps = 0;
  for (const auto& n : ListNames(server.RecvDir())) {
    bool temp = n.ends_with(".rcv");
    temps += temp;
    std::string name = temp ? n.substr(0, n.size() - 4) : n;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, form)) << n;
    EXPECT_TRUE(numbers.insert(std::stoi(m[1], nullptr, 16)).second) << "number used twice: " << n;
    if (temp) continue;
    std::string client = m[2];
    ASSERT_EQ(sent.count(client), 1u) << n;
    EXPECT_EQ(ReadFile(server.RecvDir() + n), sent[client]) << "stored but not whole: " << n;
    EXPECT_TRUE(storedAs.emplace(client, n).second) << "stored twice: " << n;
  }
  for (const auto& name : done)
    EXPECT_EQ(storedAs.count(name), 1u) << "acknowledged, not stored: " << name;
  // The half-done uploads stay under their temporary names only.
  EXPECT_EQ(storedAs.count("h0.bin") + storedAs.count("h1.bin"), 0u);
  EXPECT_GE(temps, static_cast<size_t>(kHalf));

  std::string ini = ReadFile(server.Dir() + "FServer.ini");
  EXPECT_EQ(ini.rfind("[Setup]", 0), 0u) << ini;
  auto keys = IniKeys(ini);
  EXPECT_EQ(keys["Password"], "secret") << ini;
  EXPECT_EQ(keys["DebugLog"], "1") << ini;
  EXPECT_EQ(keys["Port"], std::to_string(port)) << ini;
  // The counter is written a while after it moved, so the kill may have left
  // an older number (or none) behind: numbers may come again, files never go.
  if (keys.count("FileSequence")) {
    EXPECT_TRUE(std::regex_match(keys["FileSequence"], std::regex("[0-9]+"))) << ini;
  }

  // The restarted program goes on with a number not used before the kill.
  TRawClient c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(c.LoginJohn('U'));
  const std::string data = RandomBytes(800, 5);
  std::string why;
  EXPECT_EQ(c.Upload("after.bin", data, 512, &why), 800) << why;
  auto after = StoredAs(server.RecvDir(), "after.bin");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(ReadFile(server.RecvDir() + after[0]), data);
  // Nothing stored before the kill was replaced by what came after it.
  for (const auto& [client, stored] : storedAs)
    EXPECT_EQ(ReadFile(server.RecvDir() + stored), sent[client]) << "overwritten: " << stored;
  EXPECT_EQ(server.Stop(), 0);
}

// A receive directory that cannot take a file.
struct TUnwritable {
  const char* Name;
  bool ReadOnlyRecv;    // Recv made read-only after the start (no effect for root)
  const char* IniLine;  // a ReceiveFiles setting the program cannot create
};

// One path component longer than the file system's 255 bytes.
const std::string kTooLongRecv = "ReceiveFiles=Recv/" + std::string(300, 'd') + "/\r\n";

class UploadE2EUnwritable : public ::testing::TestWithParam<TUnwritable> {};

TEST_P(UploadE2EUnwritable, UploadEndsWithTransferEndNeverWithDone) {
  const TUnwritable& p = GetParam();
  if (p.ReadOnlyRecv && geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TServerProcess server(std::string("[Setup]\r\nPassword=secret\r\nDebugLog=1\r\n") + p.IniLine);
  server.AddAccount("john");
  WriteFile(server.Dir() + "blocker", "a regular file");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  if (p.ReadOnlyRecv) {
    ASSERT_EQ(chmod(server.RecvDir().c_str(), 0555), 0);
  }
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  for (size_t size : {size_t{100}, size_t{1024}, size_t{3000}}) {
    SCOPED_TRACE(size);
    char stop = 0;
    std::string why;
    EXPECT_EQ(conn.Upload("f" + std::to_string(size), RandomBytes(size, 6), 512, &why, &stop), -1);
    EXPECT_EQ(stop, 'X') << why;
  }
  EXPECT_TRUE(conn.Probe('U'));
  if (p.ReadOnlyRecv) chmod(server.RecvDir().c_str(), 0755);
  EXPECT_TRUE(ListNames(server.RecvDir()).empty());
  EXPECT_EQ(ReadFile(server.Dir() + "blocker"), "a regular file");
  EXPECT_EQ(server.Stop(), 0);
}

// Test names stay readable in listings.
void PrintTo(const TUnwritable& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadE2EUnwritable,
    // A receive directory below a regular file stops the start instead.
    ::testing::Values(TUnwritable{"ReadOnly", true, ""},
                      TUnwritable{"NameTooLongToMake", false, kTooLongRecv.c_str()}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The program of a TServerProcess directory started under a file-size limit,
// as a service manager's resource limits would start it.
class TLimitedServer {
 public:
  TLimitedServer(const TServerProcess& AFiles, rlim_t ALimit) : FFiles(AFiles), FLimit(ALimit) {}
  ~TLimitedServer() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      int st;
      waitpid(FPid, &st, 0);
    }
  }
  bool Start() {
    std::string prog = FFiles.Dir() + "MoxFServ";
    std::string err = FFiles.Dir() + "server.err";
    FPid = fork();
    if (FPid == 0) {
      rlimit r{FLimit, FLimit};
      setrlimit(RLIMIT_FSIZE, &r);
      unsetenv("NOTIFY_SOCKET");
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      int errfd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (errfd >= 0) dup2(errfd, 2);
      char* argv[] = {prog.data(), nullptr};
      execv(prog.c_str(), argv);
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      TTcpClient probe;
      std::string error;
      if (probe.Connect("127.0.0.1", FFiles.Port(), error)) return true;
      int st;
      if (waitpid(FPid, &st, WNOHANG) == FPid) {
        FPid = -1;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // "" while the program runs; otherwise how it ended.
  std::string Ended() {
    if (FPid <= 0) return "not started";
    int st;
    if (waitpid(FPid, &st, WNOHANG) != FPid) return "";
    FPid = -1;
    if (WIFSIGNALED(st)) return std::string("killed by signal ") + strsignal(WTERMSIG(st));
    return "exit status " + std::to_string(WEXITSTATUS(st));
  }
  // SIGTERM; the exit status, 128 + the signal that ended it, or -1.
  int Stop() {
    if (FPid <= 0) return -1;
    kill(FPid, SIGTERM);
    for (int waited = 0; waited < 5000; waited += 5) {
      int st;
      if (waitpid(FPid, &st, WNOHANG) == FPid) {
        FPid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  const TServerProcess& FFiles;
  rlim_t FLimit;
  pid_t FPid = -1;
};

TEST(UploadE2ELimit, FileBeyondTheSizeLimitEndsWithTransferEnd) {
  TServerProcess files;
  files.AddAccount("john");
  TLimitedServer server(files, 20000);
  ASSERT_TRUE(server.Start()) << files.StdErr();
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(files.Port()));
  ASSERT_TRUE(conn.LoginJohn('D'));
  char stop = 0;
  std::string why;
  EXPECT_EQ(conn.Upload("big.bin", RandomBytes(100000, 7), 8192, &why, &stop), -1);
  EXPECT_EQ(stop, 'X') << why << (stop == 0 ? " (the connection ended)" : "");
  EXPECT_TRUE(StoredAs(files.RecvDir(), "big.bin").empty());
  // The program is still there and takes a file within the limit.
  std::this_thread::sleep_for(50ms);
  std::string ended = server.Ended();
  ASSERT_EQ(ended, "") << "a client's upload ended the whole program";
  EXPECT_TRUE(conn.Probe('D'));
  const std::string small = RandomBytes(3000, 8);
  EXPECT_EQ(conn.Upload("small.bin", small, 8192, &why), 3000) << why;
  auto stored = StoredAs(files.RecvDir(), "small.bin");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(ReadFile(files.RecvDir() + stored[0]), small);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace moxf::test
