// The outbox of one delivery; see Outbox.h. Only regular files that nobody
// is writing go, and a home file is deleted only when it was read whole,
// confirmed, and is still the same file, unchanged.
#include "exchange/Outbox.h"
#include "platform/QueueLine.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "log/MessLog.h"
#include "protocol/Frames.h"

namespace moxf {

namespace {

constexpr char kCommandFile[] = "command.upd";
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

// Whether another process may still be writing the file AEntry describes,
// whose writers a read lease told (AWriters), else by the settle rule:
// modified within kOutboxSettleNs of now, or no longer the size the scan
// found (AScanSize, -1 for none). On shared storage a lease sees only this
// machine's writers: one that says "writers" still counts, one that says
// "none" does not spare the file the settle rule.
// Tells which of the two held it back (THeldBack::None: neither).
THeldBack WhyWritten(TFileSystem& AFs, TWriters AWriters, const TDirEntry& AEntry,
                     int64_t AScanSize, bool AShared) {
  switch (AWriters) {
    case TWriters::None:
      if (!AShared) return THeldBack::None;
      break;
    case TWriters::Present:
      return THeldBack::Writer;
    case TWriters::Unknown:
      break;
  }
  const int64_t age = AFs.FileClockNs() - AEntry.ModifiedNs;
  return (age < kOutboxSettleNs && age > -kOutboxSettleNs) ||
                 (AScanSize >= 0 && AScanSize != AEntry.Size)
             ? THeldBack::Settling
             : THeldBack::None;
}
bool BeingWritten(TFileSystem& AFs, TWriters AWriters, const TDirEntry& AEntry, int64_t AScanSize,
                  bool AShared) {
  return WhyWritten(AFs, AWriters, AEntry, AScanSize, AShared) != THeldBack::None;
}

enum class TSameness { Same, Gone, Changed, Written };

// Whether the entry AName of ADir is still the file AId with the change
// time AChangeNs, as it was when it was read, and not being written. The
// size and the modification time alone miss a rewrite that kept both (a
// coarse clock, or a writer that set the time back); the change time does
// not. When it is the same, AFile holds it open, and where leases exist no
// writer gets in until AFile closes: the caller deletes it first. The entry
// was a regular file when it was read: it is opened without a look first,
// and the fresh descriptor's own fstat decides.
TSameness StillSame(TFileSystem& AFs, const TDirRef& ADir, const std::string& AName,
                    const TFileId& AId, int64_t AChangeNs, bool AShared, TFileHandle& AFile) {
  TDirEntry now;
  const TFd fd = AFs.OpenRegularAt(ADir, AName, now, true);
  if (fd < 0) return fd == -1 && fd.Error == ENOENT ? TSameness::Gone : TSameness::Changed;
  TFileHandle file(AFs, fd);
  if (now.Id() != AId || now.ChangeNs != AChangeNs) return TSameness::Changed;
  if (BeingWritten(AFs, AFs.Writers(fd, true), now, -1, AShared)) return TSameness::Written;
  AFile = std::move(file);
  return TSameness::Same;
}

// The same for a file held open since it was read (AFile): the name is
// looked at once (is it still that file, unchanged?), and the open file
// tells whether a writer has it open; its lease is kept as StillSame's.
TSameness StillHeld(TFileSystem& AFs, const TDirRef& ADir, const std::string& AName,
                    const TFileId& AId, int64_t AChangeNs, bool AShared, const TFileHandle& AFile) {
  TDirEntry now;
  if (const TFsStatus found = AFs.StatAt(ADir, AName, now); !found)
    return found.Error == ENOENT ? TSameness::Gone : TSameness::Changed;
  if (!now.IsRegular || now.Id() != AId || now.ChangeNs != AChangeNs) return TSameness::Changed;
  return BeingWritten(AFs, AFs.Writers(AFile.Fd(), true), now, -1, AShared) ? TSameness::Written
                                                                            : TSameness::Same;
}

}  // namespace

const char* HeldBackText(THeldBack AWhy) {
  switch (AWhy) {
    case THeldBack::Settling:
      return "settling";
    case THeldBack::Writer:
      return "writer";
    case THeldBack::NoDescriptor:
      return "no-descriptor";
    case THeldBack::None:
      break;
  }
  return "none";
}

TOutbox::TOutbox(TFileSystem& AFs, std::string AHome, bool AShared, TNote ANote)
    : FFs(&AFs), FShared(AShared), FNote(std::move(ANote)) {
  FHome.Path = std::move(AHome);
}

void TOutbox::Scan() {
  TFileSystem& fs = *FFs;
  const std::string& home = FHome.Path;
  // Where the directory cannot be held open, its paths serve.
  FHomeDir = TFileHandle(fs, fs.OpenDir(home));
  FHome.Fd = FHomeDir.Fd();
  int waiting = 0;
  // Queues a path; AName is its entry in the home directory (empty: it lies
  // elsewhere), AFrom the command file (-1: the home directory) and ALine
  // the command line. What does not fit waits: a home file stays in place,
  // a command line stays in its command file.
  auto queue = [&](const std::string& APath, const std::string& AName, int64_t ASize, int AFrom,
                   const std::string& ALine) {
    if (FFiles.size() >= static_cast<size_t>(kMaxSendFiles)) {
      ++waiting;
      if (AFrom >= 0) FCommands[static_cast<size_t>(AFrom)].Waiting.push_back(ALine);
      return;
    }
    TQueuedFile& f = FFiles.emplace_back();
    f.Path = APath;
    f.Name = AName;
    f.Size = ASize;
    f.Command = AFrom;
    f.Line = ALine;
  };
  auto skipped = [&](const std::string& APath, const char* AWhy) {
    FNote(Format("'%s' %s", LogSafe(APath).c_str(), AWhy));
  };
  // Its announcement could not carry the size.
  auto tooLarge = [&](const std::string& APath, int64_t ASize) {
    if (ASize <= kMaxAnnounced) return false;
    FNote(Format("'%s' has %lld bytes, 2 GiB or more - skipped", LogSafe(APath).c_str(),
                 static_cast<long long>(ASize)));
    return true;
  };
  std::vector<TDirEntry> entries;
  (void)fs.ListDir(home, entries);
  // Name order, so that a queue is delivered in a predictable order.
  std::sort(entries.begin(), entries.end(),
            [](const TDirEntry& A, const TDirEntry& B) { return A.Name < B.Name; });
  for (const auto& e : entries) {
    if (e.Name == kRewriteTemp) {
      FRewriteLeftover = true;  // the server's own, never delivered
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
      queue(path, e.Name, e.Size, -1, "");
      continue;
    }
    // The command file: read whole, as it is now, unless it is too large
    // or still being written; either way it then stays as it is.
    TDirEntry opened;
    const int fd = fs.OpenRegularAt(FHome, e.Name, opened);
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
    if (const THeldBack why = WhyWritten(fs, fs.Writers(fd), opened, -1, FShared);
        why != THeldBack::None) {
      skipped(path, "is being written - left for the next request");
      FHeldBack.push_back({e.Name, why});
      continue;
    }
    if (const TFsStatus read = fs.ReadWholeFd(fd, kMaxCommandFile, text); !read) {
      if (read.Error == EFBIG)
        skipped(path, Format("is larger than %zu bytes - not read", kMaxCommandFile).c_str());
      continue;
    }
    (void)file.Close();
    const int from = static_cast<int>(FCommands.size());
    FCommands.push_back({path, e.Name, opened.Id(), opened.ChangeNs, {}, LineEndOf(text), {}});
    // A line that can never be delivered is dropped; the transfer log tells.
    for (const auto& line : SplitLines(text)) {
      std::string named;
      if (!FirstField(line, named)) continue;
      TDirEntry found;
      auto& dropped = FCommands.back().Dropped;
      if (named.find('\0') == std::string::npos && fs.Stat(named, found)) {
        FNote(Format("Found '%s'", LogSafe(named).c_str()));
        if (!found.IsRegular) {
          skipped(named, "is not a regular file - skipped");
          dropped.emplace_back(named, "not a regular file");
          continue;
        }
        if (tooLarge(named, found.Size)) {
          dropped.emplace_back(named, "too big");
          continue;
        }
        // A named file that lies in the home directory is deleted once
        // delivered, as a home file is.
        queue(named, DirOf(named) == home ? named.substr(home.size()) : std::string(), found.Size,
              from, line);
      } else {
        FNote(Format("NOT Found '%s'", LogSafe(named).c_str()));
        dropped.emplace_back(named, "not found");
      }
    }
  }
  if (waiting > 0) FNote(Format("%d more file(s) wait for the next request", waiting));
}

TLockTake TOutbox::TakeLock(const std::string& ALockDir, const std::string& AAccount,
                            TFileHandle ALock, std::string& AError) {
  int err = 0;
  FLock = ALock.IsOpen() ? std::move(ALock) : TakeOutboxLock(*FFs, ALockDir, AAccount, &err);
  if (FLock.IsOpen()) return TLockTake::Taken;
  AError = ErrorText(err);
  return err == EAGAIN ? TLockTake::Busy : TLockTake::Failed;
}

bool TOutbox::Prepare(size_t AIndex, int32_t ABlockSize, bool AReport, TPreparedFile& AFile) {
  TFileSystem& fs = *FFs;
  TQueuedFile& queued = FFiles[AIndex];
  const std::string& path = queued.Path;
  // A file that is skipped is never announced; its fate says whether its
  // command line waits or goes. Ahead of its turn nothing is decided: the
  // file is tried again then.
  // A command line that names a file that can never go is dropped (AShort
  // says why, for the transfer log).
  auto skip = [&](TSendFate AFate, const std::string& AWhy, const char* AShort = nullptr,
                  THeldBack AHeld = THeldBack::None) {
    if (!AReport) return false;
    queued.Fate = AFate;
    FNote(AWhy);
    if (AHeld != THeldBack::None)
      FHeldBack.push_back({queued.Name.empty() ? path : queued.Name, AHeld});
    if (AFate == TSendFate::Dropped && queued.Command >= 0 && AShort)
      FCommands[static_cast<size_t>(queued.Command)].Dropped.emplace_back(path, AShort);
    return false;
  };
  // The scan found a regular file under the path: opened without a look first.
  TDirEntry opened;
  auto open = [&] {
    return queued.Name.empty() ? fs.OpenRegular(path, opened, true)
                               : fs.OpenRegularAt(FHome, queued.Name, opened, true);
  };
  TFd fd = open();
  // Out of descriptors: the files this delivery keeps open for their
  // deletion give theirs back (the deletion opens them again), and the
  // open is tried once more.
  if (fd == -1 && (fd.Error == EMFILE || fd.Error == ENFILE) && CloseHeld()) fd = open();
  if (fd == TFileSystem::kNotRegular)
    return skip(TSendFate::Dropped,
                Format("'%s' is not a regular file - skipped", LogSafe(path).c_str()),
                "not a regular file");
  if (fd < 0) {
    const int err = fd.Error;
    return skip(
        PassingFailure(err) ? TSendFate::Waits : TSendFate::Dropped,
        Format("Cannot open '%s' - %s - skipped", LogSafe(path).c_str(), fd.Text().c_str()),
        "cannot be opened",
        err == EMFILE || err == ENFILE ? THeldBack::NoDescriptor : THeldBack::None);
  }
  TFileHandle file(fs, fd);
  if (opened.Size > kMaxAnnounced)
    return skip(TSendFate::Dropped,
                Format("'%s' has %lld bytes, 2 GiB or more - skipped", LogSafe(path).c_str(),
                       static_cast<long long>(opened.Size)),
                "too big");
  // A file that goes whole in the first burst keeps its lease while it is
  // read: no writer gets in meanwhile.
  const bool firstBurst =
      opened.Size < static_cast<int64_t>(std::min(kWindowBlocks, kMaxBurst)) * ABlockSize;
  const TWriters writers = fs.Writers(fd, firstBurst);
  if (const THeldBack why = WhyWritten(fs, writers, opened, queued.Size, FShared);
      why != THeldBack::None)
    return skip(TSendFate::Waits,
                Format("'%s' is being written - left for the next request", LogSafe(path).c_str()),
                nullptr, why);
  AFile.Index = static_cast<int32_t>(AIndex);
  AFile.Opened = opened;
  AFile.ReadWhole = AFile.EndRead = AFile.Unchanged = false;
  AFile.Frames.clear();
  // The first burst is read in the same step: a small file costs one job.
  bool end = false;
  AFile.ReadError = {};
  if (const TFsStatus read =
          ReadFrames(fd, 0, 0, opened.Size, ABlockSize, AFile.Frames, kWindowBlocks, &end);
      !read) {
    if (!AReport) return false;
    // At its turn the delivery tells, once the file is announced.
    AFile.ReadError = read;
  } else if (end) {
    // What goes whole now must be one version of the file: one that changed
    // under the read is opened again at its turn, or, at it, ends the
    // connection before its last block.
    AFile.EndRead = true;
    AFile.Unchanged = StillAsOpened(fd, opened.Id(), opened.ChangeNs);
    if (!AFile.Unchanged && !AReport) return false;
    AFile.ReadWhole = AFile.Unchanged && firstBurst;
  }
  AFile.File = std::move(file);
  return true;
}

bool TOutbox::OpenNext(int32_t& AIndex, int32_t ABlockSize, TPreparedFile& AFile) {
  for (++AIndex; AIndex < static_cast<int32_t>(FFiles.size()); ++AIndex)
    if (Prepare(static_cast<size_t>(AIndex), ABlockSize, true, AFile)) return true;
  return false;
}

bool TOutbox::EndOfRead(size_t AIndex, int AFd) {
  const TQueuedFile& f = FFiles[AIndex];
  return StillAsOpened(AFd, f.Id, f.ChangeNs);
}

bool TOutbox::StillAsOpened(int AFd, const TFileId& AId, int64_t AChangeNs) {
  TDirEntry now;
  if (!FFs->StatFd(AFd, now) || now.Id() != AId || now.ChangeNs != AChangeNs) return false;
  FFs->EndLease(AFd);
  return true;
}

TFsStatus TOutbox::ReadFrames(int AFd, int64_t AOffset, int64_t ABlockNo, int64_t ASize,
                              int32_t ABlockSize, std::string& AInto, int ACount, bool* AEnd) {
  if (AEnd) *AEnd = false;
  if (ACount > kMaxReadBlocks) ACount = kMaxReadBlocks;
  // Every block is read with one call straight into its frame.
  const auto bs = static_cast<size_t>(ABlockSize);
  const size_t stride = bs + kFrameHeader + 1;
  const size_t base = AInto.size();
  // No more frames than the file has left, the short one that ends it
  // included: a small file does not pay for a whole burst's buffer.
  const int64_t unread = ASize > AOffset ? ASize - AOffset : 0;
  if (const int64_t need = unread / ABlockSize + 1; need < ACount) ACount = static_cast<int>(need);
  AInto.resize(base + stride * static_cast<size_t>(ACount));
  TSlice slices[kMaxReadBlocks];
  for (int i = 0; i < ACount; ++i)
    slices[i] = {AInto.data() + base + stride * static_cast<size_t>(i) + kFrameHeader + 1, bs};
  const TFsCount got = FFs->ReadAt(AFd, AOffset, slices, ACount);
  if (got < 0) {
    AInto.resize(base);
    return TFsStatus::Fail(got.Error);
  }
  long long n = got;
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
    if (m < bs) {  // the short block ends the file
      if (AEnd) *AEnd = true;
      break;
    }
  }
  AInto.resize(end);
  return {};
}

