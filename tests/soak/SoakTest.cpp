// A day in the field: a few hundred handhelds run sync cycles (log in,
// upload, collect the outbox, confirm, log out) through a proxy that delays,
// caps, cuts, resets and black-holes their links at random, while a back
// office keeps putting files into their outboxes and collecting uploads, and
// a canary logs in directly. Each property the field relies on is checked on
// its own and named with its figures when it breaks.
// MOXF_SOAK_SECONDS (default 60) sets how long faults are injected,
// MOXF_SOAK_HANDHELDS (default 200) the fleet, MOXF_SOAK_SEED the seed,
// MOXF_SOAK_FAULTS the kinds of fault (all by default).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FaultProxy.h"
#include "TestUtil.h"
#include "protocol/Frames.h"

namespace moxf::test {
namespace {

using TClock = std::chrono::steady_clock;

constexpr double kOutboxDeadline = 60;  // seconds of link up-time a waiting file may take
constexpr double kCanaryLimitMs = 100;
constexpr int kLinkTimeoutMs = 15000;  // a frame that takes longer is a stall
constexpr int kMaxOutstanding = 4;     // outbox files waiting per handheld
constexpr int kMaxPending = 3;         // uploads waiting per handheld

int EnvInt(const char* AName, int ADefault) {
  const char* v = std::getenv(AName);
  return v && *v ? std::atoi(v) : ADefault;
}

uint64_t Fnv(const std::string& AData, size_t AFrom) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = AFrom; i < AData.size(); ++i) {
    h ^= static_cast<uint8_t>(AData[i]);
    h *= 1099511628211ull;
  }
  return h;
}

// A file's content: a line naming it (kind, id, owner, body length, the
// body's checksum), then the body; so a stored upload is found by its
// content and told whole or not.
std::string MakeContent(char AKind, uint64_t AId, const std::string& AOwner, size_t ABody) {
  std::string body = RandomBytes(ABody, static_cast<unsigned>(AId * 2654435761u + AKind));
  char head[128];
  std::snprintf(head, sizeof head, "MOXF-SOAK %c %llu %s %zu %016llx\n", AKind,
                static_cast<unsigned long long>(AId), AOwner.c_str(), ABody,
                static_cast<unsigned long long>(Fnv(body, 0)));
  return head + body;
}

// True when AData is a whole file made by MakeContent; its kind and id.
bool ParseContent(const std::string& AData, char& AKind, uint64_t& AId) {
  const size_t nl = AData.find('\n');
  if (nl == std::string::npos || nl > 120) return false;
  char kind = 0;
  unsigned long long id = 0, sum = 0;
  size_t len = 0;
  char owner[64];
  if (std::sscanf(AData.substr(0, nl).c_str(), "MOXF-SOAK %c %llu %63s %zu %llx", &kind, &id, owner,
                  &len, &sum) != 5)
    return false;
  AKind = kind;
  AId = id;
  return AData.size() == nl + 1 + len && Fnv(AData, nl + 1) == sum;
}

