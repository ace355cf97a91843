// Delivering the outbox: the home directory's files and those named in its
// "command.upd", one at a time, in blocks under a window of eight beyond the
// last acknowledgement. Only regular files that nobody is writing go, and a
// home file is deleted only when it was read whole, confirmed, and is still
// the same file, unchanged. Runs on the connection's own loop; deleting what
// was delivered runs on the disk pool while the session waits.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "exchange/OutboxLock.h"
#include "protocol/Frames.h"
#include "protocol/Session.h"
#include "service/Metrics.h"

namespace moxf {

namespace {

constexpr char kCommandFile[] = "command.upd";
// At most this many blocks are read and sent in one go (the window allows 8).
constexpr int kMaxBurst = 16;
// A larger command file is not read; it stays as it is.
constexpr size_t kMaxCommandFile = size_t{1} << 20;
// The announcement carries the size as a signed 32-bit number.
constexpr int64_t kMaxAnnounced = INT32_MAX;
// The temporary name a command file is rewritten under, in its own
// directory: the scan never delivers it, and a leftover of a rewrite cut
// short is removed by the next delivery that holds the lock.
constexpr char kRewriteTemp[] = ".moxfserv-rewrite.tmp";

// The line end a command file uses (that of its first line; CR LF when it has none).
std::string LineEndOf(const std::string& AText) {
  const size_t lf = AText.find('\n');
  return lf != std::string::npos && (lf == 0 || AText[lf - 1] != '\r') ? "\n" : "\r\n";
}

// Whether the open file AFd is still as it was when opened (AId, AChangeNs):
// a writer that rewrote, cut or added to it meanwhile may have mixed two
// versions into what was read.
bool StillAsOpened(TFileSystem& AFs, int AFd, const TFileId& AId, int64_t AChangeNs) {
  TDirEntry now;
  return AFs.StatFd(AFd, now) && now.Id() == AId && now.ChangeNs == AChangeNs;
}

// The first comma-separated field of a command line; false when the line has none.
bool FirstField(const std::string& ALine, std::string& AField) {
  size_t i = 0;
  auto blank = [](char c) { return c >= 1 && c <= 32; };
  while (i < ALine.size() && blank(ALine[i])) ++i;
  if (i >= ALine.size()) return false;
  AField.clear();
  if (ALine[i] == '"') {
    for (++i; i < ALine.size(); ++i) {
      if (ALine[i] == '"') {
        if (i + 1 < ALine.size() && ALine[i + 1] == '"') {
          AField += '"';
          ++i;
        } else {
          break;
        }
      } else {
        AField += ALine[i];
      }
    }
    return true;
  }
  while (i < ALine.size() && ALine[i] != ',' && !blank(ALine[i])) AField += ALine[i++];
  return true;
}

std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < AText.size()) {
    size_t end = AText.find('\n', start);
    if (end == std::string::npos) end = AText.size();
    std::string line = AText.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Failures of an open that pass with time: the file waits for the next request.
bool PassingFailure(int AErr) {
  return AErr == EMFILE || AErr == ENFILE || AErr == ENOMEM || AErr == EAGAIN ||
         AErr == EWOULDBLOCK || AErr == EINTR;
}

// Whether another process may still be writing the open file AFd: told by a
// read lease where one can be had (AHold: kept until AFd closes), else by
// the settle rule: modified within kOutboxSettleNs of now, or no longer the
// size the scan found (AScanSize, -1 for none). On shared storage a lease
// sees only this machine's writers: one that says "writers" still counts,
// one that says "none" does not spare the file the settle rule.
bool BeingWritten(TFileSystem& AFs, int AFd, const TDirEntry& AOpened, int64_t AScanSize,
                  bool AShared, bool AHold = false) {
  switch (AFs.Writers(AFd, AHold)) {
    case TWriters::None:
      if (!AShared) return false;
      break;
    case TWriters::Present:
      return true;
    case TWriters::Unknown:
      break;
  }
  const int64_t age = AFs.FileClockNs() - AOpened.ModifiedNs;
  return (age < kOutboxSettleNs && age > -kOutboxSettleNs) ||
         (AScanSize >= 0 && AScanSize != AOpened.Size);
}

enum class TSameness { Same, Gone, Changed, Written };

// Whether APath is still the file AId with the change time AChangeNs, as it
// was when it was read, and not being written (see BeingWritten). The size
// and the modification time alone miss a rewrite that kept both (a coarse
// clock, or a writer that set the time back); the change time does not.
// When it is the same, AFile holds it open, and where leases exist no
// writer gets in until AFile closes: the caller deletes it first. APath
// was a regular file when it was read: it is opened without a look first,
// and the fresh descriptor's own fstat decides.
TSameness StillSame(TFileSystem& AFs, const std::string& APath, const TFileId& AId,
                    int64_t AChangeNs, bool AShared, TFileHandle& AFile) {
  TDirEntry now;
  const int fd = AFs.OpenRegular(APath, now, true);
  if (fd < 0) return fd == -1 && errno == ENOENT ? TSameness::Gone : TSameness::Changed;
  TFileHandle file(AFs, fd);
  if (now.Id() != AId || now.ChangeNs != AChangeNs) return TSameness::Changed;
  if (BeingWritten(AFs, fd, now, -1, AShared, true)) return TSameness::Written;
  AFile = std::move(file);
  return TSameness::Same;
}

}  // namespace

std::string TSession::HandleOutboxRequest(const uint8_t*, int) {
  FLockTries = 0;
  if (BuildSendList()) return {};
  // With command files to tidy up, or a wait for the lock, the 'X' follows that.
  return DiskWorkPending() ? std::string() : std::string(1, kTransferEnd);
}

std::string TSession::RetryOutbox() {
  TFileHandle lock = TakeOutboxLock(*FEnv.Fs, FEnv.LockDir, Client.UserName);
  if (!lock.IsOpen() && errno == EAGAIN && FLockTries < FEnv.OutboxRetries) {
    ++FLockTries;
    if (FEnv.Holders)
      FEnv.Holders->EndOlder(Client.UserName, Client.LoginNo, FEnv.Tick(), FEnv.TakeoverQuietMs);
    AwaitDelay(FEnv.OutboxRetryMs, [this] { return RetryOutbox(); });
    return {};
  }
  // The lock is free now (or cannot be had): the outbox is scanned afresh,
  // as the delivery that held it may have sent and deleted files meanwhile.
  FLockTries = FEnv.OutboxRetries;
  if (BuildSendList(std::move(lock))) return {};
  return DiskWorkPending() ? std::string() : std::string(1, kTransferEnd);
}

std::string TSession::HandleDataAck(const uint8_t* APayload, int ALen) {
  TDelivery* d = Client.Delivery();
  if (!d) return {};  // nothing to acknowledge outside a delivery
  if (ALen > 0) {
    d->AckRing[static_cast<size_t>(d->AckIn)] = APayload[0];
    d->AckIn = (d->AckIn + 1) % kAckSlots;
    // A full ring is taken in at once: only its last acknowledgement counts.
    if ((d->AckIn + 1) % kAckSlots == d->AckOut) TakeAcks(*d);
  }
  // With another acknowledgement right behind, the blocks wait for it, so
  // that a run of acknowledgements lets one burst go. One without a
  // sequence byte moves nothing, but ends a run.
  if (FDeferBlocks) return {};
  SendBlocks(*d);
  return {};
}

std::string TSession::HandleFileConfirm(const uint8_t* APayload, int ALen) {
  if (ALen <= 1) return {};
  TDelivery* d = Client.Delivery();
  if (!d) return {};  // no delivery under way: nothing to confirm
  std::string payload(reinterpret_cast<const char*>(APayload), static_cast<size_t>(ALen));
  int32_t size = GetInt32(payload, 0);
  if (FEnv.Log->DebugEnabled())
    FEnv.Log->DebugAdd(FPeer + Format("File %s Confirmed - %d s/b %lld",
                                      LogSafe(d->FileName).c_str(), size,
                                      static_cast<long long>(d->ByteCount)));
  // Only a file that was read to its end, exactly as long as it was when
  // opened, counts as delivered; any other waits for the next request.
  if (d->FileIndex >= 0 && d->FileIndex < static_cast<int32_t>(d->FileList.size())) {
    const auto i = static_cast<size_t>(d->FileIndex);
    const bool whole =
        d->FileComplete && !d->File.IsOpen() && d->ByteCount == d->FileIds[i].Size;
    d->FileFates[i] = whole ? TSendFate::Delivered : TSendFate::Waits;
    d->FileSeconds[i] = SecondsSince(d->FileStarted);
    if (!whole) DeliveryAborted(d->FileList[i], d->ByteCount, d->FileSeconds[i], "not read whole");
  }
  if (SendNextFile(*d)) return {};
  // The last file: what was delivered goes on the disk pool, then 'X'.
  auto done = std::make_shared<TDelivery>(std::move(*d));
  Ended();
  Await([this, done] { DeleteSentFiles(*done); }, [] { return std::string(1, kTransferEnd); });
  return {};
}

bool TSession::BuildSendList(TFileHandle ALock) {
  // An upload or a delivery of this connection still under way ends here.
  EndTransfer("ended by a new request");
  TDelivery& d = Client.Transfer.emplace<TDelivery>();
  TFileSystem& fs = *FEnv.Fs;
  if (!Client.UploadOnly) {
    const std::string home = HomeDir();
    int waiting = 0;
    // Queues a path; AFrom is the command file (-1: the home directory) and
    // ALine the command line. What does not fit waits: a home file stays in
    // place, a command line stays in its command file.
    auto queue = [&](const std::string& APath, int64_t ASize, int AFrom, const std::string& ALine) {
      if (d.FileList.size() >= static_cast<size_t>(kMaxSendFiles)) {
        ++waiting;
        if (AFrom >= 0) d.CommandFiles[static_cast<size_t>(AFrom)].Waiting.push_back(ALine);
        return;
      }
      d.FileSizes[d.FileList.size()] = static_cast<int32_t>(ASize);
      d.FileList.push_back(APath);
      d.FileFates.push_back(TSendFate::Pending);
      d.FileIds.emplace_back();
      d.FileChangeNs.push_back(0);
      d.FileSeconds.push_back(0);
      d.FileCommand.push_back(AFrom);
      d.FileLines.push_back(ALine);
    };
    auto skipped = [&](const std::string& APath, const char* AWhy) {
      FEnv.Log->DebugAdd(FPeer + Format("'%s' %s", LogSafe(APath).c_str(), AWhy));
    };
    // Its announcement could not carry the size.
    auto tooLarge = [&](const std::string& APath, int64_t ASize) {
      if (ASize <= kMaxAnnounced) return false;
      FEnv.Log->DebugAdd(FPeer + Format("'%s' has %lld bytes, 2 GiB or more - skipped",
                                        LogSafe(APath).c_str(), static_cast<long long>(ASize)));
      return true;
    };
    std::vector<TDirEntry> entries;
    fs.ListDir(home, entries);
    // Name order, so that a queue is delivered in a predictable order.
    std::sort(entries.begin(), entries.end(),
              [](const TDirEntry& A, const TDirEntry& B) { return A.Name < B.Name; });
    for (const auto& e : entries) {
      if (e.Name == kRewriteTemp) {
        d.RewriteLeftover = true;  // the server's own, never delivered
        continue;
      }
      if (e.IsDir) continue;
      const std::string path = home + e.Name;
      if (!e.IsRegular) {
        skipped(path, "is not a regular file - skipped");
        continue;
      }
      if (strcasecmp(e.Name.c_str(), kCommandFile) != 0) {
        // A size the listing did not tell (-1) is taken when the file opens.
        if (tooLarge(path, e.Size)) continue;
        queue(path, e.Size, -1, "");
        continue;
      }
      // The command file: read whole, as it is now, unless it is too large
      // or still being written; either way it then stays as it is.
      TDirEntry opened;
      const int fd = fs.OpenRegular(path, opened);
      if (fd == TFileSystem::kNotRegular) {
        skipped(path, "is not a regular file - skipped");
        continue;
      }
      if (fd < 0) continue;
      TFileHandle file(fs, fd);
      std::string text;
      if (opened.Size > static_cast<int64_t>(kMaxCommandFile)) {
        skipped(path, Format("is larger than %zu bytes - not read", kMaxCommandFile).c_str());
        continue;
      }
      if (BeingWritten(fs, fd, opened, -1, FEnv.Live.Get()->SharedStorage)) {
        skipped(path, "is being written - left for the next request");
        continue;
      }
      if (!fs.ReadWholeFd(fd, kMaxCommandFile, text)) {
        if (errno == EFBIG)
          skipped(path, Format("is larger than %zu bytes - not read", kMaxCommandFile).c_str());
        continue;
      }
      file.Close();
      int from = static_cast<int>(d.CommandFiles.size());
      d.CommandFiles.push_back({path, opened.Id(), opened.ChangeNs, {}, LineEndOf(text), {}});
      // A line that can never be delivered is dropped; the transfer log tells.
      auto& dropped = d.CommandFiles.back().Dropped;
      for (const auto& line : SplitLines(text)) {
        std::string named;
        if (!FirstField(line, named)) continue;
        TDirEntry found;
        if (named.find('\0') == std::string::npos && fs.Stat(named, found)) {
          FEnv.Log->DebugAdd(FPeer + Format("Found '%s'", LogSafe(named).c_str()));
          if (!found.IsRegular) {
            skipped(named, "is not a regular file - skipped");
            dropped.emplace_back(named, "not a regular file");
            continue;
          }
          if (tooLarge(named, found.Size)) {
            dropped.emplace_back(named, "too big");
            continue;
          }
          queue(named, found.Size, from, line);
        } else {
          FEnv.Log->DebugAdd(FPeer + Format("NOT Found '%s'", LogSafe(named).c_str()));
          dropped.emplace_back(named, "not found");
        }
      }
    }
    if (waiting > 0)
      FEnv.Log->DebugAdd(FPeer + Format("%d more file(s) wait for the next request", waiting));
  }
  // One delivery per account at a time. Taken after the scan, and only when
  // there is something to send: what another delivery deleted meanwhile
  // fails to open and is skipped, and what it sent without a confirmation
  // goes again. While another connection delivers this outbox, this one
  // waits a few seconds for it (taking over from an older login of the
  // account whose client went quiet: its link most likely dropped), then
  // scans afresh; after that it gets an empty delivery and asks again later.
  if (!d.FileList.empty() && !FEnv.LockDir.empty()) {
    d.OutboxLock = ALock.IsOpen() ? std::move(ALock)
                                  : TakeOutboxLock(fs, FEnv.LockDir, Client.UserName);
    if (!d.OutboxLock.IsOpen()) {
      // Without the lock nothing goes, lest a file go out twice at once.
      const int err = errno;
      const std::string error = LastErrorText();
      Ended();
      if (err == EAGAIN) {
        FEnv.Log->DebugAdd(FPeer + "Outbox is being delivered on another connection");
        if (FLockTries < FEnv.OutboxRetries) {
          ++FLockTries;
          if (FEnv.Holders &&
              FEnv.Holders->EndOlder(Client.UserName, Client.LoginNo, FEnv.Tick(),
                                     FEnv.TakeoverQuietMs) > 0)
            FEnv.Log->DebugAdd(FPeer + "Older connection of the account closed - taking over");
          AwaitDelay(FEnv.OutboxRetryMs, [this] { return RetryOutbox(); });
        }
      } else {
        // Not for the message log: a debug line, and the transfer log's event.
        const std::string lockPath = OutboxLockPath(FEnv.LockDir, Client.UserName);
        FEnv.Log->DebugAdd(FPeer + Format("Cannot lock the outbox '%s' - %s",
                                          LogSafe(lockPath).c_str(), error.c_str()));
        if (FEnv.Transfers)
          FEnv.Transfers->Write(Peer, "delivery-refused",
                                " account=" + TransferText(Client.UserName) +
                                    " reason=\"cannot lock the outbox\" lock=" +
                                    TransferText(lockPath) + " error=" + TransferText(error));
      }
      return false;
    }
    // Listed, so that a newer login of the account can end this delivery.
    if (FEnv.Holders)
      d.Holder = FEnv.Holders->Add({Client.UserName, Client.LoginNo, &Client.LastActiveTick,
                                    [this] {
                                      CloseReason = kClosedTakenOver;
                                      if (CloseConnection) CloseConnection();
                                    }});
  }
  d.FileIndex = -1;
  if (SendNextFile(d)) return true;
  // Nothing goes; command files that were read still lose the lines that
  // can never be delivered, on the disk pool, before the end.
  if (!d.CommandFiles.empty()) {
    auto done = std::make_shared<TDelivery>(std::move(d));
    Ended();
    Await([this, done] { DeleteSentFiles(*done); }, [] { return std::string(1, kTransferEnd); });
    return false;
  }
  Ended();
  return false;
}

bool TSession::SendNextFile(TDelivery& ADelivery) {
  for (;;) {
    ADelivery.FileIndex += 1;
    if (ADelivery.FileIndex >= static_cast<int32_t>(ADelivery.FileList.size())) {
      ADelivery.File.Close();
      ADelivery.Next = {};
      return false;
    }
    if (!StartSendFile(ADelivery)) continue;  // could not be opened: skipped, never announced
    SendBlocks(ADelivery);
    return true;
  }
}

bool TSession::StartSendFile(TDelivery& ADelivery) {
  ADelivery.File.Close();
  ADelivery.Ahead.clear();
  const auto index = static_cast<size_t>(ADelivery.FileIndex);
  // The file prepared while the client confirmed the one before, or else opened now.
  TPreparedFile file = std::move(ADelivery.Next);
  ADelivery.Next = {};
  if (file.Index != ADelivery.FileIndex && !PrepareFile(ADelivery, index, file, true)) return false;
  const std::string& path = ADelivery.FileList[index];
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
  ADelivery.FileIds[index] = file.Opened.Id();
  ADelivery.FileChangeNs[index] = file.Opened.ChangeNs;
  ADelivery.File = std::move(file.File);
  ADelivery.Ahead = std::move(file.Frames);
  ADelivery.FileStarted = std::chrono::steady_clock::now();
  // The announcement says what goes: the size at open, whatever the scan found.
  ADelivery.FileSizes[index] = static_cast<int32_t>(file.Opened.Size);
  int32_t size = ADelivery.FileSizes[index];
  std::string payload;
  PutInt32(payload, size);
  payload += ADelivery.FileName;
  SendMsg(kFileAnnounce, static_cast<int16_t>(payload.size()), payload.data());
  if (FEnv.Log->DebugEnabled())
    FEnv.Log->DebugAdd(
        FPeer + Format("Sending '%s' - %d bytes", LogSafe(ADelivery.FileName).c_str(), size));
  return true;
}

bool TSession::PrepareFile(TDelivery& ADelivery, size_t AIndex, TPreparedFile& AFile,
                           bool AReport) {
  TFileSystem& fs = *FEnv.Fs;
  const std::string& path = ADelivery.FileList[AIndex];
  // A file that is skipped is never announced; its fate says whether its
  // command line waits or goes. Ahead of its turn nothing is decided: the
  // file is tried again then.
  // A command line that names a file that can never go is dropped (AShort
  // says why, for the transfer log).
  auto skip = [&](TSendFate AFate, const std::string& AWhy, const char* AShort = nullptr) {
    if (!AReport) return false;
    ADelivery.FileFates[AIndex] = AFate;
    FEnv.Log->DebugAdd(FPeer + AWhy);
    const int from = AIndex < ADelivery.FileCommand.size() ? ADelivery.FileCommand[AIndex] : -1;
    if (AFate == TSendFate::Dropped && from >= 0 && AShort)
      ADelivery.CommandFiles[static_cast<size_t>(from)].Dropped.emplace_back(path, AShort);
    return false;
  };
  // The scan found a regular file under the path: opened without a look first.
  TDirEntry opened;
  const int fd = fs.OpenRegular(path, opened, true);
  if (fd == TFileSystem::kNotRegular)
    return skip(TSendFate::Dropped,
                Format("'%s' is not a regular file - skipped", LogSafe(path).c_str()),
                "not a regular file");
  if (fd < 0) {
    const int err = errno;
    return skip(
        PassingFailure(err) ? TSendFate::Waits : TSendFate::Dropped,
        Format("Cannot open '%s' - %s - skipped", LogSafe(path).c_str(), LastErrorText().c_str()),
        "cannot be opened");
  }
  TFileHandle file(fs, fd);
  if (opened.Size > kMaxAnnounced)
    return skip(TSendFate::Dropped,
                Format("'%s' has %lld bytes, 2 GiB or more - skipped", LogSafe(path).c_str(),
                       static_cast<long long>(opened.Size)),
                "too big");
  // A file that goes whole in the first burst keeps its lease until it is
  // closed after that read: no writer gets in while it is read.
  const bool firstBurst =
      opened.Size < static_cast<int64_t>(std::min(kWindowBlocks, kMaxBurst)) * Client.BlockSize;
  if (BeingWritten(fs, fd, opened, ADelivery.FileSizes[AIndex], FEnv.Live.Get()->SharedStorage,
                   firstBurst))
    return skip(TSendFate::Waits,
                Format("'%s' is being written - left for the next request", LogSafe(path).c_str()));
  AFile.Index = static_cast<int32_t>(AIndex);
  AFile.Opened = opened;
  AFile.Frames.clear();
  if (!AReport) {
    // Ahead of its turn the first burst is read too; a file that goes whole
    // in it is closed at once, and with that its lease is given back.
    if (ReadFrames(fd, 0, 0, opened.Size, AFile.Frames, kWindowBlocks) < 0) return false;
    // What goes whole now must be one version of the file: one that
    // changed under the read is opened again at its turn.
    if (firstBurst && !StillAsOpened(fs, fd, opened.Id(), opened.ChangeNs)) return false;
    if (firstBurst) file.Close();
  }
  AFile.File = std::move(file);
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

void TSession::SendBlocks(TDelivery& d) {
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
    const size_t base = FOut.size();
    if (take == d.Ahead.size() && FOut.empty()) {
      FOut.swap(d.Ahead);  // the common case: the whole burst, not copied
      d.Ahead.clear();
    } else {
      FOut.append(d.Ahead, 0, take);
      d.Ahead.erase(0, take);
    }
    count -= FramesSent(d, base);
    if (count == 0 || !d.File.IsOpen()) return;
  }
  const size_t base = FOut.size();
  if (ReadFrames(d.File.Fd(), d.Offset, d.BlockNo, d.FileIds[static_cast<size_t>(d.FileIndex)].Size,
                 FOut, count) < 0) {
    // A short block now would pass a truncated file off as whole: end the
    // connection instead; the file stays queued for the next delivery.
    FEnv.Log->DebugAdd(FPeer + Format("Cannot read '%s' - %s", LogSafe(d.FileName).c_str(),
                                      LastErrorText().c_str()));
    d.File.Close();
    const auto i = static_cast<size_t>(d.FileIndex);
    d.FileFates[i] = TSendFate::Waits;
    DeliveryAborted(d.FileList[i], d.ByteCount, SecondsSince(d.FileStarted), "cannot be read");
    CloseReason = kClosedError;
    FCloseRequested = true;
    return;
  }
  FramesSent(d, base);
}

void TSession::ReadAhead() {
  TDelivery* d = Client.Delivery();
  if (!d || DiskWorkPending()) return;
  if (d->File.IsOpen()) {
    // A failed read leaves nothing ahead: the blocks' own read then tells.
    if (d->Ahead.empty() &&
        ReadFrames(d->File.Fd(), d->Offset, d->BlockNo,
                   d->FileIds[static_cast<size_t>(d->FileIndex)].Size, d->Ahead, kWindowBlocks) < 0)
      d->Ahead.clear();
    return;
  }
  // The file went whole and its confirmation is on its way: the next one
  // is opened and its first burst read meanwhile.
  const int32_t next = d->FileIndex + 1;
  if (d->FileComplete && d->Next.Index != next && next < static_cast<int32_t>(d->FileList.size()) &&
      !PrepareFile(*d, static_cast<size_t>(next), d->Next, false))
    d->Next = {};
}

long long TSession::ReadFrames(int AFd, int64_t AOffset, int64_t ABlockNo, int64_t ASize,
                               std::string& AInto, int ACount) {
  // Every block is read with one call straight into its frame.
  const auto bs = static_cast<size_t>(Client.BlockSize);
  const size_t stride = bs + kFrameHeader + 1;
  const size_t base = AInto.size();
  AInto.resize(base + stride * static_cast<size_t>(ACount));
  TSlice slices[kMaxBurst];
  for (int i = 0; i < ACount; ++i)
    slices[i] = {AInto.data() + base + stride * static_cast<size_t>(i) + kFrameHeader + 1, bs};
  long long n = FEnv.Fs->ReadAt(AFd, AOffset, slices, ACount);
  if (n < 0) {
    AInto.resize(base);
    return -1;
  }
  // The file goes as long as it was when opened; what a writer added since
  // is not read (the file then counts as changed and stays).
  const int64_t remaining = ASize - AOffset;
  if (n > remaining) n = remaining > 0 ? remaining : 0;
  auto left = static_cast<size_t>(n);
  size_t end = base;
  for (int i = 0; i < ACount; ++i) {
    const size_t m = left < bs ? left : bs;
    left -= m;
    char* frame = AInto.data() + base + stride * static_cast<size_t>(i);
    const auto len = static_cast<int>(m + 1);
    frame[0] = kDataBlock;
    frame[1] = static_cast<char>(len & 0xFF);
    frame[2] = static_cast<char>((len >> 8) & 0xFF);
    frame[3] = static_cast<char>((ABlockNo + i) & 0xFF);
    end = base + stride * static_cast<size_t>(i) + kFrameHeader + static_cast<size_t>(len);
    if (m < bs) break;  // the short block ends the file
  }
  AInto.resize(end);
  return n;
}

int TSession::FramesSent(TDelivery& d, size_t AFrom) {
  const auto bs = static_cast<size_t>(Client.BlockSize);
  const bool debug = FEnv.Log->DebugEnabled();
  int frames = 0;
  for (size_t at = AFrom; at < FOut.size(); ++frames) {
    const size_t start = at;
    const int len = FrameLength(FOut.data() + at);
    at += kFrameHeader + static_cast<size_t>(len);
    const auto m = static_cast<size_t>(len - 1);
    const auto i = static_cast<size_t>(d.FileIndex);
    // The short block tells the client the file is whole: it goes only when
    // the file is as it was when opened (a file read whole ahead of its turn
    // was checked then) and ends where the announcement said.
    if (m < bs && (d.ByteCount + static_cast<int64_t>(m) != d.FileIds[i].Size ||
                   (d.File.IsOpen() && !StillAsOpened(*FEnv.Fs, d.File.Fd(), d.FileIds[i],
                                                      d.FileChangeNs[i])))) {
      // Changed while it was sent: what the client has may mix two versions.
      // The connection ends without the last block, so the client never
      // confirms it; the file and its command line stay for the next request.
      FOut.resize(start);
      FEnv.Log->DebugAdd(
          FPeer + Format("'%s' changed while it was sent - left for the next request",
                         LogSafe(d.FileList[i]).c_str()));
      d.File.Close();
      d.Ahead.clear();
      d.FileFates[i] = TSendFate::Waits;
      DeliveryAborted(d.FileList[i], d.ByteCount, SecondsSince(d.FileStarted),
                      "changed while it was sent");
      CloseReason = kClosedError;
      FCloseRequested = true;
      return frames;
    }
    // Full data blocks of 512 bytes would flood the log; they go unlogged.
    if (debug && len != 513)
      FEnv.Log->DebugAdd(FSentPeer + Format("Sent 'P' plus %d byte(s)", len));
    d.ByteCount += static_cast<int64_t>(m);
    d.Offset += static_cast<int64_t>(m);
    d.BlockNo += 1;
    if (m < bs) {
      // The short block has gone: the end of the file.
      d.File.Close();
      d.FileComplete = true;
      d.Ahead.clear();
      return frames + 1;
    }
  }
  return frames;
}

void TSession::Delivered(const std::string& APath, int64_t ABytes, double ASeconds,
                         bool ADeleted) {
  if (FEnv.Transfers)
    FEnv.Transfers->Delivered(Peer, Client.UserName, APath, ABytes, ASeconds, ADeleted);
  if (FEnv.Metrics) {
    FEnv.Metrics->DeliveriesDone += 1;
    FEnv.Metrics->DeliveryBytesDone += ABytes;
  }
}

void TSession::DeliveryAborted(const std::string& APath, int64_t ABytes, double ASeconds,
                               const char* AReason) {
  if (FEnv.Transfers)
    FEnv.Transfers->DeliveryAborted(Peer, Client.UserName, APath, ABytes, ASeconds, AReason);
  if (FEnv.Metrics) {
    FEnv.Metrics->DeliveriesAborted += 1;
    FEnv.Metrics->DeliveryBytesAborted += ABytes;
  }
}

void TSession::EndDelivery(TDelivery& ADelivery, const char* AReason) {
  for (size_t i = 0; i < ADelivery.FileList.size(); ++i) {
    if (ADelivery.FileFates[i] == TSendFate::Delivered)
      Delivered(ADelivery.FileList[i], ADelivery.FileIds[i].Size, ADelivery.FileSeconds[i], false);
    else if (static_cast<int32_t>(i) == ADelivery.FileIndex &&
             ADelivery.FileFates[i] == TSendFate::Pending)
      DeliveryAborted(ADelivery.FileList[i], ADelivery.ByteCount,
                      SecondsSince(ADelivery.FileStarted), AReason);
  }
}

void TSession::DeleteSentFiles(TDelivery& ADelivery) {
  TFileSystem& fs = *FEnv.Fs;
  const bool shared = FEnv.Live.Get()->SharedStorage;
  // The delivery's lines leave together.
  TTransferLog::TBatch batch(FEnv.Transfers);
  const std::string home = HomeDir();
  auto note = [&](const std::string& APath, const char* AWhy) {
    FEnv.Log->DebugAdd(FPeer + Format("'%s' %s", LogSafe(APath).c_str(), AWhy));
  };
  for (size_t i = 0; i < ADelivery.FileList.size(); ++i) {
    const std::string& path = ADelivery.FileList[i];
    const TSendFate fate = ADelivery.FileFates[i];
    if (fate == TSendFate::Dropped) continue;  // its command line goes
    if (fate != TSendFate::Delivered) {
      // Not delivered whole: a command line that named it waits for the next request.
      int from = i < ADelivery.FileCommand.size() ? ADelivery.FileCommand[i] : -1;
      if (from >= 0)
        ADelivery.CommandFiles[static_cast<size_t>(from)].Waiting.push_back(ADelivery.FileLines[i]);
      continue;
    }
    bool deleted = false;
    // Only the very file that was read, unchanged since, and nobody writing it.
    TFileHandle held;
    switch (DirOf(path) != home ? TSameness::Gone
                                : StillSame(fs, path, ADelivery.FileIds[i],
                                            ADelivery.FileChangeNs[i], shared, held)) {
      case TSameness::Same:
        deleted = fs.DeleteFile(path);
        break;
      case TSameness::Gone:  // deleted already (named twice), or by someone else
        break;
      case TSameness::Changed:
        note(path, "changed since it was sent - not deleted");
        break;
      case TSameness::Written:
        note(path, "is being written - not deleted");
        break;
    }
    Delivered(path, ADelivery.FileIds[i].Size, ADelivery.FileSeconds[i], deleted);
  }
  // A rewrite cut short left its temporary file: removed while the lock
  // keeps every other rewrite of this outbox out.
  if (ADelivery.RewriteLeftover && ADelivery.OutboxLock.IsOpen())
    fs.DeleteFile(home + kRewriteTemp);
  // Only command files that were read go; one that arrived since waits for the
  // next request, and one changed since it was read stays as it is. A command
  // file with lines still waiting keeps just those, with its own line ends.
  for (const auto& command : ADelivery.CommandFiles) {
    TFileHandle held;
    switch (StillSame(fs, command.Path, command.Id, command.ChangeNs, shared, held)) {
      case TSameness::Same:
        break;
      case TSameness::Gone:
        continue;
      case TSameness::Changed:
      case TSameness::Written:
        note(command.Path, "changed since it was read - left as it is");
        continue;
    }
    bool done;
    if (command.Waiting.empty()) {
      done = fs.DeleteFile(command.Path);
    } else {
      std::string rest;
      for (const auto& line : command.Waiting) rest += line + command.LineEnd;
      done = ReplaceFileDurably(fs, command.Path, rest, DirOf(command.Path) + kRewriteTemp);
      if (!done)
        FEnv.Log->DebugAdd(FPeer + Format("Cannot rewrite '%s' - %s",
                                          LogSafe(command.Path).c_str(), LastErrorText().c_str()));
    }
    // The lines that can never be delivered are gone now: the operator sees
    // them whatever DebugLog says.
    if (done && FEnv.Transfers)
      for (const auto& [path, why] : command.Dropped)
        FEnv.Transfers->Write(Peer, "command-line-dropped",
                              " account=" + TransferText(Client.UserName) +
                                  " path=" + TransferText(path) + " reason=" + TransferText(why));
  }
  ADelivery.CommandFiles.clear();
  // Done with the outbox: it is free before the client hears the end, even
  // while this job is still on its way out of the pool; no newer login can
  // end this delivery any more.
  ADelivery.Holder.Reset();
  ADelivery.OutboxLock.Close();
}

}  // namespace moxf
