// Where a session's events go. One place fans each of them out: to the
// transfer log, to the counters, to the upload hook and to the system log,
// and to the fleet record, so that the protocol and the exchange code never
// reach those themselves.
// Every sink may be absent (tests leave out what they do not look at).
// Safe from any thread: a cut upload is told from the disk pool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fleet/AccountEvents.h"
#include "log/Counters.h"
#include "log/TransferLog.h"

namespace moxf {

class TUploadHook;

// Why a connection was closed by a limit (counted for the system log).
enum class TLimitHit { TooMany, TooManyFromAddress, NoLoginInTime, FailedLogins, Penalised };
constexpr size_t kLimitHits = 5;

struct TSessionEvents {
  TTransferLog* Transfers = nullptr;
  TMetrics* Metrics = nullptr;
  // The per-account record: it queues each event and returns.
  TAccountEventSink* Accounts = nullptr;
  // One line to the system log (refused logins, penalties).
  std::function<void(const std::string&)> SystemLog;
  // A connection closed by a limit.
  std::function<void(TLimitHit)> LimitHit;

  // ALetter: the login letter as the client sent it; AReason: why it was
  // refused, null when it was accepted.
  void LoginTold(const TTransferPeer& APeer, const std::string& AAccount, char ALetter,
                 const char* AReason) const;
  // A login refused unchecked: no place was left to check its password.
  void LoginBusy(const TTransferPeer& APeer, const std::string& AAccount, char ALetter) const;
  // An upload stored as AStoredPath; AHook (may be null) runs for it.
  void UploadStored(const TTransferPeer& APeer, const std::string& AAccount,
                    const std::string& AClientName, const std::string& AStoredPath, int64_t ABytes,
                    double ASeconds, TUploadHook* AHook) const;
  // An upload that ended without being stored; its ".rcv" keeps AKept bytes.
  void UploadKept(const TTransferPeer& APeer, const std::string& AAccount,
                  const std::string& AClientName, const std::string& ATempName, int64_t AKept,
                  const std::string& AReason) const;
  void Delivered(const TTransferPeer& APeer, const std::string& AAccount, const std::string& APath,
                 int64_t ABytes, double ASeconds, bool ADeleted) const;
  void DeliveryAborted(const TTransferPeer& APeer, const std::string& AAccount,
                       const std::string& APath, int64_t ABytes, double ASeconds,
                       const char* AReason) const;
  // An outbox request refused because its lock could not be had.
  void DeliveryRefused(const TTransferPeer& APeer, const std::string& AAccount,
                       const std::string& ALockPath, const std::string& AError) const;
  // A line of a command file that can never be delivered was dropped.
  void CommandLineDropped(const TTransferPeer& APeer, const std::string& AAccount,
                          const std::string& APath, const std::string& AWhy) const;
  // Files of the account's outbox a delivery held back (see
  // TTransferLog::HeldBack).
  void HeldBack(const TTransferPeer& APeer, const std::string& AAccount,
                const std::vector<std::pair<std::string, std::string>>& AHeld,
                const std::vector<std::string>& ADone, bool AWhole) const {
    if (Transfers) Transfers->HeldBack(APeer, AAccount, AHeld, ADone, AWhole);
  }
  // A file that could not be opened or made for want of a descriptor.
  void DescriptorShortage() const {
    if (Metrics) Metrics->DescriptorShortages += 1;
  }
  void SystemLine(const std::string& AText) const {
    if (SystemLog) SystemLog(AText);
  }
  void Limit(TLimitHit AWhat) const {
    if (LimitHit) LimitHit(AWhat);
  }

 private:
  // One event to the fleet record, when there is one.
  void Account(TAccountEventKind AKind, const TTransferPeer& APeer, const std::string& AAccount,
               char ALetter = 0, const std::string& AName = {}, int64_t ABytes = 0) const;
};

}  // namespace moxf