// Figures of the server process from /proc.
int FdCount(pid_t APid) {
  return static_cast<int>(ListNames("/proc/" + std::to_string(APid) + "/fd").size());
}
long RssKiB(pid_t APid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(APid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// One connection of a handheld or the canary: blocking, with timeouts both
// ways, so that a stalled server shows as a timeout and never as a hang.
class TConn {
 public:
  ~TConn() { Close(); }
  bool Connect(int APort, int ATimeoutMs) {
    Close();
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{ATimeoutMs / 1000, (ATimeoutMs % 1000) * 1000};
    setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(APort));
    if (connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Failed("connect");
    return true;
  }
  bool Send(char ACmd, const std::string& APayload) {
    const std::string f = EncodeFrame(ACmd, APayload);
    size_t at = 0;
    while (at < f.size()) {
      ssize_t n = send(FFd, f.data() + at, f.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failed("send");
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // The next frame; Cmd 0 when the link failed (Why says how).
  TFrame Next() {
    TFrame f;
    char head[kFrameHeader];
    if (!RecvExact(head, kFrameHeader)) return f;
    const int len = FrameLength(head);
    if (len < 0) {
      Failed("bad length");
      return f;
    }
    f.Payload.assign(static_cast<size_t>(len), '\0');
    if (len > 0 && !RecvExact(f.Payload.data(), static_cast<size_t>(len))) return {};
    f.Cmd = head[0];
    return f;
  }
  void Close() {
    if (FFd >= 0) close(FFd);
    FFd = -1;
  }
  const std::string& Why() const { return FWhy; }

 private:
  bool Failed(const char* AStep) {
    FWhy = std::string(AStep) + ": " +
           (errno == EAGAIN || errno == EWOULDBLOCK ? "timeout"
            : errno == ECONNRESET                   ? "reset"
                                                    : "closed");
    return false;
  }
  bool RecvExact(char* ABuf, size_t ALen) {
    while (ALen > 0) {
      ssize_t n = recv(FFd, ABuf, ALen, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = 0;
        return Failed("receive");
      }
      ABuf += n;
      ALen -= static_cast<size_t>(n);
    }
    return true;
  }
  int FFd = -1;
  std::string FWhy;
};

enum class TPhase { WarmUp, Run, Drain, Stop };

struct TOutFile {
  uint64_t Id = 0;
  int Owner = 0;
  size_t Body = 0;
  double Added = 0;       // renamed into the outbox (until then: when it was made)
  bool Placed = false;    // it is in the outbox
  double Received = -1;   // first time it arrived whole
  double Confirmed = -1;  // first confirmation sent
  double Gone = -1;       // when the back office saw it deleted
  int Deliveries = 0;     // times it arrived whole
};

struct TUploadAttempt {
  int Owner = 0;
  bool Done = false;  // answered with UploadDone
  int Stored = 0;     // whole copies the back office collected
};

// Violations of one property: a count and the first few, told in words.
struct TBreaks {
  int Count = 0;
  std::vector<std::string> First;
  void Add(const std::string& AText) {
    if (++Count <= 5) First.push_back(AText);
  }
  std::string Text() const {
    std::string s = std::to_string(Count) + " time(s)";
    for (const auto& t : First) s += "\n    " + t;
    return s;
  }
};

std::string Name(int AHandheld) {
  char b[16];
  std::snprintf(b, sizeof b, "h%03d", AHandheld);
  return b;
}

// Everything the handhelds, the back office and the canary share.
class TField {
 public:
  TField(TServerProcess& AServer, int APort, int AHandhelds, unsigned ASeed)
      : FServer(AServer),
        FPort(APort),
        FSeed(ASeed),
        FHandhelds(AHandhelds),
        FWaiting(static_cast<size_t>(AHandhelds)),
        FOutages(static_cast<size_t>(AHandhelds)),
        FOpenOutage(static_cast<size_t>(AHandhelds), -1) {}

  double Now() const { return std::chrono::duration<double>(TClock::now() - FStart).count(); }
  TPhase Phase() {
    std::lock_guard<std::mutex> g(FMutex);
    return FPhase;
  }
  void SetPhase(TPhase APhase) {
    {
      std::lock_guard<std::mutex> g(FMutex);
      FPhase = APhase;
    }
    FChanged.notify_all();
  }
  // Sleeps AMs, or less when the phase changes; the phase then.
  TPhase Pause(int AMs) {
    std::unique_lock<std::mutex> g(FMutex);
    const TPhase was = FPhase;
    FChanged.wait_for(g, std::chrono::milliseconds(AMs), [&] { return FPhase != was; });
    return FPhase;
  }
  void WaitWhile(TPhase APhase) {
    std::unique_lock<std::mutex> g(FMutex);
    FChanged.wait(g, [&] { return FPhase != APhase; });
  }

  void Handheld(int AH);
  void BackOffice();
  void Canary();
  // Reads, checks and deletes the uploads stored so far.
  void CollectUploads();
  void WatchDeletions();
  void Report(const TFaultProxy::TCounts& AFaults, int AFdBefore, int AFdAfter, long ARssBefore,
              long ARssAfter, double ARunSeconds);

  std::atomic<int> WarmedUp{0};
  std::atomic<int> Finished{0};

 private:
  bool Cycle(int AH, std::vector<size_t>& APending);
  bool Deliver(int AH, TConn& AConn, int ABlockSize);
  void Fail(int AH, const std::string& AWhy);
  bool HandheldDone(int AH);

  TServerProcess& FServer;
  const int FPort;
  const unsigned FSeed;
  const int FHandhelds;
  const TClock::time_point FStart = TClock::now();

  std::mutex FMutex;
  std::condition_variable FChanged;
  TPhase FPhase = TPhase::WarmUp;               // guarded by FMutex
  std::map<std::string, TOutFile> FFiles;       // by file name; FMutex
  std::vector<std::set<std::string>> FWaiting;  // per handheld: files not gone; FMutex
  std::map<uint64_t, TUploadAttempt> FUploads;  // by attempt id; FMutex
  std::vector<std::vector<std::pair<double, double>>> FOutages;  // per handheld; FMutex
  std::vector<double> FOpenOutage;                               // since when, or -1; FMutex
  std::map<std::string, int> FFailures;                          // what ended cycles; FMutex
  std::map<int, int> FPassedOver;  // per handheld: deliveries that left a waiting file out; FMutex
  TBreaks FBadUpload, FBadDelivery, FEarlyDelete;         // FMutex
  uint64_t FCycles = 0, FNextAttempt = 0, FNextFile = 0;  // FMutex
  int FPartial = 0;                                       // .rcv files at the end

  std::mutex FCanaryMutex;
  std::vector<double> FCanaryMs;  // guarded by FCanaryMutex
  int FCanaryFailures = 0;        // guarded by FCanaryMutex
  std::string FCanaryWhy;         // guarded by FCanaryMutex
  TBreaks FCanarySlow;            // guarded by FCanaryMutex
};

void TField::Fail(int AH, const std::string& AWhy) {
  std::lock_guard<std::mutex> g(FMutex);
  ++FFailures[AWhy];
  if (FOpenOutage[static_cast<size_t>(AH)] < 0) FOpenOutage[static_cast<size_t>(AH)] = Now();
}

bool TField::HandheldDone(int AH) {
  std::lock_guard<std::mutex> g(FMutex);
  return FWaiting[static_cast<size_t>(AH)].empty();
}

void TField::Handheld(int AH) {
  std::mt19937 rng(FSeed * 7919u + static_cast<unsigned>(AH));
  std::vector<size_t> pending = {static_cast<size_t>(rng() % 3000)};
  Cycle(AH, pending);
  ++WarmedUp;
  WaitWhile(TPhase::WarmUp);
  // Handhelds come one by one, not all in the same millisecond.
  Pause(static_cast<int>(rng() % 2500));
  for (;;) {
    const TPhase phase = Phase();
    if (phase == TPhase::Stop) break;
    if (phase == TPhase::Drain && pending.empty() && HandheldDone(AH)) break;
    if (phase == TPhase::Run) {
      // Sizes around the block sizes come up often: empty, one short of a
      // block, exact multiples.
      for (int n = static_cast<int>(rng() % 3); n > 0 && pending.size() < kMaxPending; --n) {
        const size_t pick = rng() % 4;
        pending.push_back(pick == 0 ? 0 : pick == 1 ? 8192 * (1 + rng() % 2) - 62 : rng() % 24000);
      }
    }
    if (!Cycle(AH, pending)) {
      Pause(100 + static_cast<int>(rng() % 300));
      continue;
    }
    Pause(500 + static_cast<int>(rng() % 2000));
  }
  ++Finished;
}

bool TField::Cycle(int AH, std::vector<size_t>& APending) {
  static const int kSizes[] = {512, 1456, 8192};
  const int bs = kSizes[AH % 3];
  TConn c;
  if (!c.Connect(FPort, kLinkTimeoutMs)) {
    Fail(AH, c.Why());
    return false;
  }
  TFrame f = c.Next();
  if (f.Cmd != kLoginPrompt) {
    Fail(AH, "prompt: " + (f.Cmd ? std::string(1, f.Cmd) : c.Why()));
    return false;
  }
  c.Send(LoginLetterFor(bs, false, false), Name(AH) + "@secret");
  f = c.Next();
  if (f.Cmd != kReady || !f.Payload.empty()) {
    Fail(AH, "login: " + (f.Cmd ? std::string(1, f.Cmd) : c.Why()));
    return false;
  }
  {
    std::lock_guard<std::mutex> g(FMutex);
    ++FCycles;
    double& open = FOpenOutage[static_cast<size_t>(AH)];
    if (open >= 0) FOutages[static_cast<size_t>(AH)].push_back({open, Now()});
    open = -1;
  }
  // Uploads, oldest first; one that failed goes again with a new attempt id.
  while (!APending.empty()) {
    uint64_t attempt;
    {
      std::lock_guard<std::mutex> g(FMutex);
      attempt = ++FNextAttempt;
      FUploads[attempt].Owner = AH;
    }
    const std::string data = MakeContent('u', attempt, Name(AH), APending.front());
    const std::string name = "u" + std::to_string(attempt) + ".dat";
    c.Send(kUploadRequest, [&] {
      std::string p;
      PutInt32(p, static_cast<int32_t>(data.size()));
      return p + name;
    }());
    f = c.Next();
    if (f.Cmd != kUploadGo || f.Payload != name) {
      Fail(AH, "upload go: " + (f.Cmd ? std::string(1, f.Cmd) : c.Why()));
      return false;
    }
    const size_t b = static_cast<size_t>(bs);
    for (size_t at = 0, n = 0;; at += b, ++n) {
      const std::string chunk = at < data.size() ? data.substr(at, b) : std::string();
      c.Send(kUploadBlock, std::string(1, static_cast<char>(n & 0xFF)) + chunk);
      f = c.Next();
      if (chunk.size() == b) {
        if (f.Cmd != kBlockAck) {
          Fail(AH, "upload block: " + (f.Cmd ? std::string(1, f.Cmd) : c.Why()));
          return false;
        }
        continue;
      }
      if (f.Cmd != kUploadDone || f.Payload.size() != 4) {
        Fail(AH, "upload end: " + (f.Cmd ? std::string(1, f.Cmd) : c.Why()));
        return false;
      }
      std::lock_guard<std::mutex> g(FMutex);
      FUploads[attempt].Done = true;
      if (GetInt32(f.Payload, 0) != static_cast<int32_t>(data.size()))
        FBadUpload.Add(Name(AH) + " " + name + ": UploadDone counts " +
                       std::to_string(GetInt32(f.Payload, 0)) + " of " +
                       std::to_string(data.size()));
      break;
    }
    APending.erase(APending.begin());
    f = c.Next();
    if (f.Cmd != kReady) {
      Fail(AH, "ready after upload: " + (f.Cmd ? std::string(1, f.Cmd) : c.Why()));
      return false;
    }
  }
  if (!Deliver(AH, c, bs)) return false;
  c.Close();  // logs out
  return true;
}

bool TField::Deliver(int AH, TConn& AConn, int ABlockSize) {
  const double asked = Now();
  std::set<std::string> announcedNames;
  AConn.Send(kOutboxRequest, {});
  for (;;) {
    TFrame f = AConn.Next();
    if (f.Cmd == kTransferEnd && f.Payload.empty()) {
      // A file that lay in the outbox before the request, never confirmed,
      // should have come with it: the figure that tells an outbox held by a
      // connection that is gone.
      std::lock_guard<std::mutex> g(FMutex);
      for (const auto& n : FWaiting[static_cast<size_t>(AH)]) {
        const TOutFile& o = FFiles[n];
        if (o.Placed && o.Added < asked && o.Confirmed < 0 && !announcedNames.count(n)) {
          ++FPassedOver[AH];
          break;
        }
      }
      return true;
    }
    if (f.Cmd != kFileAnnounce || f.Payload.size() < 4) {
      Fail(AH, "announce: " + (f.Cmd ? std::string(1, f.Cmd) : AConn.Why()));
      return false;
    }
    const int32_t announced = GetInt32(f.Payload, 0);
    const std::string name = f.Payload.substr(4);
    announcedNames.insert(name);
    std::string data;
    for (size_t n = 0;; ++n) {
      f = AConn.Next();
      if (f.Cmd != kDataBlock || f.Payload.empty() ||
          static_cast<uint8_t>(f.Payload[0]) != (n & 0xFF)) {
        Fail(AH, "data block: " + (f.Cmd ? std::string(1, f.Cmd) : AConn.Why()));
        return false;
      }
      data.append(f.Payload, 1);
      if (f.Payload.size() - 1 < static_cast<size_t>(ABlockSize)) break;
      AConn.Send(kDataAck, std::string(1, f.Payload[0]));
    }
    // Whole: the very bytes the back office put in, as announced.
    bool whole = false;
    {
      std::lock_guard<std::mutex> g(FMutex);
      auto it = FFiles.find(name);
      if (it == FFiles.end() || it->second.Owner != AH) {
        FBadDelivery.Add(Name(AH) + " got " + name + ", which is not its file");
      } else {
        TOutFile& o = it->second;
        whole = announced == static_cast<int32_t>(data.size()) &&
                data == MakeContent('f', o.Id, Name(AH), o.Body);
        if (!whole) {
          FBadDelivery.Add(Name(AH) + " got " + name +
                           " not whole: " + std::to_string(data.size()) + " bytes, announced " +
                           std::to_string(announced));
        } else {
          if (o.Received < 0) o.Received = Now();
          ++o.Deliveries;
          // Noted before it goes, so that a deletion never comes first.
          if (o.Confirmed < 0) o.Confirmed = Now();
        }
      }
    }
    if (!whole) {
      // A handheld never confirms what it did not get whole.
      Fail(AH, "file not whole");
      return false;
    }
    std::string size;
    PutInt32(size, static_cast<int32_t>(data.size()));
    AConn.Send(kFileConfirm, size);
  }
}

void TField::BackOffice() {
  std::mt19937 rng(FSeed ^ 0xB0FFu);
  const std::string staging = FServer.Dir() + "staging/";
  MakeDirs(staging);
  double lastCollect = 0, lastWatch = 0;
  for (;;) {
    const TPhase phase = Pause(60);
    if (phase == TPhase::Stop) break;
    if (phase == TPhase::Run) {
      // A file for a handheld that has room, written under another name and
      // renamed in whole.
      const int h = static_cast<int>(rng() % static_cast<unsigned>(FHandhelds));
      int waiting = 0;
      uint64_t id;
      {
        std::lock_guard<std::mutex> g(FMutex);
        waiting = static_cast<int>(FWaiting[static_cast<size_t>(h)].size());
        id = ++FNextFile;
      }
      if (waiting < kMaxOutstanding) {
        const size_t pick = rng() % 4;
        const size_t body = pick == 0 ? 0 : pick == 1 ? 1456 * (1 + rng() % 3) - 61 : rng() % 48000;
        const std::string name = "f" + std::to_string(id) + ".dat";
        WriteFile(staging + name, MakeContent('f', id, Name(h), body));
        TOutFile o;
        o.Id = id;
        o.Owner = h;
        o.Body = body;
        {
          // Known before the rename, so that no delivery finds it unknown.
          std::lock_guard<std::mutex> g(FMutex);
          // The drain may have begun since the phase was read: its handheld
          // may have finished already, so the file is not put in.
          if (FPhase != TPhase::Run) {
            std::remove((staging + name).c_str());
            continue;
          }
          o.Added = Now();
          FFiles[name] = o;
          FWaiting[static_cast<size_t>(h)].insert(name);
        }
        if (std::rename((staging + name).c_str(), (FServer.Home(Name(h)) + name).c_str()) != 0)
          ADD_FAILURE() << "the back office cannot rename " << name;
        std::lock_guard<std::mutex> g(FMutex);
        FFiles[name].Added = Now();
        FFiles[name].Placed = true;
      }
    }
    if (Now() - lastWatch > 0.25) {
      WatchDeletions();
      lastWatch = Now();
    }
    if (Now() - lastCollect > 2) {
      CollectUploads();
      lastCollect = Now();
    }
  }
}

void TField::WatchDeletions() {
  std::vector<std::pair<std::string, int>> waiting;
  {
    std::lock_guard<std::mutex> g(FMutex);
    for (size_t h = 0; h < FWaiting.size(); ++h)
      for (const auto& n : FWaiting[h]) waiting.push_back({n, static_cast<int>(h)});
  }
  for (const auto& [n, owner] : waiting) {
    struct stat st;
    if (stat((FServer.Home(Name(owner)) + n).c_str(), &st) == 0) continue;
    if (errno != ENOENT) continue;
    std::lock_guard<std::mutex> g(FMutex);
    TOutFile& f = FFiles[n];
    f.Gone = Now();
    FWaiting[static_cast<size_t>(owner)].erase(n);
    if (f.Confirmed < 0)
      FEarlyDelete.Add(Name(owner) + "'s " + n + " was deleted at " + Format("%.1f", f.Gone) +
                       " s, never confirmed (added at " + Format("%.1f", f.Added) + " s)");
  }
}

void TField::CollectUploads() {
  const std::string dir = FServer.RecvDir();
  int partial = 0;
  for (const auto& n : ListNames(dir)) {
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".rcv") == 0) {
      ++partial;
      continue;
    }
    const std::string data = ReadFile(dir + n);
    char kind = 0;
    uint64_t id = 0;
    const bool whole = ParseContent(data, kind, id) && kind == 'u';
    std::lock_guard<std::mutex> g(FMutex);
    if (!whole || !FUploads.count(id)) {
      FBadUpload.Add("stored " + n + " is not a whole upload (" + std::to_string(data.size()) +
                     " bytes)");
    } else if (++FUploads[id].Stored > 1) {
      FBadUpload.Add("stored " + n + " holds attempt " + std::to_string(id) + " once more");
    }
    std::remove((dir + n).c_str());
  }
  FPartial = partial;
}

void TField::Canary() {
  for (;;) {
    if (Pause(200) == TPhase::Stop) return;
    // From the connect to the Ready, in its three steps.
    const auto start = TClock::now();
    auto msSince = [](TClock::time_point A) {
      return std::chrono::duration<double, std::milli>(TClock::now() - A).count();
    };
    TConn c;
    std::string why;
    if (!c.Connect(FServer.Port(), 5000)) why = c.Why();
    const double connected = msSince(start);
    TFrame f;
    if (why.empty() && (f = c.Next()).Cmd != kLoginPrompt) why = "prompt: " + c.Why();
    const double prompted = msSince(start);
    if (why.empty()) {
      c.Send('U', "canary@secret");
      f = c.Next();
      if (f.Cmd != kReady) why = "login: " + (f.Cmd ? std::string(1, f.Cmd) : c.Why());
    }
    const double ms = msSince(start);
    c.Close();
    std::lock_guard<std::mutex> g(FCanaryMutex);
    if (!why.empty()) {
      ++FCanaryFailures;
      FCanaryWhy = why;
      continue;
    }
    FCanaryMs.push_back(ms);
    if (ms > kCanaryLimitMs)
      FCanarySlow.Add(Format("at %.1f s: %.1f ms (connect %.1f, prompt %.1f, login %.1f)", Now(),
                             ms, connected, prompted - connected, ms - prompted));
  }
}

void TField::Report(const TFaultProxy::TCounts& AFaults, int AFdBefore, int AFdAfter,
                    long ARssBefore, long ARssAfter, double ARunSeconds) {
  std::lock_guard<std::mutex> g(FMutex);
  const double end = Now();
  // Link up-time between two moments: outages (a failed cycle until the
  // next login) do not count.
  auto upTime = [&](int AH, double AFrom, double ATo) {
    double down = 0;
    auto cut = [&](double A, double B) {
      down += std::max(0.0, std::min(B, ATo) - std::max(A, AFrom));
    };
    for (const auto& [a, b] : FOutages[static_cast<size_t>(AH)]) cut(a, b);
    if (FOpenOutage[static_cast<size_t>(AH)] >= 0) cut(FOpenOutage[static_cast<size_t>(AH)], end);
    return ATo - AFrom - down;
  };
  TBreaks never, late, lingering;
  int lateOwner = -1;
  double maxWait = 0;
  int delivered = 0, redelivered = 0;
  for (const auto& [n, f] : FFiles) {
    if (f.Received >= 0) ++delivered;
    if (f.Deliveries > 1) ++redelivered;
    const double wait = upTime(f.Owner, f.Added, f.Received >= 0 ? f.Received : end);
    maxWait = std::max(maxWait, wait);
    if (f.Received < 0)
      never.Add(Name(f.Owner) + "'s " + n + " (added at " + Format("%.1f", f.Added) +
                " s) never arrived");
    if (wait > kOutboxDeadline) {
      std::string last = "no outage";
      for (const auto& [a, b] : FOutages[static_cast<size_t>(f.Owner)])
        if (a < (f.Received >= 0 ? f.Received : end)) last = Format("link back at %.1f s", b);
      late.Add(Name(f.Owner) + "'s " + n +
               Format(" waited %.1f s of link up-time (added at %.1f s, ", wait, f.Added) +
               (f.Received >= 0 ? Format("arrived at %.1f s", f.Received)
                                : std::string("never arrived")) +
               ", " + last + "; " + std::to_string(FPassedOver[f.Owner]) +
               " deliveries to it left a waiting file out)");
      if (lateOwner < 0) lateOwner = f.Owner;
    }
    if (f.Gone < 0 && f.Received >= 0)
      lingering.Add(Name(f.Owner) + "'s " + n +
                    Format(" arrived whole at %.1f s but is still in the outbox; ", f.Received) +
                    std::to_string(FPassedOver[f.Owner]) +
                    " deliveries to it left a waiting file out");
  }
  int done = 0, stored = 0, missing = 0;
  TBreaks lost;
  for (const auto& [id, u] : FUploads) {
    stored += u.Stored > 0 ? 1 : 0;
    if (!u.Done) continue;
    ++done;
    if (u.Stored == 0) {
      ++missing;
      lost.Add(Name(u.Owner) + "'s attempt " + std::to_string(id) +
               " got UploadDone but is not stored");
    }
  }
  std::vector<double> canary;
  int canaryFailures;
  std::string canaryWhy;
  TBreaks canarySlow;
  {
    std::lock_guard<std::mutex> cg(FCanaryMutex);
    canary = FCanaryMs;
    canaryFailures = FCanaryFailures;
    canaryWhy = FCanaryWhy;
    canarySlow = FCanarySlow;
  }
  std::sort(canary.begin(), canary.end());
  const double canaryMax = canary.empty() ? 0 : canary.back();
  const double canaryP99 = canary.empty() ? 0 : canary[canary.size() * 99 / 100];
  int passedOver = 0;
  for (const auto& [h, n] : FPassedOver) passedOver += n;
  int failures = 0;
  std::string failText;
  for (const auto& [why, n] : FFailures) {
    failures += n;
    failText += Format(" %s=%d", why.c_str(), n);
  }

  std::printf(
      "soak: seed=%u handhelds=%d run=%.0fs total=%.0fs cycles=%llu failed-cycles=%d uploads=%zu "
      "upload-done=%d stored=%d partial-rcv=%d outbox-files=%zu delivered=%d redelivered=%d "
      "max-wait=%.1fs passed-over=%d faults: links=%llu delay=%llu throttle=%llu cut=%llu "
      "reset=%llu "
      "blackhole=%llu canary: logins=%zu failed=%d max=%.1fms p99=%.1fms fd: %d->%d rss: "
      "%ld->%ld KiB\n",
      FSeed, FHandhelds, ARunSeconds, end, static_cast<unsigned long long>(FCycles), failures,
      FUploads.size(), done, stored, FPartial, FFiles.size(), delivered, redelivered, maxWait,
      passedOver, static_cast<unsigned long long>(AFaults.Links),
      static_cast<unsigned long long>(AFaults.Delays),
      static_cast<unsigned long long>(AFaults.Throttles),
      static_cast<unsigned long long>(AFaults.Cuts),
      static_cast<unsigned long long>(AFaults.Resets),
      static_cast<unsigned long long>(AFaults.BlackHoles), canary.size(), canaryFailures, canaryMax,
      canaryP99, AFdBefore, AFdAfter, ARssBefore, ARssAfter);
  std::printf("soak: what ended cycles:%s\n", failText.c_str());
  if (lateOwner >= 0) {
    // The server's own account of the first handheld that waited too long.
    std::vector<std::string> lines;
    std::istringstream in(FServer.TransferLogText());
    const std::string tag = "account=\"" + Name(lateOwner) + "\"";
    for (std::string line; std::getline(in, line);)
      if (line.find(tag) != std::string::npos) lines.push_back(line);
    std::printf("soak: the transfer log of %s, last lines:\n", Name(lateOwner).c_str());
    for (size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i)
      std::printf("  %s\n", lines[i].c_str());
  }
  std::fflush(stdout);

  // Each property on its own, with its figures.
  EXPECT_EQ(FBadUpload.Count + lost.Count, 0)
      << "every upload answered with UploadDone is stored once and whole: " << FBadUpload.Text()
      << "\n  " << lost.Text();
  EXPECT_EQ(FBadDelivery.Count + never.Count, 0)
      << "every outbox file reaches its handheld whole at least once: " << FBadDelivery.Text()
      << "\n  " << never.Text();
  EXPECT_EQ(FEarlyDelete.Count, 0)
      << "an outbox file is deleted only after its confirmation: " << FEarlyDelete.Text();
  EXPECT_EQ(late.Count, 0) << "every handheld has its whole outbox within " << kOutboxDeadline
                           << " s of its link coming back (max " << Format("%.1f", maxWait)
                           << " s): " << late.Text();
  EXPECT_EQ(lingering.Count, 0) << "what arrived whole and was confirmed leaves the outbox: "
                                << lingering.Text();
  EXPECT_LE(AFdAfter, AFdBefore) << "the server's descriptors return to their level";
  EXPECT_EQ(canaryFailures, 0) << "the canary's logins all succeed; the last failure: "
                               << canaryWhy;
#ifdef MOXF_SOAK_SANITIZED
  // Under the sanitizers freed memory waits in a quarantine and every step
  // is several times slower: memory is judged by the leak check at the
  // server's exit, and times only in the normal build.
  std::printf("soak: sanitizer build: memory and the canary's times are not judged here\n");
  (void)canarySlow;
#else
  // Freed memory that the allocator keeps for later is no leak: a margin of
  // a quarter and 8 MiB.
  EXPECT_LE(ARssAfter, ARssBefore + ARssBefore / 4 + 8192)
      << "the server's memory returns to its level (KiB)";
  EXPECT_LE(canaryMax, kCanaryLimitMs)
      << "the canary's login never waits more than " << kCanaryLimitMs << " ms (p99 " << canaryP99
      << " ms, " << canary.size() << " logins): " << canarySlow.Text();
#endif
}

TEST(Soak, ADayInTheField) {
  const int seconds = EnvInt("MOXF_SOAK_SECONDS", 60);
  const int handhelds = EnvInt("MOXF_SOAK_HANDHELDS", 200);
  const unsigned seed = static_cast<unsigned>(
      EnvInt("MOXF_SOAK_SEED", static_cast<int>(std::random_device{}() & 0x7FFFFFFF)));
  std::printf("soak: seed %u (MOXF_SOAK_SEED=%u repeats the faults' plan), %d handhelds, %d s\n",
              seed, seed, handhelds, seconds);
  std::fflush(stdout);

  // The real program as production runs it: defaults (disk pool, write-behind),
  // debug log off.
  TServerProcess server("[Setup]\r\nPassword=secret\r\nDebugLog=0\r\n");
  for (int h = 0; h < handhelds; ++h) server.AddAccount(Name(h));
  server.AddAccount("canary");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  auto proxy = std::make_unique<TFaultProxy>(server.Port());
  TField field(server, proxy->Port(), handhelds, seed);

  std::vector<std::thread> fleet;
  for (int h = 0; h < handhelds; ++h) fleet.emplace_back([&field, h] { field.Handheld(h); });
  while (field.WarmedUp.load() < handhelds)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The level before the run: every handheld has been served once, and
  // the server has closed their connections.
  int fdBefore = FdCount(server.Pid());
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fdBefore = std::min(fdBefore, FdCount(server.Pid()));
  }
  const long rssBefore = RssKiB(server.Pid());

  // MOXF_SOAK_FAULTS (e.g. "delay,throttle,cut,reset") leaves the other
  // kinds out, to tell which of them a failure needs.
  const char* only = std::getenv("MOXF_SOAK_FAULTS");
  const std::string kinds = only && *only ? only : "delay,throttle,cut,reset,blackhole";
  std::printf("soak: faults %s\n", kinds.c_str());
  std::mt19937 planRng(seed);
  proxy->SetPlanner([&planRng, kinds](uint64_t) {
    TFault f;
    const unsigned roll = planRng() % 100;
    const auto keep = [&](TFault AFault) {
      std::string name = FaultName(AFault.Kind);
      name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
      return kinds.find(name) != std::string::npos ? AFault : TFault();
    };
    if (roll < 64) return f;
    if (roll < 72) {
      f.Kind = TFaultKind::Delay;
      f.DelayMs = 5 + static_cast<int>(planRng() % 45);
      return keep(f);
    }
    if (roll < 80) {
      f.Kind = TFaultKind::Throttle;
      f.BytesPerSecond = 32768 + planRng() % 500000;
      return keep(f);
    }
    f.Kind = roll < 87 ? TFaultKind::Cut : roll < 93 ? TFaultKind::Reset : TFaultKind::BlackHole;
    // Mostly at a byte in either direction, in the middle of some frame;
    // else after a while.
    if (planRng() % 3 != 0) {
      f.AfterBytes = planRng() % 20000;
      f.Upstream = planRng() % 2 == 0;
    } else {
      f.AfterMs = static_cast<int>(planRng() % 300);
    }
    return keep(f);
  });
  std::thread office([&field] { field.BackOffice(); });
  std::thread canary([&field] { field.Canary(); });
  const double runStart = field.Now();
  field.SetPhase(TPhase::Run);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));

  // No new faults and no new files: the handhelds go on until their outbox
  // is empty, for longer than a file may wait.
  proxy->SetPlanner({});
  field.SetPhase(TPhase::Drain);
  const double runSeconds = field.Now() - runStart;
  for (int waited = 0; field.Finished.load() < handhelds && waited < (kOutboxDeadline + 15) * 10;
       ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  field.SetPhase(TPhase::Stop);
  for (auto& t : fleet) t.join();
  office.join();
  canary.join();
  const auto faults = proxy->Counts();
  proxy.reset();  // every link ends, the black holes too

  // The server closes what the links held; give it a moment to.
  int fdAfter = FdCount(server.Pid());
  for (int i = 0; i < 100 && fdAfter > fdBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fdAfter = FdCount(server.Pid());
  }
  // Memory freed by the run goes back to the system at the next idle sweep
  // (every 30 s): wait for it, as an operator would look a minute later.
  long rssAfter = RssKiB(server.Pid());
  for (int i = 0; i < 400 && rssAfter > rssBefore + rssBefore / 4 + 8192; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rssAfter = RssKiB(server.Pid());
  }
  field.WatchDeletions();
  field.CollectUploads();
  field.Report(faults, fdBefore, fdAfter, rssBefore, rssAfter, runSeconds);
  EXPECT_TRUE(server.Running()) << server.StdErr();
  EXPECT_EQ(server.Stop(15, 20000), 0) << server.StdErr();
}

}  // namespace
}  // namespace moxf::test
