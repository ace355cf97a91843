// The upload hook: after an upload has been stored, the administrator's
// program runs with the stored path, the account and the client's file
// name as its arguments. One worker runs the hooks in order from a bounded
// queue, never on a connection's thread, so an upload never waits for its
// hook and nothing about the upload depends on it. A hook that runs past
// its time limit is killed; each run's outcome goes to the transfer log.
// At a stop the server first writes what it must, then gives the hook that
// runs what is left of the stop's grace (Stop, then Finish).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "log/TransferLog.h"
#include "platform/Process.h"

namespace moxf {

class TUploadHook {
 public:
  struct TJob {
    TTransferPeer Peer;
    std::string StoredPath, Account, ClientName;
  };

  // ALog may be null.
  TUploadHook(std::string AProgram, int ATimeoutMs, size_t AMaxQueued, TTransferLog* ALog);
  // Finish(0): the hook that runs is killed at once.
  ~TUploadHook();
  TUploadHook(const TUploadHook&) = delete;
  TUploadHook& operator=(const TUploadHook&) = delete;

  // False when the queue is full: that run is dropped, and logged.
  bool Enqueue(TJob AJob);
  // Waits until every queued hook has run (for tests).
  void Drain();
  // Nothing queued and nothing running.
  bool Idle();
  // No run starts any more: what is queued, and what is enqueued from now
  // on, is dropped and logged here, on the caller's thread. Never waits.
  void Stop();
  // Stop, then waits up to AWaitMs for the hook that runs; one still running
  // then is killed with everything it started. Returns when the worker has ended.
  void Finish(int AWaitMs);

 private:
  void Run();

  std::string FProgram;
  int FTimeoutMs;
  size_t FMaxQueued;
  TTransferLog* FLog;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<TJob> FQueue;  // guarded by FLock
  bool FBusy = false;       // guarded by FLock
  bool FStop = false;       // guarded by FLock
  TProcessStop FKill;       // ends the run under way at once
  std::thread FWorker;
};

}  // namespace moxf
