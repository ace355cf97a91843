// Delivering the outbox on the wire: the home directory's files and those
// named in its "command.upd", one at a time, in blocks under a window of
// eight beyond the last acknowledgement. The file work (which files go,
// their reads, their deletion) is the delivery's TOutbox; here its results
// become frames, log lines and jobs. Runs on the connection's own loop;
// every step of TOutbox that touches storage (the scan and the lock, a
// file's open and first blocks, later reads, the deletions) is a job the
// session waits for, during which the delivery stays as it is.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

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

// What the job of an outbox request found.
struct TScanned {
  bool Again = false;   // the lock is still held elsewhere: asked again after a pause
  bool Locked = false;  // this delivery holds the outbox lock
  TLockTake Take = TLockTake::Taken;
  std::string Error;    // why the lock cannot be had
  bool Opened = false;  // a file goes: First
  bool Tidied = false;  // none did, and what went is deleted already
  int32_t Index = -1;
  TPreparedFile First;
};

// What a job that reads blocks of the file being sent found.
struct TBlocksRead {
  TFsStatus Status;
  std::string Frames;
  int Count = 0;      // frames read
  int64_t Bytes = 0;  // of the file, in them
  bool End = false;   // the last of them ends the file
  bool Unchanged = false;  // and the file was still as opened then
};

// The frames of AFrames from AFrom on: how many, and the file's bytes in them.
void CountFrames(const std::string& AFrames, size_t AFrom, int& ACount, int64_t& ABytes) {
  ACount = 0;
  ABytes = 0;
  for (size_t at = AFrom; at < AFrames.size(); ++ACount) {
    const int len = FrameLength(AFrames.data() + at);
    at += kFrameHeader + static_cast<size_t>(len);
    ABytes += len - 1;
  }
}

// Blocks read ahead of their turn in one job: enough for a few bursts, so
// that a large file costs few jobs.
int ReadAheadBlocks(int32_t ABlockSize) {
  constexpr int kReadAheadBytes = 512 << 10;
  const int blocks = kReadAheadBytes / (ABlockSize > 0 ? ABlockSize : 1);
  return std::clamp(blocks, 2 * kMaxBurst, kMaxReadBlocks);
}
}  // namespace

TEffect TSession::HandleOutboxRequest(const TRequest&) {
  FLockTries = 0;
  return ScanOutbox(false);
}

TEffect TSession::RetryOutbox() { return ScanOutbox(true); }

