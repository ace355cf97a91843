// Delivering the outbox: the home directory's files and those named in its
// "command.upd", one at a time, in blocks under a window of eight beyond the
// last acknowledgement. Only files read whole and confirmed are deleted.
// Runs on the connection's own loop; deleting what was delivered runs on the
// disk pool while the session waits.
#include <strings.h>

#include <algorithm>
#include <memory>

#include "protocol/Frames.h"
#include "protocol/Session.h"

namespace moxf {

namespace {

constexpr char kCommandFile[] = "command.upd";
// At most this many blocks are read and sent in one go (the window allows 8).
constexpr int kMaxBurst = 16;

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

}  // namespace

std::string TSession::HandleOutboxRequest(const uint8_t*, int) {
  return BuildSendList() ? std::string() : std::string(1, kTransferEnd);
}

std::string TSession::HandleDataAck(const uint8_t* APayload, int ALen) {
  TDelivery* d = Client.Delivery();
  if (ALen == 0 || !d) return {};  // nothing to acknowledge outside a delivery
  d->AckRing[static_cast<size_t>(d->AckIn)] = APayload[0];
  d->AckIn = (d->AckIn + 1) % kAckSlots;
  // With another acknowledgement right behind, the blocks wait for it, as
  // long as the ring has room for it.
  if (FDeferBlocks && (d->AckIn + 1) % kAckSlots != d->AckOut) return {};
  SendBlocks(*d);
  return {};
}

std::string TSession::HandleFileConfirm(const uint8_t* APayload, int ALen) {
  if (ALen <= 1) return {};
  TDelivery* d = Client.Delivery();
  if (!d) return {};  // no delivery under way: nothing to confirm
  std::string payload(reinterpret_cast<const char*>(APayload), static_cast<size_t>(ALen));
  int32_t size = GetInt32(payload, 0);
  FEnv.Log->DebugAdd(FPeer + Format("File %s Confirmed - %d s/b %lld",
                                    LogSafe(d->FileName).c_str(), size,
                                    static_cast<long long>(d->ByteCount)));
  // Only a file that was read to its end counts as delivered.
  if (d->FileIndex >= 0 && d->FileIndex < kMaxSendFiles)
    d->FileDone[static_cast<size_t>(d->FileIndex)] = d->FileComplete && !d->File.IsOpen();
  if (SendNextFile(*d)) return {};
  // The last file: what was delivered goes on the disk pool, then 'X'.
  auto done = std::make_shared<TDelivery>(std::move(*d));
  Ended();
  Await([this, done] { DeleteSentFiles(*done); }, [] { return std::string(1, kTransferEnd); });
  return {};
}

bool TSession::BuildSendList() {
  // An upload or a delivery of this connection still under way ends here.
  DropEmptyUpload();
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
      d.FileCommand.push_back(AFrom);
      d.FileLines.push_back(ALine);
    };
    std::vector<TDirEntry> entries;
    fs.ListDir(home, entries);
    // Name order, so that a queue is delivered in a predictable order.
    std::sort(entries.begin(), entries.end(),
              [](const TDirEntry& A, const TDirEntry& B) { return A.Name < B.Name; });
    for (const auto& e : entries) {
      if (e.IsDir) continue;
      if (strcasecmp(e.Name.c_str(), kCommandFile) != 0) {
        int64_t size = e.Size;
        if (size < 0 && d.FileList.size() < static_cast<size_t>(kMaxSendFiles)) {
          TDirEntry found;
          if (!fs.Stat(home + e.Name, found)) continue;  // gone since the listing
          size = found.Size;
        }
        queue(home + e.Name, size, -1, "");
        continue;
      }
      std::string text;
      if (!fs.ReadWholeFile(home + e.Name, text)) continue;
      int from = static_cast<int>(d.CommandFiles.size());
      d.CommandFiles.push_back({home + e.Name, {}});
      for (const auto& line : SplitLines(text)) {
        std::string path;
        if (!FirstField(line, path)) continue;
        TDirEntry found;
        if (path.find('\0') == std::string::npos && fs.Stat(path, found)) {
          FEnv.Log->DebugAdd(FPeer + Format("Found '%s'", LogSafe(path).c_str()));
          queue(path, found.Size, from, line);
        } else {
          FEnv.Log->DebugAdd(FPeer + Format("NOT Found '%s'", LogSafe(path).c_str()));
        }
      }
    }
    if (waiting > 0)
      FEnv.Log->DebugAdd(FPeer + Format("%d more file(s) wait for the next request", waiting));
  }
  d.FileIndex = -1;
  if (SendNextFile(d)) return true;
  Ended();
  return false;
}

bool TSession::SendNextFile(TDelivery& ADelivery) {
  for (;;) {
    ADelivery.FileIndex += 1;
    if (ADelivery.FileIndex >= static_cast<int32_t>(ADelivery.FileList.size())) {
      ADelivery.File.Close();
      return false;
    }
    StartSendFile(ADelivery);
    if (!ADelivery.File.IsOpen()) continue;  // could not be opened: skipped, never announced
    SendBlocks(ADelivery);
    return true;
  }
}

