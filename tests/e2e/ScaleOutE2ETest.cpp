// Several instances of the real program on shared receive, users and lock
// directories: behind a TCP balancer on loopback, many clients upload and
// fetch while one instance is killed; every upload confirmed is stored whole
// exactly once, every outbox file arrives whole and goes only after its
// confirmation, and the clients of the killed instance carry on through the
// balancer. A stopping instance drains: the balancer sends new connections
// elsewhere while its transfers finish. And two connections of one account
// fetching at the same moment never both receive a file.
//
// Given the mounts of one distributed volume (MOXF_SHARED_MOUNTS, colon-
// separated, each mount standing for one machine), the shared directories lie
// on that volume and every instance reaches them through its own mount; with
// the volume's brick processes (MOXF_SHARED_BRICK_PIDS; the volume's name in
// MOXF_SHARED_VOLUME, moxftest when unset), one brick also dies while the
// clients work. Without them everything is on local disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Balancer.h"
#include "RawClient.h"
#include "TestUtil.h"

namespace moxf::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 512;

std::vector<std::string> SplitList(const char* AText, char ASep) {
  std::vector<std::string> items;
  std::stringstream in(AText ? AText : "");
  for (std::string item; std::getline(in, item, ASep);)
    if (!item.empty()) items.push_back(item);
  return items;
}

// Directories that every instance shares: in a local temporary directory, or
// in a fresh directory on the volume, which instance i reaches through mount
// i and the test, like a back office on another machine, through the last.
struct TShared {
  TShared() : Mounts(SplitList(std::getenv("MOXF_SHARED_MOUNTS"), ':')) {
    if (!OnVolume()) {
      Local.emplace();
      return;
    }
    std::string tmpl = Mounts[0] + "/moxf-scaleout-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
      throw std::runtime_error("cannot make a directory in " + Mounts[0]);
    Name = tmpl.substr(Mounts[0].size() + 1);
  }
  ~TShared() {
    if (!OnVolume()) return;
    std::error_code ec;
    std::filesystem::remove_all(Mounts[0] + "/" + Name, ec);
  }
  TShared(const TShared&) = delete;
  TShared& operator=(const TShared&) = delete;

  bool OnVolume() const { return !Mounts.empty(); }
  // Operations on the volume are some twenty times slower than on local
  // disk; deadlines are this many times longer there.
  int Slow() const { return OnVolume() ? 10 : 1; }
  int ReplyMs() const { return kRecvTimeoutMs * Slow(); }  // for a TRawClient
  // The shared directory as instance AInstance sees it.
  std::string Root(size_t AInstance) const {
    return OnVolume() ? Mounts[AInstance % Mounts.size()] + "/" + Name + "/" : Local->Path();
  }
  // As the test sees it.
  std::string Root() const { return OnVolume() ? Root(Mounts.size() - 1) : Local->Path(); }
  std::string Recv() const { return Root() + "Recv/"; }
  std::string Users() const { return Root() + "Users/"; }
  std::string Home(const std::string& AAccount) const { return Users() + AAccount + "/"; }
  // The settings of instance AInstance: shared users and lock directories,
  // then AExtra.
  std::string Ini(size_t AInstance, const std::string& AExtra) const {
    return "[Setup]\r\nPassword=secret\r\nUsersDir=" + Root(AInstance) +
           "Users/\r\nLockDir=" + Root(AInstance) + "Locks/\r\n" + AExtra;
  }

  std::vector<std::string> Mounts;  // empty on local disk
  std::string Name;                 // of the directory under each mount
  std::optional<ScopedTempDir> Local;
};

// Puts a file in an outbox as a back office that queued it a minute ago
// would: on shared storage, a file is delivered only once it has stopped
// changing for a while.
void PutInOutbox(const std::string& APath, const std::string& AContent) {
  WriteFile(APath, AContent);
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, APath.c_str(), times, 0), 0) << APath;
}