TEffect TSession::ScanOutbox(bool ARetry) {
  // An upload or a delivery of this connection still under way ends here.
  EndTransfer("ended by a new request");
  TDelivery& started = Client.Phase.emplace<TDelivery>(
      TOutbox(*FEnv.Fs, HomeDir(), FEnv.Live.Get()->SharedStorage,
              [this](const std::string& ALine) { FEnv.Log->DebugAdd(FPeer + ALine); }));
  started.FileIndex = -1;
  auto found = std::make_shared<TScanned>();
  // After a pause for the lock it is asked for first; the outbox is then
  // scanned afresh, as the delivery that held it may have sent and deleted
  // files meanwhile.
  const bool askAgain = ARetry && FLockTries < FEnv.OutboxRetries;
  // One job for the scan, the lock and the first file: the connection waits
  // for it as for any storage (the delivery stays put meanwhile).
  auto work = [session = this, env = &FEnv, delivery = &started, outbox = &started.Outbox, found,
               ARetry, askAgain,
               uploadOnly = Client.UploadOnly, account = Client.UserName,
               blockSize = Client.BlockSize] {
    TFileHandle lock;
    if (ARetry) {
      int lockError = 0;
      lock = TakeOutboxLock(*env->Fs, env->LockDir, account, &lockError);
      if (!lock.IsOpen() && lockError == EAGAIN && askAgain) {
        found->Again = true;
        return;
      }
    }
    if (!uploadOnly) outbox->Scan();
    // One delivery per account at a time. Taken after the scan, and only
    // when there is something to send: what another delivery deleted
    // meanwhile fails to open and is skipped, and what it sent without a
    // confirmation goes again.
    if (!outbox->Files().empty() && !env->LockDir.empty()) {
      found->Take = outbox->TakeLock(env->LockDir, account, std::move(lock), found->Error);
      if (found->Take != TLockTake::Taken) {
        outbox->Release();
        return;
      }
      found->Locked = true;
    }
    found->Opened = outbox->OpenNext(found->Index, blockSize, found->First);
    // Nothing goes: command files that were read still lose the lines that
    // can never be delivered, in this job, before the end.
    if (!found->Opened && !outbox->CommandFiles().empty()) {
      found->Tidied = true;
      session->DeleteSentFiles(*delivery);
    } else if (!found->Opened) {
      outbox->Release();
    }
  };
  auto done = [this, found, ARetry]() -> TEffect {
    TDelivery* delivery = Client.Delivery();
    if (!delivery) return {};
    TDelivery& d = *delivery;
    if (found->Again) {
      Ended();
      ++FLockTries;
      if (FEnv.Holders)
        FEnv.Holders->EndOlder(Client.UserName, Client.LoginNo, FEnv.Tick(), FEnv.TakeoverQuietMs);
      return AwaitDelay(FEnv.OutboxRetryMs, [this] { return RetryOutbox(); });
    }
    if (ARetry) FLockTries = FEnv.OutboxRetries;
    if (found->Take != TLockTake::Taken) {
      // Without the lock nothing goes, lest a file go out twice at once.
      // While another connection delivers this outbox, this one waits a few
      // seconds for it (taking over from an older login of the account
      // whose client went quiet: its link most likely dropped), then scans
      // afresh; after that it gets an empty delivery and asks again later.
      Ended();
      if (found->Take == TLockTake::Busy) {
        FEnv.Log->DebugAdd(FPeer + "Outbox is being delivered on another connection");
        if (FLockTries < FEnv.OutboxRetries) {
          ++FLockTries;
          if (FEnv.Holders &&
              FEnv.Holders->EndOlder(Client.UserName, Client.LoginNo, FEnv.Tick(),
                                     FEnv.TakeoverQuietMs) > 0)
            FEnv.Log->DebugAdd(FPeer + "Older connection of the account closed - taking over");
          return AwaitDelay(FEnv.OutboxRetryMs, [this] { return RetryOutbox(); });
        }
      } else {
        // Not for the message log: a debug line, and the transfer log's event.
        const std::string lockPath = OutboxLockPath(FEnv.LockDir, Client.UserName);
        FEnv.Log->DebugAdd(FPeer + Format("Cannot lock the outbox '%s' - %s",
                                          LogSafe(lockPath).c_str(), found->Error.c_str()));
        FEnv.Events.DeliveryRefused(Peer, Client.UserName, lockPath, found->Error);
      }
      return std::string(1, kTransferEnd);
    }
    // Listed, so that a newer login of the account can end this delivery.
    if (found->Locked && FEnv.Holders)
      d.Outbox.Hold(FEnv.Holders->Add({Client.UserName, Client.LoginNo, &Client.LastActiveTick,
                                       [this] {
                                         CloseReason = kClosedTakenOver;
                                         if (CloseConnection) CloseConnection();
                                       }}));
    d.FileIndex = found->Index;
    if (found->Opened) {
      TEffect e;
      AnnounceFile(d, std::move(found->First), e);
      return e;
    }
    if (!found->Tidied) TellHeldBack(FEnv.Events, Peer, Client.UserName, d.Outbox, true);
    Ended();
    return std::string(1, kTransferEnd);
  };
  return Await(std::move(work), std::move(done));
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
  return SendNextFile(*d);
}

