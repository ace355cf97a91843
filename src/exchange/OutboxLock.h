// The lock that keeps the deliveries of one account apart: one delivery at a
// time, across the connections of this instance and of every instance that
// shares the users directory, so that no file goes out twice at once and none
// is deleted while another connection still sends it. A record lock on a
// small file per account in the lock directory, which lies outside the home
// directories so that it never shows in an outbox. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "platform/FileSystem.h"

namespace moxf {

// The lock file of AAccount in ALockDir (absolute, ends with '/').
std::string OutboxLockPath(const std::string& ALockDir, const std::string& AAccount);

// Takes the account's lock without waiting; it is held while the handle is
// open. A closed handle, with AError (where given) EAGAIN when another
// connection delivers that outbox now, or another error number when no lock
// can be had.
TFileHandle TakeOutboxLock(TFileSystem& AFs, const std::string& ALockDir,
                           const std::string& AAccount, int* AError = nullptr);

// The deliveries of this instance that hold an outbox lock, so that a newer
// login of the same account can take the outbox over from an older
// connection whose link dropped. A holder registers while it holds its lock,
// with its login's number, its last activity and a way to close its
// connection. Safe from any thread; the table's lock is taken alone, and
// a holder's end function runs under it (it must only ask for a close).
class TOutboxHolders {
 public:
  struct THolder {
    std::string Account;
    uint64_t Login = 0;
    const std::atomic<int64_t>* LastActiveTick = nullptr;  // outlives the registration
    std::function<void()> End;
  };
  // A registration, removed when it goes (before the lock it stands for is given up).
  class TEntry {
   public:
    TEntry() = default;
    TEntry(TEntry&& AOther) noexcept : FTable(AOther.FTable), FIt(AOther.FIt) {
      AOther.FTable = nullptr;
    }
    TEntry& operator=(TEntry&& AOther) noexcept;
    TEntry(const TEntry&) = delete;
    TEntry& operator=(const TEntry&) = delete;
    ~TEntry() { Reset(); }
    void Reset();

   private:
    friend class TOutboxHolders;
    TOutboxHolders* FTable = nullptr;
    std::list<THolder>::iterator FIt;
  };

  TEntry Add(THolder AHolder);
  // Ends the deliveries of AAccount by logins older than ALogin that heard
  // nothing from their client for at least AQuietMs by ANowTick (a live
  // connection is left to finish); how many were ended.
  int EndOlder(const std::string& AAccount, uint64_t ALogin, int64_t ANowTick, int64_t AQuietMs);
  // A number for each accepted login, growing from 1.
  uint64_t NextLogin() { return FLogins.fetch_add(1) + 1; }

 private:
  std::mutex FLock;
  std::list<THolder> FItems;  // guarded by FLock
  std::atomic<uint64_t> FLogins{0};
};

}  // namespace moxf
