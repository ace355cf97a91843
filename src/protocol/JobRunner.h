// Where a session's jobs run: the storage work a connection waits for (and
// its pauses), handed to the runner its owner gave it. The service's runner
// posts the work to a pool and resumes on the connection's loop; tests and
// the fuzz harness run it in place. A runner is used by its session's
// thread only.
#pragma once

#include <functional>
#include <utility>

#include "platform/LoopThread.h"

namespace moxf {

class TDiskPool;

// One job of a session: work that may block on storage, or a pause.
struct TJob {
  std::function<void()> Work;  // empty for a pause
  int DelayMs = 0;             // a pause of this long: input waits, nothing runs
  TDiskPool* Pool = nullptr;   // where the work runs; null: the disk pool
  // Input goes on meanwhile (a read ahead of the blocks' turn): the session
  // takes only what cannot touch the job's state until it is over.
  bool Aside = false;
};

class TJobRunner {
 public:
  virtual ~TJobRunner() = default;
  // Runs AJob's work off the loop (or waits its pause), then ADone on the
  // session's thread; ADone may run before Run returns.
  virtual void Run(TJob AJob, std::function<void()> ADone) = 0;
};

// Runs each job on the calling thread, out of the loop's mark: what a runner
// with nothing to wait for does (tests, the fuzz harness). At once, or, with
// Hold, once the caller lets it go: its work by TakeWork (to run on any
// thread) and its end by Done, or both by Release. A pause is not waited.
class TInlineRunner : public TJobRunner {
 public:
  void Run(TJob AJob, std::function<void()> ADone) override {
    ++Runs;
    if (Hold) {
      FWork = std::move(AJob.Work);
      FDone = std::move(ADone);
      return;
    }
    RunWork(AJob.Work);
    ADone();
  }
  // A job is held.
  bool Holding() const { return static_cast<bool>(FDone); }
  // The held job's work; empty when it was taken already.
  std::function<void()> TakeWork() {
    std::function<void()> work = std::move(FWork);
    FWork = nullptr;
    return work;
  }
  // Ends the held job (its work taken and run, or run here now).
  void Done() {
    if (!FDone) return;
    RunWork(TakeWork());
    std::function<void()> done = std::move(FDone);
    FDone = nullptr;
    done();
  }
  // Ends every job held, and the ones they lead to, until none is left.
  void Release() {
    while (Holding()) Done();
  }

  bool Hold = false;
  int Runs = 0;  // jobs handed over

 private:
  static void RunWork(const std::function<void()>& AWork) {
    if (!AWork) return;
    TLoopThreadMark offLoop(false);
    AWork();
  }

  std::function<void()> FWork;
  std::function<void()> FDone;
};

}  // namespace moxf