bool TOutbox::CloseHeld() {
  bool closed = false;
  for (auto& f : FFiles) {
    if (!f.File.IsOpen()) continue;
    (void)f.File.Close();
    closed = true;
  }
  return closed;
}

void TOutbox::ReadWhole(size_t AIndex, TFileHandle AFile) { FFiles[AIndex].File = std::move(AFile); }

void TOutbox::KeepLine(size_t AIndex) {
  const TQueuedFile& f = FFiles[AIndex];
  if (f.Command >= 0) FCommands[static_cast<size_t>(f.Command)].Waiting.push_back(f.Line);
}

TRemoval TOutbox::Remove(size_t AIndex) {
  TQueuedFile& f = FFiles[AIndex];
  if (f.Name.empty()) return TRemoval::Kept;
  // Only the very file that was read, unchanged since, and nobody writing it.
  TFileHandle reopened;
  const TSameness same =
      f.File.IsOpen()
          ? StillHeld(*FFs, FHome, f.Name, f.Id, f.ChangeNs, FShared, f.File)
          : StillSame(*FFs, FHome, f.Name, f.Id, f.ChangeNs, FShared, reopened);
  auto note = [&](const char* AWhy) { FNote(Format("'%s' %s", LogSafe(f.Path).c_str(), AWhy)); };
  TRemoval result = TRemoval::Kept;
  switch (same) {
    case TSameness::Same:
      result = FFs->DeleteAt(FHome, f.Name) ? TRemoval::Deleted : TRemoval::Failed;
      break;
    case TSameness::Gone:  // deleted already (named twice), or by someone else
      break;
    case TSameness::Changed:
      note("changed since it was sent - not deleted");
      result = TRemoval::Changed;
      break;
    case TSameness::Written:
      note("is being written - not deleted");
      result = TRemoval::Written;
      break;
  }
  // Closed after the deletion: where leases exist no writer got in before it.
  (void)f.File.Close();
  return result;
}

