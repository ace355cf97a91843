// Delivering the outbox on the wire: the home directory's files and those
// named in its "command.upd", one at a time, in blocks under a window of
// eight beyond the last acknowledgement. The file work (which files go,
// their reads, their deletion) is the delivery's TOutbox; here its results
// become frames, log lines and disk work. Runs on the connection's own loop;
// deleting what was delivered runs on the disk pool while the session waits.
#include <cerrno>
#include <memory>

#include "exchange/Outbox.h"
#include "protocol/Frames.h"
#include "protocol/Session.h"

namespace moxf {

namespace {
// Tells the transfer log which files the delivery held back, and which of
// those told before wait no longer. AWhole: it looked at all it queued.
void TellHeldBack(const TSessionEvents& AEvents, const TTransferPeer& APeer,
                  const std::string& AAccount, TOutbox& AOutbox, bool AWhole) {
  std::vector<std::pair<std::string, std::string>> held;
  for (const auto& file : AOutbox.HeldBack()) {
    held.emplace_back(file.File, HeldBackText(file.Why));
    if (file.Why == THeldBack::NoDescriptor) AEvents.DescriptorShortage();
  }
  std::vector<std::string> done;
  for (const auto& file : AOutbox.Files())
    if (file.Fate == TSendFate::Delivered || file.Fate == TSendFate::Dropped)
      done.push_back(file.Name.empty() ? file.Path : file.Name);
  if (held.empty() && done.empty() && !AWhole) return;
  AEvents.HeldBack(APeer, AAccount, held, done, AWhole);
}
}  // namespace

TEffect TSession::HandleOutboxRequest(const TRequest&) {
  FLockTries = 0;
  TEffect e;
  // With command files to tidy up, or a wait for the lock, the 'X' follows that.
  if (!BuildSendList(e) && !e.Wait) e.Reply = std::string(1, kTransferEnd);
  return e;
}

TEffect TSession::RetryOutbox() {
  int lockError = 0;
  TFileHandle lock = TakeOutboxLock(*FEnv.Fs, FEnv.LockDir, Client.UserName, &lockError);
  if (!lock.IsOpen() && lockError == EAGAIN && FLockTries < FEnv.OutboxRetries) {
    ++FLockTries;
    if (FEnv.Holders)
      FEnv.Holders->EndOlder(Client.UserName, Client.LoginNo, FEnv.Tick(), FEnv.TakeoverQuietMs);
    return AwaitDelay(FEnv.OutboxRetryMs, [this] { return RetryOutbox(); });
  }
  // The lock is free now (or cannot be had): the outbox is scanned afresh,
  // as the delivery that held it may have sent and deleted files meanwhile.
  FLockTries = FEnv.OutboxRetries;
  TEffect e;
  if (!BuildSendList(e, std::move(lock)) && !e.Wait) e.Reply = std::string(1, kTransferEnd);
  return e;
}

TEffect TSession::HandleDataAck(const TRequest& AFrame) {
  TDelivery* d = Client.Delivery();
  if (!d) return {};  // nothing to acknowledge outside a delivery
  if (AFrame.Len > 0) {
    d->AckRing[static_cast<size_t>(d->AckIn)] = AFrame.Payload[0];
    d->AckIn = (d->AckIn + 1) % kAckSlots;
    // A full ring is taken in at once: only its last acknowledgement counts.
    if ((d->AckIn + 1) % kAckSlots == d->AckOut) TakeAcks(*d);
  }
  // With another acknowledgement right behind, the blocks wait for it, so
  // that a run of acknowledgements lets one burst go. One without a
  // sequence byte moves nothing, but ends a run.
  if (AFrame.AckFollows) return {};
  TEffect e;
  SendBlocks(*d, e);
  return e;
}

TEffect TSession::HandleFileConfirm(const TRequest& AFrame) {
  if (AFrame.Len <= 1) return {};
  TDelivery* d = Client.Delivery();
  if (!d) return {};  // no delivery under way: nothing to confirm
  std::string payload(reinterpret_cast<const char*>(AFrame.Payload),
                      static_cast<size_t>(AFrame.Len));
  int32_t size = GetInt32(payload, 0);
  if (FEnv.Log->DebugEnabled())
    FEnv.Log->DebugAdd(FPeer + Format("File %s Confirmed - %d s/b %lld",
                                      LogSafe(d->FileName).c_str(), size,
                                      static_cast<long long>(d->ByteCount)));
  // Only a file that was read to its end, exactly as long as it was when
  // opened, counts as delivered; any other waits for the next request.
  if (d->FileIndex >= 0 && d->FileIndex < static_cast<int32_t>(d->Outbox.Files().size())) {
    TQueuedFile& f = d->Current();
    const bool whole = d->FileComplete && !d->File.IsOpen() && d->ByteCount == f.Id.Size;
    f.Fate = whole ? TSendFate::Delivered : TSendFate::Waits;
    f.Seconds = SecondsSince(d->FileStarted);
    if (!whole) DeliveryAborted(f.Path, d->ByteCount, f.Seconds, "not read whole");
  }
  TEffect e;
  if (SendNextFile(*d, e)) return e;
  // The last file: what was delivered goes on the disk pool, then 'X'.
  auto done = std::make_shared<TDelivery>(std::move(*d));
  Ended();
  e.Wait = Await([this, done] { DeleteSentFiles(*done); },
                 [] { return TEffect(std::string(1, kTransferEnd)); })
               .Wait;
  return e;
}

bool TSession::BuildSendList(TEffect& AInto, TFileHandle ALock) {
  // An upload or a delivery of this connection still under way ends here.
  EndTransfer("ended by a new request");
  TDelivery& d = Client.Phase.emplace<TDelivery>(
      TOutbox(*FEnv.Fs, HomeDir(), FEnv.Live.Get()->SharedStorage,
              [this](const std::string& ALine) { FEnv.Log->DebugAdd(FPeer + ALine); }));
  if (!Client.UploadOnly) d.Outbox.Scan();
  // One delivery per account at a time. Taken after the scan, and only when
  // there is something to send: what another delivery deleted meanwhile
  // fails to open and is skipped, and what it sent without a confirmation
  // goes again. While another connection delivers this outbox, this one
  // waits a few seconds for it (taking over from an older login of the
  // account whose client went quiet: its link most likely dropped), then
  // scans afresh; after that it gets an empty delivery and asks again later.
  std::string error;
  if (!d.Outbox.Files().empty() && !FEnv.LockDir.empty()) {
    const TLockTake take = d.Outbox.TakeLock(FEnv.LockDir, Client.UserName, std::move(ALock), error);
    if (take != TLockTake::Taken) {
      // Without the lock nothing goes, lest a file go out twice at once.
      Ended();
      if (take == TLockTake::Busy) {
        FEnv.Log->DebugAdd(FPeer + "Outbox is being delivered on another connection");
        if (FLockTries < FEnv.OutboxRetries) {
          ++FLockTries;
          if (FEnv.Holders &&
              FEnv.Holders->EndOlder(Client.UserName, Client.LoginNo, FEnv.Tick(),
                                     FEnv.TakeoverQuietMs) > 0)
            FEnv.Log->DebugAdd(FPeer + "Older connection of the account closed - taking over");
          AInto.Wait = AwaitDelay(FEnv.OutboxRetryMs, [this] { return RetryOutbox(); }).Wait;
        }
      } else {
        // Not for the message log: a debug line, and the transfer log's event.
        const std::string lockPath = OutboxLockPath(FEnv.LockDir, Client.UserName);
        FEnv.Log->DebugAdd(FPeer + Format("Cannot lock the outbox '%s' - %s",
                                          LogSafe(lockPath).c_str(), error.c_str()));
        FEnv.Events.DeliveryRefused(Peer, Client.UserName, lockPath, error);
      }
      return false;
    }
    // Listed, so that a newer login of the account can end this delivery.
    if (FEnv.Holders)
      d.Outbox.Hold(FEnv.Holders->Add({Client.UserName, Client.LoginNo, &Client.LastActiveTick,
                                       [this] {
                                         CloseReason = kClosedTakenOver;
                                         if (CloseConnection) CloseConnection();
                                       }}));
  }
  d.FileIndex = -1;
  if (SendNextFile(d, AInto)) return true;
  // Nothing goes; command files that were read still lose the lines that
  // can never be delivered, on the disk pool, before the end.
  if (!d.Outbox.CommandFiles().empty()) {
    auto done = std::make_shared<TDelivery>(std::move(d));
    Ended();
    AInto.Wait = Await([this, done] { DeleteSentFiles(*done); },
                       [] { return TEffect(std::string(1, kTransferEnd)); })
                     .Wait;
    return false;
  }
  TellHeldBack(FEnv.Events, Peer, Client.UserName, d.Outbox, true);
  Ended();
  return false;
}

bool TSession::SendNextFile(TDelivery& ADelivery, TEffect& AInto) {
  for (;;) {
    ADelivery.FileIndex += 1;
    if (ADelivery.FileIndex >= static_cast<int32_t>(ADelivery.Outbox.Files().size())) {
      (void)ADelivery.File.Close();
      ADelivery.Next = {};
      return false;
    }
    if (!StartSendFile(ADelivery, AInto)) continue;  // could not be opened: skipped, never announced
    SendBlocks(ADelivery, AInto);
    return true;
  }
}

bool TSession::StartSendFile(TDelivery& ADelivery, TEffect& AInto) {
  (void)ADelivery.File.Close();
  ADelivery.Ahead.clear();
  const auto index = static_cast<size_t>(ADelivery.FileIndex);
  // The file prepared while the client confirmed the one before, or else opened now.
  TPreparedFile file = std::move(ADelivery.Next);
  ADelivery.Next = {};
  if (file.Index != ADelivery.FileIndex &&
      !ADelivery.Outbox.Prepare(index, Client.BlockSize, true, file))
    return false;
  TQueuedFile& queued = ADelivery.Current();
  const std::string& path = queued.Path;
  size_t slash = path.rfind('/');
  ADelivery.FileName =
      CutText(slash == std::string::npos ? path : path.substr(slash + 1), kMaxFileText);
  ADelivery.Offset = 0;
  ADelivery.BlockNo = 0;
  ADelivery.ByteCount = 0;
  ADelivery.AckOut = 0;
  ADelivery.AckIn = 0;
  ADelivery.LastAck = -1;
  ADelivery.FileComplete = false;
  queued.Id = file.Opened.Id();
  queued.ChangeNs = file.Opened.ChangeNs;
  // A file read whole ahead of its turn is done with reading: it waits,
  // open, for its deletion.
  (file.ReadWhole ? queued.File : ADelivery.File) = std::move(file.File);
  ADelivery.Ahead = std::move(file.Frames);
  ADelivery.FileStarted = std::chrono::steady_clock::now();
  // The announcement says what goes: the size at open, whatever the scan found.
  queued.Size = file.Opened.Size;
  const auto size = static_cast<int32_t>(queued.Size);
  std::string payload;
  PutInt32(payload, size);
  payload += ADelivery.FileName;
  Say(AInto, kFileAnnounce, static_cast<int16_t>(payload.size()), payload.data());
  if (FEnv.Log->DebugEnabled())
    FEnv.Log->DebugAdd(
        FPeer + Format("Sending '%s' - %d bytes", LogSafe(ADelivery.FileName).c_str(), size));
  return true;
}

void TSession::TakeAcks(TDelivery& d) {
  // Only the last acknowledgement taken from the ring counts.
  while (d.AckOut != d.AckIn) {
    d.LastAck = static_cast<int32_t>(d.AckRing[static_cast<size_t>(d.AckOut)]);
    d.AckOut = (d.AckOut + 1) % kAckSlots;
  }
}

int32_t TSession::SeqDiff(int64_t A, int32_t B) {
  auto x = static_cast<int32_t>(A & 0xFF);
  if (B > x) x += 256;
  return x - B;
}

void TSession::SendBlocks(TDelivery& d, TEffect& AInto) {
  std::string& out = AInto.Frames;
  if (!d.File.IsOpen() && d.Ahead.empty()) return;
  TakeAcks(d);
  int count = 0;
  while (count < kMaxBurst && SeqDiff(d.BlockNo + count, d.LastAck) <= kWindowBlocks) ++count;
  if (count == 0) return;  // window full
  if (!d.Ahead.empty()) {
    // What was read ahead goes first; the frames it holds begin at BlockNo.
    size_t take = 0;
    for (int i = 0; i < count && take < d.Ahead.size(); ++i)
      take += kFrameHeader + FrameLength(d.Ahead.data() + take);
    const size_t base = out.size();
    if (take == d.Ahead.size() && out.empty()) {
      out.swap(d.Ahead);  // the common case: the whole burst, not copied
      d.Ahead.clear();
    } else {
      out.append(d.Ahead, 0, take);
      d.Ahead.erase(0, take);
    }
    count -= FramesSent(d, AInto, base);
    if (count == 0 || !d.File.IsOpen()) return;
  }
  const size_t base = out.size();
  if (const TFsStatus read = d.Outbox.ReadFrames(d.File.Fd(), d.Offset, d.BlockNo,
                                                 d.Current().Id.Size, Client.BlockSize, out, count);
      !read) {
    // A short block now would pass a truncated file off as whole: end the
    // connection instead; the file stays queued for the next delivery.
    FEnv.Log->DebugAdd(FPeer + Format("Cannot read '%s' - %s", LogSafe(d.FileName).c_str(),
                                      read.Text().c_str()));
    (void)d.File.Close();
    d.Current().Fate = TSendFate::Waits;
    DeliveryAborted(d.Current().Path, d.ByteCount, SecondsSince(d.FileStarted), "cannot be read");
    CloseReason = kClosedError;
    AInto.Close = true;
    return;
  }
  FramesSent(d, AInto, base);
}

void TSession::ReadAhead() {
  TDelivery* d = Client.Delivery();
  if (!d || DiskWorkPending()) return;
  if (d->File.IsOpen()) {
    // A failed read leaves nothing ahead: the blocks' own read then tells.
    if (d->Ahead.empty() && !d->Outbox.ReadFrames(d->File.Fd(), d->Offset, d->BlockNo,
                                                  d->Current().Id.Size, Client.BlockSize,
                                                  d->Ahead, kWindowBlocks))
      d->Ahead.clear();
    return;
  }
  // The file went whole and its confirmation is on its way: the next one
  // is opened and its first burst read meanwhile.
  const int32_t next = d->FileIndex + 1;
  if (d->FileComplete && d->Next.Index != next &&
      next < static_cast<int32_t>(d->Outbox.Files().size()) &&
      !d->Outbox.Prepare(static_cast<size_t>(next), Client.BlockSize, false, d->Next))
    d->Next = {};
}

int TSession::FramesSent(TDelivery& d, TEffect& AInto, size_t AFrom) {
  std::string& out = AInto.Frames;
  const auto bs = static_cast<size_t>(Client.BlockSize);
  const bool debug = FEnv.Log->DebugEnabled();
  int frames = 0;
  for (size_t at = AFrom; at < out.size(); ++frames) {
    const size_t start = at;
    const int len = FrameLength(out.data() + at);
    at += kFrameHeader + static_cast<size_t>(len);
    const auto m = static_cast<size_t>(len - 1);
    TQueuedFile& f = d.Current();
    // The short block tells the client the file is whole: it goes only when
    // the file is as it was when opened (a file read whole ahead of its turn
    // was checked then) and ends where the announcement said.
    if (m < bs && (d.ByteCount + static_cast<int64_t>(m) != f.Id.Size ||
                   (d.File.IsOpen() &&
                    !d.Outbox.Unchanged(static_cast<size_t>(d.FileIndex), d.File.Fd())))) {
      // Changed while it was sent: what the client has may mix two versions.
      // The connection ends without the last block, so the client never
      // confirms it; the file and its command line stay for the next request.
      out.resize(start);
      FEnv.Log->DebugAdd(
          FPeer + Format("'%s' changed while it was sent - left for the next request",
                         LogSafe(f.Path).c_str()));
      (void)d.File.Close();
      d.Ahead.clear();
      f.Fate = TSendFate::Waits;
      DeliveryAborted(f.Path, d.ByteCount, SecondsSince(d.FileStarted),
                      "changed while it was sent");
      CloseReason = kClosedError;
      AInto.Close = true;
      return frames;
    }
    // Full data blocks of 512 bytes would flood the log; they go unlogged.
    if (debug && len != 513)
      FEnv.Log->DebugAdd(FSentPeer + Format("Sent 'P' plus %d byte(s)", len));
    d.ByteCount += static_cast<int64_t>(m);
    d.Offset += static_cast<int64_t>(m);
    d.BlockNo += 1;
    if (m < bs) {
      // The short block has gone: the end of the file, which waits, open,
      // for its deletion.
      if (d.File.IsOpen()) d.Outbox.ReadWhole(static_cast<size_t>(d.FileIndex), std::move(d.File));
      d.FileComplete = true;
      d.Ahead.clear();
      return frames + 1;
    }
  }
  return frames;
}

void TSession::Delivered(const std::string& APath, int64_t ABytes, double ASeconds,
                         bool ADeleted) {
  FEnv.Events.Delivered(Peer, Client.UserName, APath, ABytes, ASeconds, ADeleted);
}

void TSession::DeliveryAborted(const std::string& APath, int64_t ABytes, double ASeconds,
                               const char* AReason) {
  FEnv.Events.DeliveryAborted(Peer, Client.UserName, APath, ABytes, ASeconds, AReason);
}

void TSession::EndDelivery(TDelivery& ADelivery, const char* AReason) {
  TellHeldBack(FEnv.Events, Peer, Client.UserName, ADelivery.Outbox, false);
  auto& files = ADelivery.Outbox.Files();
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].Fate == TSendFate::Delivered)
      Delivered(files[i].Path, files[i].Id.Size, files[i].Seconds, false);
    else if (static_cast<int32_t>(i) == ADelivery.FileIndex && files[i].Fate == TSendFate::Pending)
      DeliveryAborted(files[i].Path, ADelivery.ByteCount, SecondsSince(ADelivery.FileStarted),
                      AReason);
  }
}

void TSession::DeleteSentFiles(TDelivery& ADelivery) {
  TOutbox& outbox = ADelivery.Outbox;
  // The delivery's lines leave together.
  TTransferLog::TBatch batch(FEnv.Events.Transfers);
  TellHeldBack(FEnv.Events, Peer, Client.UserName, outbox, true);
  auto& files = outbox.Files();
  for (size_t i = 0; i < files.size(); ++i) {
    const TQueuedFile& f = files[i];
    if (f.Fate == TSendFate::Dropped) continue;  // its command line goes
    if (f.Fate != TSendFate::Delivered) {
      // Not delivered whole: a command line that named it waits for the next request.
      outbox.KeepLine(i);
      continue;
    }
    const bool deleted = outbox.Remove(i) == TRemoval::Deleted;
    Delivered(f.Path, f.Id.Size, f.Seconds, deleted);
  }
  outbox.TidyCommandFiles([&](const TCommandFile& ACommand) {
    // The lines that can never be delivered are gone now: the operator sees
    // them whatever DebugLog says.
    for (const auto& [path, why] : ACommand.Dropped)
      FEnv.Events.CommandLineDropped(Peer, Client.UserName, path, why);
  });
  outbox.Release();
}

}  // namespace moxf
