// The fan-out of a session's events; see SessionEvents.h.
#include "protocol/SessionEvents.h"

#include "exchange/UploadHook.h"
#include "platform/FileSystem.h"

namespace moxf {

namespace {

// One more file on a pair of counters, and its bytes.
void CountFile(std::atomic<int64_t>& AFiles, std::atomic<int64_t>& ABytes, int64_t AFileBytes) {
  // Two separate atomic additions, so threads may call this at once and lose no count, but the
  // pair is not one step: a reader in between sees the file counted and its bytes still missing.
  AFiles += 1;
  ABytes += AFileBytes;
}

}  // namespace

// Stamps an event with the wall clock and posts it with the peer's session and address. Callers
// with no letter, name or size to tell leave the defaults, so the record then holds 0 or an empty
// name.
void TSessionEvents::Account(TAccountEventKind AKind, const TTransferPeer& APeer,
                             const std::string& AAccount, char ALetter, const std::string& AName,
                             int64_t ABytes) const {
  if (!Accounts) return;
  // Read once, so that the seconds and the zone offset belong to the same moment.
  const TWallTime now = WallNow();
  Accounts->Post({AKind, now.UnixSec, now.OffsetSec, AAccount, APeer.Session, APeer.Address,
                  ALetter, AName, ABytes});
}

// AReason alone decides the outcome in all three sinks: null takes the accepted side of each, and
// any other pointer, even to an empty text, the refused side.
void TSessionEvents::LoginTold(const TTransferPeer& APeer, const std::string& AAccount,
                               char ALetter, const char* AReason) const {
  if (Transfers) {
    if (AReason)
      Transfers->LoginRefused(APeer, AAccount, ALetter, AReason);
    else
      Transfers->LoginAccepted(APeer, AAccount, ALetter);
  }
  // The conditional yields the counter itself, not a copy of its value, so the addition lands on
  // the one chosen.
  if (Metrics) (AReason ? Metrics->LoginsRefused : Metrics->LoginsAccepted) += 1;
  Account(AReason ? TAccountEventKind::LoginRefused : TAccountEventKind::LoginAccepted, APeer,
          AAccount, ALetter);
}

void TSessionEvents::LoginBusy(const TTransferPeer& APeer, const std::string& AAccount,
                               char ALetter) const {
  // Not a refused password: fail2ban, which reads login-refused, leaves it.
  if (Transfers)
    Transfers->Write(APeer, "login-busy",
                     " account=" + TransferText(AAccount) +
                         " variant=" + TransferText(std::string(1, ALetter)));
  // Counted apart from LoginsRefused, and no account event is posted: the fleet record does not
  // show a busy login.
  if (Metrics) Metrics->LoginsBusy += 1;
}

void TSessionEvents::UploadStored(const TTransferPeer& APeer, const std::string& AAccount,
                                  const std::string& AClientName, const std::string& AStoredPath,
                                  int64_t ABytes, double ASeconds, TUploadHook* AHook) const {
  // The path without its directory part, for the log and the fleet record; the hook below gets the
  // whole path. It relies on DirOf giving a leading part of the path, since only the length of its
  // result is used.
  const std::string stored = AStoredPath.substr(DirOf(AStoredPath).size());
  if (Transfers) Transfers->UploadDone(APeer, AAccount, AClientName, stored, ABytes, ASeconds);
  // The 0 stands in the place of the login letter, which an upload does not have.
  Account(TAccountEventKind::UploadStored, APeer, AAccount, 0, stored, ABytes);
  if (Metrics) {
    CountFile(Metrics->UploadsDone, Metrics->UploadBytesDone, ABytes);
    // Overwritten rather than added to: with uploads ending on several threads, the last one to
    // write here stays. The clock is read anew, so this may differ from the time in the account
    // event.
    Metrics->LastUploadUnix = WallNow().UnixSec;
  }
  // The administrator's program, on its own worker: nothing here waits for it.
  if (AHook) AHook->Enqueue({APeer, AStoredPath, AAccount, AClientName});
}

void TSessionEvents::UploadKept(const TTransferPeer& APeer, const std::string& AAccount,
                                const std::string& AClientName, const std::string& ATempName,
                                int64_t AKept, const std::string& AReason) const {
  if (Transfers) Transfers->UploadFailed(APeer, AAccount, AClientName, ATempName, AKept, AReason);
  // An upload that kept nothing still counts as one failed file, with 0 bytes.
  if (Metrics) CountFile(Metrics->UploadsFailed, Metrics->UploadBytesFailed, AKept);
  // Posted without name or size: how much was kept is told by the transfer log and the counters
  // alone.
  Account(TAccountEventKind::UploadFailed, APeer, AAccount);
}

void TSessionEvents::Delivered(const TTransferPeer& APeer, const std::string& AAccount,
                               const std::string& APath, int64_t ABytes, double ASeconds,
                               bool ADeleted) const {
  if (Transfers) Transfers->Delivered(APeer, AAccount, APath, ABytes, ASeconds, ADeleted);
  if (Metrics) CountFile(Metrics->DeliveriesDone, Metrics->DeliveryBytesDone, ABytes);
  // The empty name is there to reach the size argument; the path goes to the transfer log only.
  Account(TAccountEventKind::Delivered, APeer, AAccount, 0, {}, ABytes);
}

void TSessionEvents::DeliveryAborted(const TTransferPeer& APeer, const std::string& AAccount,
                                     const std::string& APath, int64_t ABytes, double ASeconds,
                                     const char* AReason) const {
  if (Transfers) Transfers->DeliveryAborted(APeer, AAccount, APath, ABytes, ASeconds, AReason);
  if (Metrics) CountFile(Metrics->DeliveriesAborted, Metrics->DeliveryBytesAborted, ABytes);
  // The same kind as a refused delivery gets, and without the bytes sent: the fleet record alone
  // cannot tell the two apart.
  Account(TAccountEventKind::DeliveryFailed, APeer, AAccount);
}

void TSessionEvents::DeliveryRefused(const TTransferPeer& APeer, const std::string& AAccount,
                                     const std::string& ALockPath,
                                     const std::string& AError) const {
  if (Transfers)
    Transfers->Write(APeer, "delivery-refused",
                     " account=" + TransferText(AAccount) +
                         " reason=\"cannot lock the outbox\" lock=" + TransferText(ALockPath) +
                         " error=" + TransferText(AError),
                     TLineOf::Login);
  // No counter moves here: DeliveriesAborted covers only files whose delivery was cut short, and a
  // refused request sent none.
  Account(TAccountEventKind::DeliveryFailed, APeer, AAccount);
}

// Told to the transfer log alone: without one, the dropped line leaves no trace here, neither in a
// counter nor in the fleet record.
void TSessionEvents::CommandLineDropped(const TTransferPeer& APeer, const std::string& AAccount,
                                        const std::string& APath, const std::string& AWhy) const {
  if (Transfers)
    Transfers->Write(APeer, "command-line-dropped",
                     " account=" + TransferText(AAccount) + " path=" + TransferText(APath) +
                         " reason=" + TransferText(AWhy),
                     TLineOf::Login);
}

}  // namespace moxf
