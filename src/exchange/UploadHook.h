// The upload hook: after an upload has been stored, the administrator's
// program runs with the stored path, the account and the client's file
// name as its arguments. One worker runs the hooks in order from a bounded
// queue, never on a connection's thread, so an upload never waits for its
// hook and nothing about the upload depends on it. A hook that runs past
// its time limit is killed; each run's outcome goes to the transfer log.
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
  // Waits for the hook that runs (within its limit); what is still queued
  // is dropped, and logged.
  ~TUploadHook();
  TUploadHook(const TUploadHook&) = delete;
  TUploadHook& operator=(const TUploadHook&) = delete;

  // False when the queue is full: that run is dropped, and logged.
  bool Enqueue(TJob AJob);
  // Waits until every queued hook has run (for tests and the stop).
  void Drain();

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
  std::thread FWorker;
};

}  // namespace moxf