// What a command printed on its standard output; empty when it failed.
std::string CommandOutput(const std::string& ACommand) {
  std::string out;
  FILE* p = ::popen(ACommand.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return ::pclose(p) == 0 ? out : std::string();
}

// One brick of the volume killed for a while: the volume's other replicas
// keep serving. When the object goes, the brick comes back through the
// gluster command line (glusterd restarts a brick that is not running), so
// that the next test has every brick again.
class TBrickOutage {
 public:
  TBrickOutage()
      : FVolume(std::getenv("MOXF_SHARED_VOLUME") ? std::getenv("MOXF_SHARED_VOLUME")
                                                  : "moxftest") {
    for (const auto& p : SplitList(std::getenv("MOXF_SHARED_BRICK_PIDS"), ' '))
      FPids.push_back(std::atoi(p.c_str()));
    FHaveCli = ::access("/usr/sbin/gluster", X_OK) == 0 || ::access("/usr/bin/gluster", X_OK) == 0;
  }
  ~TBrickOutage() { Restore(); }
  TBrickOutage(const TBrickOutage&) = delete;
  TBrickOutage& operator=(const TBrickOutage&) = delete;

  bool Given() const { return !FPids.empty(); }
  // Kills brick AIndex % count with SIGKILL; what was done, or why not, in AWhat.
  bool Kill(size_t AIndex, std::string& AWhat) {
    const size_t i = AIndex % FPids.size();
    pid_t pid = FPids[i];
    // A brick that came back since the variable was written runs under
    // another pid, and the old one may belong to anything by now.
    if (!IsBrick(pid)) {
      const std::vector<pid_t> now = CurrentPids();
      pid = i < now.size() ? now[i] : -1;
    }
    if (pid <= 0 || !IsBrick(pid)) {
      AWhat = "brick " + std::to_string(i) + " of volume " + FVolume + " is not running";
      return false;
    }
    if (::kill(pid, SIGKILL) != 0) {
      AWhat = "cannot kill brick " + std::to_string(i) + " (pid " + std::to_string(pid) + ")";
      return false;
    }
    FKilled = true;
    AWhat = "killed brick " + std::to_string(i) + " of " + std::to_string(FPids.size()) +
            " of volume " + FVolume + " (pid " + std::to_string(pid) + ")";
    return true;
  }
  // Brings the killed brick back and waits until every brick is online;
  // false with the reason when that fails (without the gluster command it
  // only says so).
  bool Restore(std::string* AWhy = nullptr) {
    if (!FKilled) return true;
    FKilled = false;
    auto fail = [&](const std::string& AText) {
      std::cerr << "ScaleOutE2E: " << AText << "\n";
      if (AWhy) *AWhy = AText;
      return false;
    };
    if (!FHaveCli) {
      std::cerr << "ScaleOutE2E: the gluster command is missing: the killed brick stays down\n";
      return true;
    }
    const std::string start =
        "gluster --mode=script volume start " + FVolume + " force >/dev/null 2>&1";
    if (std::system(start.c_str()) != 0) return fail("'" + start + "' failed");
    for (int i = 0; i < 300; ++i) {
      const std::vector<pid_t> now = CurrentPids();
      bool all = now.size() == FPids.size();
      for (pid_t p : now) all = all && IsBrick(p);
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("the killed brick did not come back within 30 s");
  }

 private:
  bool IsBrick(pid_t APid) const {
    if (APid <= 0) return false;
    const std::string cmd = ReadFile("/proc/" + std::to_string(APid) + "/cmdline");
    return cmd.find("glusterfsd") != std::string::npos &&
           cmd.find(FVolume + ".") != std::string::npos;
  }
  // The pid of each brick that runs, in brick order, from the volume's
  // status ("N/A" or 0 for one that does not).
  std::vector<pid_t> CurrentPids() const {
    std::vector<pid_t> pids;
    if (!FHaveCli) return pids;
    std::stringstream in(
        CommandOutput("gluster --mode=script volume status " + FVolume + " 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Brick ")) continue;
      std::stringstream words(line);
      std::string word, last;
      while (words >> word) last = word;
      pids.push_back(std::atoi(last.c_str()));
    }
    return pids;
  }

  std::string FVolume;
  std::vector<pid_t> FPids;
  bool FHaveCli = false;
  bool FKilled = false;
};

// The content of an upload or an outbox file: a first line that names it,
// then bytes of its own.
std::string Content(const std::string& AId, size_t ASize, unsigned ASeed) {
  return AId + "\n" + RandomBytes(ASize, ASeed);
}
std::string IdOf(const std::string& AContent) { return AContent.substr(0, AContent.find('\n')); }

// What every client saw, under one lock.
struct TRecord {
  std::mutex Lock;
  std::map<std::string, std::string> Sent;  // upload id -> content
  std::set<std::string> Confirmed;          // upload ids answered with UploadDone
  // Outbox file (account/name) -> how often it arrived whole on a connection
  // that was not cut afterwards, and on one that was.
  std::map<std::string, int> Received, ReceivedCut;
  std::vector<std::string> Errors;
  int Cut = 0;         // connections that broke under a client
  int LoggedInAgain = 0;  // logins after such a break
};

class ScaleOutE2E : public ::testing::Test {
 protected:
  void StartInstances(size_t ACount) {
    for (size_t i = 0; i < ACount; ++i) {
      Instances.push_back(std::make_unique<TServerProcess>(
          Shared.Ini(i, "DebugLog=0\r\nReceiveFiles=" + Shared.Root(i) + "Recv/\r\n")));
      ASSERT_TRUE(Instances.back()->Start()) << Instances.back()->StdErr();
    }
  }
  TShared Shared;
  std::vector<std::unique_ptr<TServerProcess>> Instances;
};

// Logs in as AAccount; true when accepted.
bool LogIn(TRawClient& AConn, const std::string& AAccount) {
  TFrame f = AConn.Login(LetterFor(kBlock), AAccount + "@secret");
  return f.Cmd == kReady || f.Cmd == kTimeStamp;
}

// One delivery: every file is checked against AOutbox and confirmed; until
// then it must still lie in the home directory AHome. AGot receives
// "account/name" of each file that arrived whole and was confirmed. False
// when the connection broke (or something was wrong, in AWhy).
bool Fetch(TRawClient& AConn, const std::string& AAccount, const std::string& AHome,
           const std::map<std::string, std::string>& AOutbox, std::vector<std::string>& AGot,
           std::string& AWhy) {
  TRawClient::TChecks checks;
  checks.BeforeConfirm = [&](const TDelivered& AFile, std::string& AStop) {
    const std::string key = AAccount + "/" + AFile.Name;
    auto it = AOutbox.find(key);
    if (it == AOutbox.end() || it->second != AFile.Data ||
        AFile.Announced != static_cast<int32_t>(AFile.Data.size())) {
      AStop = key + " arrived not as it was put in the outbox";
      return false;
    }
    if (!PathExists(AHome + AFile.Name)) {
      AStop = key + " was deleted before its confirmation";
      return false;
    }
    return true;
  };
  std::vector<TDelivered> files;
  std::string why;
  const bool ended = AConn.ReceiveOutbox(kBlock, files, why, 1, checks);
  for (const auto& file : files) AGot.push_back(AAccount + "/" + file.Name);
  // A connection cut in the middle is what the test provokes; anything else is wrong.
  if (!ended && AConn.LastError != TClientError::Broken) AWhy = why;
  return ended;
}

TEST_F(ScaleOutE2E, ClientsThroughTheBalancerSurviveAnInstanceKilledMidway) {
  const std::string haproxy = FindHaproxy();
  if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (Debian package haproxy)";
  constexpr int kAccounts = 10, kClients = 50, kRounds = 4, kOutboxFiles = 6;
  // Every account's outbox, with one larger file so that deliveries take a while.
  std::map<std::string, std::string> outbox;  // "account/name" -> content
  for (int a = 0; a < kAccounts; ++a) {
    const std::string account = "u" + std::to_string(a);
    MakeDirs(Shared.Home(account));
    for (int k = 0; k < kOutboxFiles; ++k) {
      const std::string name = "o" + std::to_string(k) + ".bin";
      const size_t size = k == 0 ? 60000 : static_cast<size_t>(k * 1700 + a * 37);
      const std::string data = Content(account + "/" + name, size, static_cast<unsigned>(a * 100 + k));
      PutInOutbox(Shared.Home(account) + name, data);
      outbox[account + "/" + name] = data;
    }
  }
  MakeDirs(Shared.Recv());
  StartInstances(3);
  std::vector<int> ports;
  for (auto& s : Instances) ports.push_back(s->Port());
  TBalancer balancer(haproxy, ports);
  ASSERT_TRUE(balancer.WaitReady(10000)) << balancer.Errors();

  TRecord rec;
  std::mutex phaseLock;
  std::condition_variable phase;
  int firstRoundsDone = 0;
  bool released = false;
  std::atomic<int> laterUploads{0};
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(20 * Shared.Slow());
  auto msSince = [](Clock::time_point AFrom) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - AFrom).count();
  };

  auto client = [&](int AId) {
    const std::string account = "u" + std::to_string(AId % kAccounts);
    auto conn = std::make_unique<TRawClient>(Shared.ReplyMs());
    bool connected = false, wasCut = false;
    std::vector<std::string> gotHere;  // whole arrivals on this connection
    auto cut = [&] {
      std::lock_guard<std::mutex> g(rec.Lock);
      ++rec.Cut;
      for (const auto& k : gotHere) ++rec.ReceivedCut[k];
      gotHere.clear();
      conn->Close();
      connected = false;
      wasCut = true;
    };
    auto error = [&](const std::string& AText) {
      std::lock_guard<std::mutex> g(rec.Lock);
      rec.Errors.push_back("client " + std::to_string(AId) + ": " + AText);
    };
    int attempt = 0;
    for (int round = 0; round < kRounds;) {
      if (Clock::now() > deadline) return error("ran out of time in round " + std::to_string(round));
      if (!connected) {
        // Through the balancer, again and again while an instance goes down.
        conn = std::make_unique<TRawClient>(Shared.ReplyMs());
        if (!conn->Connect(balancer.Port()) || !LogIn(*conn, account)) {
          conn->Close();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        connected = true;
        if (wasCut) {
          std::lock_guard<std::mutex> g(rec.Lock);
          ++rec.LoggedInAgain;
        }
      }
      // Every upload of an account has the same name, so the instances'
      // counters hand out the same stored names at once.
      const std::string id = "c" + std::to_string(AId) + "r" + std::to_string(round) + "a" +
                             std::to_string(attempt++);
      const std::string data =
          Content(id, static_cast<size_t>(300 + (AId * 7919 + round * 613) % 20000),
                  static_cast<unsigned>(AId * 1000 + attempt));
      {
        std::lock_guard<std::mutex> g(rec.Lock);
        rec.Sent[id] = data;
      }
      std::string why;
      char stop = 0;
      const int32_t count = conn->Upload("scan.dat", data, kBlock, &why, &stop);
      if (count < 0) {
        if (stop != 0) return error("upload " + id + ": " + why);
        cut();
        continue;
      }
      {
        std::lock_guard<std::mutex> g(rec.Lock);
        if (count == static_cast<int32_t>(data.size()))
          rec.Confirmed.insert(id);
        else
          rec.Errors.push_back("upload " + id + " confirmed with the wrong count");
      }
      if (round > 0) ++laterUploads;
      std::vector<std::string> got;
      why.clear();
      const bool fetched = Fetch(*conn, account, Shared.Home(account), outbox, got, why);
      gotHere.insert(gotHere.end(), got.begin(), got.end());
      if (!why.empty()) return error(why);
      if (!fetched) {
        cut();
        continue;
      }
      if (round == 0) {
        // Everyone has a connection and has done a round before the kill.
        std::unique_lock<std::mutex> g(phaseLock);
        ++firstRoundsDone;
        phase.notify_all();
        phase.wait(g, [&] { return released; });
      }
      ++round;
    }
    std::lock_guard<std::mutex> g(rec.Lock);
    for (const auto& k : gotHere) ++rec.Received[k];
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back(client, i);
  {
    std::unique_lock<std::mutex> g(phaseLock);
    phase.wait_until(g, deadline, [&] { return firstRoundsDone == kClients; });
    released = true;
    phase.notify_all();
  }
  // In the middle of the later rounds, one brick of the volume dies, then
  // the second instance.
  TBrickOutage brick;
  while (laterUploads < 5 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (brick.Given()) {
    std::string what;
    const bool killed = brick.Kill(std::random_device{}(), what);
    std::cerr << "ScaleOutE2E: " << what << "\n";
    RecordProperty("brick", what);
    EXPECT_TRUE(killed) << what;
  }
  while (laterUploads < 15 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Instances[1]->Kill();
  for (auto& t : threads) t.join();
  // The results are read with every brick back; replicas that missed
  // writes are healed from the others while they are read.
  std::cerr << "ScaleOutE2E: the clients' rounds took " << msSince(started) << " ms, " << rec.Cut
            << " connections were cut\n";
  std::string notBack;
  const auto restoring = Clock::now();
  EXPECT_TRUE(brick.Restore(&notBack)) << notBack;
  if (brick.Given())
    std::cerr << "ScaleOutE2E: every brick back in " << msSince(restoring) << " ms\n";
  EXPECT_EQ(firstRoundsDone, kClients);
  for (const auto& e : rec.Errors) ADD_FAILURE() << e;

  // The clients of the killed instance logged in again through the balancer.
  EXPECT_GT(rec.Cut, 0);
  EXPECT_EQ(rec.LoggedInAgain, rec.Cut);

  // Whatever is left in the outboxes goes now, through the balancer.
  for (int a = 0; a < kAccounts; ++a) {
    const std::string account = "u" + std::to_string(a);
    TRawClient conn(Shared.ReplyMs());
    ASSERT_TRUE(conn.Connect(balancer.Port()));
    ASSERT_TRUE(LogIn(conn, account));
    std::vector<std::string> got;
    std::string why;
    ASSERT_TRUE(Fetch(conn, account, Shared.Home(account), outbox, got, why)) << why;
    for (const auto& k : got) ++rec.Received[k];
  }

  // Every outbox file arrived whole and was confirmed at least once, and on
  // connections that went on to their end at most once; each is gone.
  for (const auto& [key, data] : outbox) {
    SCOPED_TRACE(key);
    EXPECT_GE(rec.Received[key] + rec.ReceivedCut[key], 1);
    EXPECT_LE(rec.Received[key], 1);
    EXPECT_FALSE(PathExists(Shared.Users() + key));
  }

  // Every upload answered with UploadDone is stored whole exactly once; no
  // stored file holds anything but one whole upload of its own account.
  std::map<std::string, int> stored;
  for (const auto& name : ListNames(Shared.Recv())) {
    if (name.ends_with(".rcv")) continue;  // cut off by the kill, never confirmed
    const std::string data = ReadFile(Shared.Recv() + name);
    const std::string id = IdOf(data);
    auto it = rec.Sent.find(id);
    if (it == rec.Sent.end() || it->second != data) {
      ADD_FAILURE() << name << " is not an upload as it was sent";
      continue;
    }
    const int uploader = std::stoi(id.substr(1));
    EXPECT_NE(name.find("_u" + std::to_string(uploader % kAccounts) + "_scan"), std::string::npos)
        << name << " holds " << id;
    ++stored[id];
  }
  for (const auto& id : rec.Confirmed) EXPECT_EQ(stored[id], 1) << id;
  for (const auto& [id, n] : stored) EXPECT_LE(n, 1) << id;
  for (const auto& name : ListNames(Shared.Recv())) {
    if (!name.ends_with(".rcv")) continue;
    EXPECT_EQ(rec.Confirmed.count(IdOf(ReadFile(Shared.Recv() + name))), 0u) << name;
  }
}

TEST_F(ScaleOutE2E, StoppingInstanceDrainsThroughTheBalancer) {
  const std::string haproxy = FindHaproxy();
  if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (Debian package haproxy)";
  // Each instance keeps its uploads apart here, so that they tell where a
  // connection went.
  MakeDirs(Shared.Home("john"));
  for (size_t i = 0; i < 2; ++i) {
    Instances.push_back(std::make_unique<TServerProcess>(Shared.Ini(i, "StopGraceSeconds=20\r\n")));
    ASSERT_TRUE(Instances.back()->Start()) << Instances.back()->StdErr();
  }
  TBalancer balancer(haproxy, {Instances[0]->Port(), Instances[1]->Port()});
  ASSERT_TRUE(balancer.WaitReady(10000)) << balancer.Errors();
  auto holding = [&](const std::string& AName) {
    for (size_t i = 0; i < Instances.size(); ++i)
      for (const auto& n : ListNames(Instances[i]->RecvDir()))
        if (n.find("_john_" + AName) != std::string::npos) return static_cast<int>(i);
    return -1;
  };

  // An upload under way on one instance...
  const std::string big = RandomBytes(10 * kBlock + 100, 7);
  TRawClient a(Shared.ReplyMs());
  ASSERT_TRUE(a.Connect(balancer.Port()));
  ASSERT_TRUE(LogIn(a, "john"));
  ASSERT_TRUE(a.StartUpload("big.bin", static_cast<int32_t>(big.size())));
  for (int n = 0; n < 3; ++n)
    ASSERT_EQ(a.SendBlock(static_cast<uint8_t>(n), big.substr(n * kBlock, kBlock)).Cmd, kBlockAck);
  const int stopping = holding("big.bin");
  ASSERT_GE(stopping, 0);
  const int other = 1 - stopping;

  // ...when that instance is told to stop: its listener closes at once.
  ASSERT_EQ(::kill(Instances[stopping]->Pid(), SIGTERM), 0);
  const auto end = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    TTcpClient probe;
    std::string error;
    if (!probe.Connect("127.0.0.1", Instances[stopping]->Port(), error)) break;
    ASSERT_LT(Clock::now(), end) << "the stopping instance still accepts connections";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // New connections through the balancer all reach the other instance.
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    TRawClient b(Shared.ReplyMs());
    ASSERT_TRUE(b.Connect(balancer.Port()));
    ASSERT_TRUE(LogIn(b, "john"));
    const std::string name = "b" + std::to_string(k) + ".bin";
    EXPECT_EQ(b.Upload(name, "small", kBlock), 5);
    EXPECT_EQ(holding(name), other);
  }
  // The upload under way finishes within the grace, and the instance ends cleanly.
  for (size_t n = 3;; ++n) {
    const std::string part = n * kBlock < big.size() ? big.substr(n * kBlock, kBlock) : "";
    TFrame f = a.SendBlock(static_cast<uint8_t>(n), part);
    if (part.size() == static_cast<size_t>(kBlock)) {
      ASSERT_EQ(f.Cmd, kBlockAck);
      continue;
    }
    ASSERT_EQ(f.Cmd, kUploadDone);
    EXPECT_EQ(GetInt32(f.Payload, 0), static_cast<int32_t>(big.size()));
    break;
  }
  EXPECT_EQ(Instances[stopping]->Stop(0, 20000), 0);  // waits for the end, sends nothing
  bool stored = false;
  for (const auto& n : ListNames(Instances[stopping]->RecvDir()))
    if (n.ends_with("_john_big.bin")) stored = ReadFile(Instances[stopping]->RecvDir() + n) == big;
  EXPECT_TRUE(stored);
}

TEST_F(ScaleOutE2E, TwoConnectionsOfOneAccountNeverReceiveTheSameFile) {
  StartInstances(2);
  const struct {
    const char* Name;
    size_t First, Second;  // the instance of each connection
  } cases[] = {{"one instance", 0, 0}, {"two instances", 0, 1}};
  constexpr int kFiles = 8;
  int round = 0;
  for (const auto& c : cases) {
    for (int repeat = 0; repeat < 5; ++repeat, ++round) {
      SCOPED_TRACE(std::string(c.Name) + ", round " + std::to_string(round));
      std::map<std::string, std::string> outbox;
      MakeDirs(Shared.Home("john"));
      for (int k = 0; k < kFiles; ++k) {
        const std::string name = "r" + std::to_string(round) + "_" + std::to_string(k) + ".bin";
        const std::string data = Content(name, 20000 + static_cast<size_t>(k) * 999,
                                         static_cast<unsigned>(round * 50 + k));
        PutInOutbox(Shared.Home("john") + name, data);
        outbox["john/" + name] = data;
      }
      TRawClient conns[2] = {TRawClient(Shared.ReplyMs()), TRawClient(Shared.ReplyMs())};
      ASSERT_TRUE(conns[0].Connect(Instances[c.First]->Port()));
      ASSERT_TRUE(conns[1].Connect(Instances[c.Second]->Port()));
      for (auto& conn : conns) ASSERT_TRUE(LogIn(conn, "john"));
      std::vector<std::string> got[2];
      std::string why[2];
      bool ok[2] = {false, false};
      std::mutex m;
      std::condition_variable cv;
      int ready = 0;
      auto fetch = [&](int I) {
        {
          // Both ask at the same moment.
          std::unique_lock<std::mutex> g(m);
          ++ready;
          cv.notify_all();
          cv.wait(g, [&] { return ready == 2; });
        }
        ok[I] = Fetch(conns[I], "john", Shared.Home("john"), outbox, got[I], why[I]);
      };
      std::thread t0(fetch, 0), t1(fetch, 1);
      t0.join();
      t1.join();
      ASSERT_TRUE(ok[0]) << why[0];
      ASSERT_TRUE(ok[1]) << why[1];
      std::set<std::string> first(got[0].begin(), got[0].end());
      for (const auto& k : got[1]) EXPECT_EQ(first.count(k), 0u) << k << " went to both";
      EXPECT_EQ(got[0].size() + got[1].size(), static_cast<size_t>(kFiles));
      EXPECT_EQ(ListNames(Shared.Home("john")), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace moxf::test