TEffect TSession::SendNextFile(TDelivery& ADelivery) {
  const int32_t next = ADelivery.FileIndex + 1;
  // The last file: what was delivered is deleted in a job, then 'X'.
  if (next >= static_cast<int32_t>(ADelivery.Outbox.Files().size())) {
    ADelivery.FileIndex = next;
    return EndOfDelivery(ADelivery);
  }
  // Prepared while the client confirmed the one before: it goes at once.
  if (ADelivery.Next.Index == next && !ADelivery.File.IsOpen()) {
    ADelivery.FileIndex = next;
    TPreparedFile file = std::move(ADelivery.Next);
    ADelivery.Next = {};
    TEffect e;
    AnnounceFile(ADelivery, std::move(file), e);
    return e;
  }
  // Else a job opens it (or the first after it that can go); the file
  // before it and what was prepared in vain are closed there too.
  auto found = std::make_shared<TScanned>();
  found->Index = ADelivery.FileIndex;
  auto work = [session = this, d = &ADelivery, found, blockSize = Client.BlockSize] {
    (void)d->File.Close();
    d->Next = {};
    found->Opened = d->Outbox.OpenNext(found->Index, blockSize, found->First);
    // None of the rest can go: what went is deleted in this job.
    if (!found->Opened) {
      d->FileIndex = found->Index;
      session->DeleteSentFiles(*d);
      found->Tidied = true;
    }
  };
  auto done = [this, found]() -> TEffect {
    TDelivery* d = Client.Delivery();
    if (!d) return {};
    d->FileIndex = found->Index;
    if (found->Tidied) {
      Ended();
      return std::string(1, kTransferEnd);
    }
    TEffect e;
    AnnounceFile(*d, std::move(found->First), e);
    return e;
  };
  return Await(std::move(work), std::move(done));
}

TEffect TSession::EndOfDelivery(TDelivery& ADelivery) {
  auto done = std::make_shared<TDelivery>(std::move(ADelivery));
  Ended();
  return Await(
      [this, done] {
        (void)done->File.Close();
        done->Next = {};
        DeleteSentFiles(*done);
      },
      [] { return TEffect(std::string(1, kTransferEnd)); });
}

void TSession::AnnounceFile(TDelivery& ADelivery, TPreparedFile AFile, TEffect& AInto) {
  ADelivery.Ahead.clear();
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
  queued.Id = AFile.Opened.Id();
  queued.ChangeNs = AFile.Opened.ChangeNs;
  // A file read whole ahead of its turn is done with reading: it waits,
  // open, for its deletion.
  (AFile.ReadWhole ? queued.File : ADelivery.File) = std::move(AFile.File);
  ADelivery.Ahead = std::move(AFile.Frames);
  int frames = 0;
  CountFrames(ADelivery.Ahead, 0, frames, ADelivery.ReadOffset);
  ADelivery.ReadBlockNo = frames;
  ADelivery.ReadEnd = AFile.EndRead;
  ADelivery.EndUnchanged = AFile.Unchanged;
  ADelivery.AheadFailed = false;
  ADelivery.FileStarted = std::chrono::steady_clock::now();
  // The announcement says what goes: the size at open, whatever the scan found.
  queued.Size = AFile.Opened.Size;
  const auto size = static_cast<int32_t>(queued.Size);
  std::string payload;
  PutInt32(payload, size);
  payload += ADelivery.FileName;
  Say(AInto, kFileAnnounce, static_cast<int16_t>(payload.size()), payload.data());
  if (FEnv.Log->DebugEnabled())
    FEnv.Log->DebugAdd(
        FPeer + Format("Sending '%s' - %d bytes", LogSafe(ADelivery.FileName).c_str(), size));
  if (!AFile.ReadError)
    ReadFailed(ADelivery, AFile.ReadError, AInto);
  else
    SendBlocks(ADelivery, AInto);
}

void TSession::ReadFailed(TDelivery& ADelivery, const TFsStatus& AStatus, TEffect& AInto) {
  // A short block now would pass a truncated file off as whole: end the
  // connection instead; the file stays queued for the next delivery.
  FEnv.Log->DebugAdd(FPeer + Format("Cannot read '%s' - %s", LogSafe(ADelivery.FileName).c_str(),
                                    AStatus.Text().c_str()));
  (void)ADelivery.File.Close();
  ADelivery.Ahead.clear();
  ADelivery.Current().Fate = TSendFate::Waits;
  DeliveryAborted(ADelivery.Current().Path, ADelivery.ByteCount,
                  SecondsSince(ADelivery.FileStarted), "cannot be read");
  CloseReason = kClosedError;
  AInto.Close = true;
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
    // What was read first goes first; the frames it holds begin at BlockNo.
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
  if (d.ReadEnd || AInto.Close) return;  // all that was read went
  // The read under way aside brings them.
  if (FAside) {
    FSendAfterRead = true;
    return;
  }
  // The window lets more go than was read: a job reads them, then they go.
  AInto.Wait = ReadBlocks(d, count, true).Wait;
}