void TSession::StartSendFile(TDelivery& ADelivery) {
  TFileSystem& fs = *FEnv.Fs;
  ADelivery.File.Close();
  const auto index = static_cast<size_t>(ADelivery.FileIndex);
  const std::string& path = ADelivery.FileList[index];
  size_t slash = path.rfind('/');
  ADelivery.FileName =
      CutText(slash == std::string::npos ? path : path.substr(slash + 1), kMaxFileText);
  ADelivery.File = TFileHandle(fs, fs.OpenRead(path));
  ADelivery.Offset = 0;
  ADelivery.BlockNo = 0;
  ADelivery.ByteCount = 0;
  ADelivery.AckOut = 0;
  ADelivery.AckIn = 0;
  ADelivery.LastAck = -1;
  ADelivery.FileComplete = false;
  if (!ADelivery.File.IsOpen()) {
    FEnv.Log->DebugAdd(FPeer + Format("Cannot open '%s' - %s - skipped", LogSafe(path).c_str(),
                                      LastErrorText().c_str()));
    return;
  }
  int32_t size = ADelivery.FileSizes[index];
  std::string payload;
  PutInt32(payload, size);
  payload += ADelivery.FileName;
  SendMsg(kFileAnnounce, static_cast<int16_t>(payload.size()), payload.data());
  FEnv.Log->DebugAdd(FPeer + Format("Sending '%s' - %d bytes", LogSafe(ADelivery.FileName).c_str(),
                                    size));
}

int32_t TSession::SeqDiff(int64_t A, int32_t B) {
  auto x = static_cast<int32_t>(A & 0xFF);
  if (B > x) x += 256;
  return x - B;
}

void TSession::SendBlocks(TDelivery& d) {
  if (!d.File.IsOpen()) return;
  // Only the last acknowledgement taken from the ring counts.
  while (d.AckOut != d.AckIn) {
    d.LastAck = static_cast<int32_t>(d.AckRing[static_cast<size_t>(d.AckOut)]);
    d.AckOut = (d.AckOut + 1) % kAckSlots;
  }
  int count = 0;
  while (count < kMaxBurst && SeqDiff(d.BlockNo + count, d.LastAck) <= kWindowBlocks) ++count;
  if (count == 0) return;  // window full
  // Every block the window lets go is read with one call straight into its
  // frame in the output, and the frames leave together.
  const auto bs = static_cast<size_t>(Client.BlockSize);
  const size_t stride = bs + kFrameHeader + 1;
  const size_t base = FOut.size();
  FOut.resize(base + stride * static_cast<size_t>(count));
  TSlice slices[kMaxBurst];
  for (int i = 0; i < count; ++i)
    slices[i] = {FOut.data() + base + stride * static_cast<size_t>(i) + kFrameHeader + 1, bs};
  long long n = FEnv.Fs->ReadAt(d.File.Fd(), d.Offset, slices, count);
  if (n < 0) {
    // A short block now would pass a truncated file off as whole: end the
    // connection instead; the file stays queued for the next delivery.
    FEnv.Log->DebugAdd(FPeer + Format("Cannot read '%s' - %s", LogSafe(d.FileName).c_str(),
                                      LastErrorText().c_str()));
    FOut.resize(base);
    d.File.Close();
    FCloseRequested = true;
    return;
  }
  const bool debug = FEnv.Log->DebugEnabled();
  auto left = static_cast<size_t>(n);
  size_t end = base;
  for (int i = 0; i < count; ++i) {
    size_t m = left < bs ? left : bs;
    left -= m;
    char* frame = FOut.data() + base + stride * static_cast<size_t>(i);
    const auto len = static_cast<int>(m + 1);
    frame[0] = kDataBlock;
    frame[1] = static_cast<char>(len & 0xFF);
    frame[2] = static_cast<char>((len >> 8) & 0xFF);
    frame[3] = static_cast<char>(d.BlockNo & 0xFF);
    end = base + stride * static_cast<size_t>(i) + kFrameHeader + static_cast<size_t>(len);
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
      break;
    }
  }
  FOut.resize(end);
}

void TSession::DeleteSentFiles(TDelivery& ADelivery) {
  TFileSystem& fs = *FEnv.Fs;
  const std::string home = HomeDir();
  for (size_t i = 0; i < ADelivery.FileList.size(); ++i) {
    const std::string& path = ADelivery.FileList[i];
    if (!ADelivery.FileDone[i]) {
      // Not delivered whole: a command line that named it waits for the next request.
      int from = i < ADelivery.FileCommand.size() ? ADelivery.FileCommand[i] : -1;
      if (from >= 0)
        ADelivery.CommandFiles[static_cast<size_t>(from)].Waiting.push_back(ADelivery.FileLines[i]);
      continue;
    }
    if (DirOf(path) == home) fs.DeleteFile(path);
  }
  // Only command files that were read go; one that arrived since waits for the
  // next request. A command file with lines still waiting keeps just those.
  for (const auto& command : ADelivery.CommandFiles) {
    if (command.Waiting.empty()) {
      fs.DeleteFile(command.Path);
      continue;
    }
    std::string rest;
    for (const auto& line : command.Waiting) rest += line + "\r\n";
    if (!ReplaceFileDurably(fs, command.Path, rest))
      FEnv.Log->DebugAdd(FPeer + Format("Cannot rewrite '%s' - %s", LogSafe(command.Path).c_str(),
                                        LastErrorText().c_str()));
  }
  ADelivery.CommandFiles.clear();
}

}  // namespace moxf
