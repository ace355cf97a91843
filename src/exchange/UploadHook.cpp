// The upload hook's worker; see UploadHook.h.
#include "exchange/UploadHook.h"

#include <chrono>

#include "log/MessLog.h"

namespace moxf {

// Runs one program per stored upload, one at a time, on a worker thread of its own, so callers
// never wait for it. Enqueue hands jobs to Run through a bounded queue; FLock guards the queue,
// FStop and FBusy, and FChanged signals every change of them. Stop empties the queue for good, and
// Finish also ends the worker, which the destructor does without any grace time.
TUploadHook::TUploadHook(std::string AProgram, int ATimeoutMs, size_t AMaxQueued,
                         TTransferLog* ALog)
    : FProgram(std::move(AProgram)),
      FTimeoutMs(ATimeoutMs),
      FMaxQueued(AMaxQueued),
      FLog(ALog),
      FWorker([this] { Run(); }) {}

TUploadHook::~TUploadHook() { Finish(0); }

bool TUploadHook::Enqueue(TJob AJob) {
  const char* reason = "\"queue full\"";
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FStop) {
      reason = "\"shutdown\"";
    } else if (FQueue.size() < FMaxQueued) {
      FQueue.push_back(std::move(AJob));
      FChanged.notify_all();
      return true;
    }
  }
  // AJob is moved from only on the path that returns true, so its fields are still whole here.
  if (FLog)
    FLog->Write(AJob.Peer, "hook-dropped",
                " stored=" + TransferText(AJob.StoredPath) + " reason=" + reason, TLineOf::Login);
  return false;
}

void TUploadHook::Stop() {
  std::deque<TJob> left;
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
    left.swap(FQueue);
  }
  FChanged.notify_all();
  for (const auto& j : left)
    if (FLog)
      FLog->Write(j.Peer, "hook-dropped",
                  " stored=" + TransferText(j.StoredPath) + " reason=\"shutdown\"", TLineOf::Login);
}

// Gives a running program up to AWaitMs to end by itself, then has it killed and joins the worker.
// A later call, such as the destructor's, finds nothing to join and returns.
void TUploadHook::Finish(int AWaitMs) {
  Stop();
  if (!FWorker.joinable()) return;
  {
    std::unique_lock<std::mutex> g(FLock);
    FChanged.wait_for(g, std::chrono::milliseconds(AWaitMs < 0 ? 0 : AWaitMs),
                      [this] { return !FBusy; });
  }
  FKill.Stop();
  FWorker.join();
}

bool TUploadHook::Idle() {
  std::lock_guard<std::mutex> g(FLock);
  return FQueue.empty() && !FBusy;
}

void TUploadHook::Drain() {
  std::unique_lock<std::mutex> g(FLock);
  FChanged.wait(g, [this] { return FQueue.empty() && !FBusy; });
}

void TUploadHook::Run() {
  for (;;) {
    TJob job;
    {
      std::unique_lock<std::mutex> g(FLock);
      // Cleared only here, after the last job's log line, so Drain and Finish wake once that line
      // is written.
      FBusy = false;
      FChanged.notify_all();
      FChanged.wait(g, [this] { return FStop || !FQueue.empty(); });
      if (FStop) return;  // Stop has taken and logged what waited
      job = std::move(FQueue.front());
      FQueue.pop_front();
      // Set under the same lock as the pop; otherwise Idle could see an empty queue while a job is
      // in hand.
      FBusy = true;
    }
    const auto started = std::chrono::steady_clock::now();
    TProcessResult r =
        RunProcess({FProgram, job.StoredPath, job.Account, job.ClientName}, FTimeoutMs, 4096, &FKill);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!FLog) continue;
    std::string outcome;
    // TimedOut and Stopped come before Signal, so a run ended from here is logged as killed even
    // if it also reports a signal.
    if (!r.Started)
      outcome = " result=not-started reason=" + TransferText(r.Error);
    else if (r.TimedOut)
      outcome = " result=killed reason=\"time limit\"";
    else if (r.Stopped)
      outcome = " result=killed reason=\"shutdown\"";
    else if (r.Signal)
      outcome = " result=signal signal=" + std::to_string(r.Signal);
    else
      outcome = " result=exit status=" + std::to_string(r.ExitStatus);
    while (!r.StdErr.empty() && (r.StdErr.back() == '\n' || r.StdErr.back() == '\r'))
      r.StdErr.pop_back();
    FLog->Write(job.Peer, "hook",
                " stored=" + TransferText(job.StoredPath) + outcome +
                    Format(" seconds=%.3f", seconds) + " stderr=" + TransferText(r.StdErr),
                TLineOf::Login);
  }
}

}  // namespace moxf