TEffect TSession::ReadBlocks(TDelivery& ADelivery, int ACount, bool ASend) {
  auto read = std::make_shared<TBlocksRead>();
  auto work = [outbox = &ADelivery.Outbox, fd = ADelivery.File.Fd(),
               index = static_cast<size_t>(ADelivery.FileIndex), offset = ADelivery.ReadOffset,
               blockNo = ADelivery.ReadBlockNo, size = ADelivery.Current().Id.Size,
               blockSize = Client.BlockSize, ACount, read] {
    read->Status = outbox->ReadFrames(fd, offset, blockNo, size, blockSize, read->Frames, ACount,
                                      &read->End);
    if (!read->Status) return;
    CountFrames(read->Frames, 0, read->Count, read->Bytes);
    // The short block goes only when the file is as it was when opened:
    // that is asked here, right after the read that found the end.
    if (read->End) read->Unchanged = outbox->EndOfRead(index, fd);
  };
  auto done = [this, read, ASend]() -> TEffect {
    TDelivery* d = Client.Delivery();
    if (!d || !d->File.IsOpen()) return {};
    TEffect e;
    if (!read->Status) {
      // Read ahead: nothing is left ahead, and the blocks' own read tells.
      if (ASend) {
        ReadFailed(*d, read->Status, e);
      } else {
        d->AheadFailed = true;
        // The window waited for these blocks: their own read tells.
        if (std::exchange(FSendAfterRead, false)) SendBlocks(*d, e);
      }
      return e;
    }
    d->Ahead += read->Frames;
    d->ReadOffset += read->Bytes;
    d->ReadBlockNo += read->Count;
    if (read->End) {
      d->ReadEnd = true;
      d->EndUnchanged = read->Unchanged;
    }
    if (ASend || std::exchange(FSendAfterRead, false)) SendBlocks(*d, e);
    return e;
  };
  return Await(std::move(work), std::move(done));
}

void TSession::ReadAhead() {
  TDelivery* d = Client.Delivery();
  if (!d || DiskWorkPending() || FCloseRequested || !Runner) return;
  const auto bs = static_cast<size_t>(Client.BlockSize);
  if (d->File.IsOpen()) {
    // Less than two windows left to send: the next blocks are read now.
    // Acknowledgements go on meanwhile: the blocks they release are those
    // read already, and nothing else touches the file until the read is over.
    if (!d->ReadEnd && !d->AheadFailed && d->Ahead.size() < 2 * kWindowBlocks * bs) {
      TEffect read = ReadBlocks(*d, ReadAheadBlocks(Client.BlockSize), false);
      RunAside(std::move(*read.Wait));
    }
    return;
  }
  // The file went whole and its confirmation is on its way: the next one
  // is opened and its first burst read meanwhile.
  const int32_t next = d->FileIndex + 1;
  if (!d->FileComplete || d->Next.Index == next || d->NextTried == next ||
      next >= static_cast<int32_t>(d->Outbox.Files().size()))
    return;
  d->NextTried = next;
  auto prepared = std::make_shared<TPreparedFile>();
  Apply(Await(
      [outbox = &d->Outbox, next, blockSize = Client.BlockSize, prepared] {
        if (!outbox->Prepare(static_cast<size_t>(next), blockSize, false, *prepared))
          *prepared = {};
      },
      [this, prepared] {
        if (TDelivery* now = Client.Delivery()) now->Next = std::move(*prepared);
        return TEffect();
      }));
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
    // the file was as it was when opened once the read found its end (a
    // file read whole ahead of its turn was checked then) and ends where
    // the announcement said.
    if (m < bs && (d.ByteCount + static_cast<int64_t>(m) != f.Id.Size ||
                   (d.File.IsOpen() && !(d.ReadEnd && d.EndUnchanged)))) {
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
