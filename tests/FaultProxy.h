// A TCP proxy for the tests that puts field faults on the links it carries:
// a delay, a throughput cap, a cut part way (in the middle of a frame), a
// reset, and a black hole that leaves the server a silent peer. One thread
// accepts; each link has a thread of its own that blocks in poll(). Every
// public method may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace moxf::test {

enum class TFaultKind {
  None,
  Delay,     // every piece waits DelayMs before it goes on, in both directions
  Throttle,  // both directions together at most BytesPerSecond
  Cut,       // at the trigger both sides are closed (FIN), mid-frame if it falls there
  Reset,     // at the trigger both sides are reset (RST)
  BlackHole  // at the trigger nothing more goes either way; the client side is
             // reset so that it can reconnect, the server side stays open and
             // unread until ReleaseBlackHoles (no FIN, no RST: a silent peer)
};

struct TFault {
  TFaultKind Kind = TFaultKind::None;
  int DelayMs = 0;
  int64_t BytesPerSecond = 0;
  // The trigger of Cut, Reset and BlackHole: once AfterBytes bytes went the
  // counted way (server to client, or client to server with Upstream); a
  // piece that crosses the mark is split there. With AfterMs >= 0 also once
  // that long has passed since the link was accepted (or the fault was put
  // on it), whichever comes first. Neither set: at once.
  int64_t AfterBytes = -1;
  bool Upstream = false;
  int AfterMs = -1;
};

const char* FaultName(TFaultKind AKind);

class TFaultProxy {
 public:
  // Listens on a free loopback port; links go to 127.0.0.1:ATargetPort.
  explicit TFaultProxy(int ATargetPort);
  // Closes every link, black holes included, and joins every thread.
  ~TFaultProxy();
  TFaultProxy(const TFaultProxy&) = delete;
  TFaultProxy& operator=(const TFaultProxy&) = delete;

  int Port() const { return FPort; }

  // The fault of the links accepted from now on.
  void SetFault(const TFault& AFault);
  // Or one chosen for each link as it is accepted (ALink counts from 1); an
  // empty function goes back to SetFault's.
  void SetPlanner(std::function<TFault(uint64_t ALink)> APlanner);
  // Puts AFault on the live link whose client uses the local port
  // AClientPort, in place of the one it had; false when there is none.
  bool Strike(int AClientPort, const TFault& AFault);

  // Closes the server sides of the black holes; the server sees them end.
  void ReleaseBlackHoles();

  struct TCounts {
    uint64_t Links = 0;                             // accepted
    uint64_t Delays = 0, Throttles = 0;             // links that carried one
    uint64_t Cuts = 0, Resets = 0, BlackHoles = 0;  // that struck
    uint64_t Failed = 0;                            // links whose server could not be reached
  };
  TCounts Counts() const;
  size_t LiveLinks() const;  // links still forwarding
  size_t HeldBlackHoles() const;

 private:
  struct TLink;
  void AcceptLoop();
  void RunLink(const std::shared_ptr<TLink>& ALink);
  void ReapFinished();  // joins the threads of links that ended; FMutex held

  int FTargetPort;
  int FPort = 0;
  int FListen = -1;
  int FWake = -1;  // an eventfd that ends the accept loop
  std::atomic<bool> FStopping{false};
  // Lock order: FMutex, then a link's own lock; a link never holds its own
  // while it takes FMutex.
  mutable std::mutex FMutex;
  TFault FFault;                                      // guarded by FMutex
  std::function<TFault(uint64_t)> FPlanner;           // guarded by FMutex
  std::map<uint64_t, std::shared_ptr<TLink>> FLinks;  // guarded by FMutex
  std::vector<int> FHeld;                             // black-holed server sides; FMutex
  TCounts FCounts;                                    // guarded by FMutex
  std::thread FAcceptor;
};

}  // namespace moxf::test