void TOutbox::TidyCommandFiles(const std::function<void(const TCommandFile&)>& ADone) {
  TFileSystem& fs = *FFs;
  // A rewrite cut short left its temporary file: removed while the lock
  // keeps every other rewrite of this outbox out.
  if (FRewriteLeftover && FLock.IsOpen()) (void)fs.DeleteAt(FHome, kRewriteTemp);
  // Only command files that were read go; one that arrived since waits for the
  // next request, and one changed since it was read stays as it is. A command
  // file with lines still waiting keeps just those, with its own line ends.
  for (const auto& command : FCommands) {
    TFileHandle held;
    switch (StillSame(fs, FHome, command.Name, command.Id, command.ChangeNs, FShared, held)) {
      case TSameness::Same:
        break;
      case TSameness::Gone:
        continue;
      case TSameness::Changed:
      case TSameness::Written:
        FNote(Format("'%s' changed since it was read - left as it is",
                     LogSafe(command.Path).c_str()));
        continue;
    }
    bool done;
    if (command.Waiting.empty()) {
      done = static_cast<bool>(fs.DeleteAt(FHome, command.Name));
    } else {
      std::string rest;
      for (const auto& line : command.Waiting) rest += line + command.LineEnd;
      const TFsStatus rewritten =
          ReplaceFileDurably(fs, command.Path, rest, DirOf(command.Path) + kRewriteTemp);
      done = static_cast<bool>(rewritten);
      if (!done)
        FNote(Format("Cannot rewrite '%s' - %s", LogSafe(command.Path).c_str(),
                     rewritten.Text().c_str()));
    }
    if (done) ADone(command);
  }
  FCommands.clear();
}

void TOutbox::Release() {
  // Done with the outbox: it is free before the client hears the end, even
  // while this job is still on its way out of the pool; no newer login can
  // end this delivery any more.
  FHolder.Reset();
  (void)FLock.Close();
  for (auto& f : FFiles) (void)f.File.Close();
  (void)FHomeDir.Close();
  FHome.Fd = -1;
}

}  // namespace moxf
