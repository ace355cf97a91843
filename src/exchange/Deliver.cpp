// Delivering the outbox: the home directory's files and those named in its
// "command.upd", one at a time, in blocks under a window of eight beyond the
// last acknowledgement. Only files read whole and confirmed are deleted.
// Runs on the connection's own thread; the record needs no lock.
#include <strings.h>

#include <algorithm>

#include "protocol/Frames.h"
#include "service/fMain.h"

namespace moxf {

namespace {

constexpr char kCommandFile[] = "command.upd";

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

std::string TMoxalFServer::HandleOutboxRequest(TClientInfo& AClient, const uint8_t*, int) {
  return BuildSendList(AClient) ? std::string() : std::string(1, kTransferEnd);
}

std::string TMoxalFServer::HandleDataAck(TClientInfo& AClient, const uint8_t* APayload,
                                         int ALen) {
  if (ALen == 0) return {};
  AClient.AckRing[static_cast<size_t>(AClient.AckIn)] = APayload[0];
  AClient.AckIn = (AClient.AckIn + 1) % kAckSlots;
  SendBlocks(AClient);
  return {};
}

std::string TMoxalFServer::HandleFileConfirm(TClientInfo& AClient, const uint8_t* APayload,
                                             int ALen) {
  if (ALen <= 1) return {};
  if (!AClient.Sending) return {};  // no delivery under way: nothing to confirm
  std::string payload(reinterpret_cast<const char*>(APayload), static_cast<size_t>(ALen));
  int32_t size = GetInt32(payload, 0);
  FLog->DebugAdd(PeerPrefix(AClient.PeerIP) +
                 Format("File %s Confirmed - %d s/b %d", LogSafe(AClient.FileName).c_str(), size,
                        AClient.ByteCount));
  // Only a file that was read to its end counts as delivered.
  if (AClient.FileIndex >= 0 && AClient.FileIndex < kMaxSendFiles)
    AClient.FileDone[static_cast<size_t>(AClient.FileIndex)] =
        AClient.FileComplete && AClient.FileHandle < 0;
  if (SendNextFile(AClient)) return {};
  DeleteSentFiles(AClient);
  return std::string(1, kTransferEnd);
}

bool TMoxalFServer::BuildSendList(TClientInfo& AClient) {
  CloseTransferFile(AClient);  // a transfer of this connection still open ends here
  AClient.FileList.clear();
  AClient.FileDone.fill(false);
  AClient.CommandFiles.clear();
  AClient.FileCommand.clear();
  AClient.FileLines.clear();
  AClient.Sending = false;
  if (!AClient.UploadOnly) {
    const std::string home = HomeDir(AClient.UserName);
    const std::string peer = PeerPrefix(AClient.PeerIP);
    int waiting = 0;
    // Queues a path; AFrom is the command file (-1: the home directory) and
    // ALine the command line. What does not fit waits: a home file stays in
    // place, a command line stays in its command file.
    auto queue = [&](const std::string& APath, int64_t ASize, int AFrom, const std::string& ALine) {
      if (AClient.FileList.size() >= static_cast<size_t>(kMaxSendFiles)) {
        ++waiting;
        if (AFrom >= 0) AClient.CommandFiles[static_cast<size_t>(AFrom)].Waiting.push_back(ALine);
        return;
      }
      AClient.FileSizes[AClient.FileList.size()] = static_cast<int32_t>(ASize);
      AClient.FileList.push_back(APath);
      AClient.FileCommand.push_back(AFrom);
      AClient.FileLines.push_back(ALine);
    };
    std::vector<TDirEntry> entries;
    FFs->ListDir(home, entries);
    // Name order, so that a queue is delivered in a predictable order.
    std::sort(entries.begin(), entries.end(),
              [](const TDirEntry& A, const TDirEntry& B) { return A.Name < B.Name; });
    for (const auto& e : entries) {
      if (e.IsDir) continue;
      if (strcasecmp(e.Name.c_str(), kCommandFile) != 0) {
        queue(home + e.Name, e.Size, -1, "");
        continue;
      }
      std::string text;
      if (!FFs->ReadWholeFile(home + e.Name, text)) continue;
      int from = static_cast<int>(AClient.CommandFiles.size());
      AClient.CommandFiles.push_back({home + e.Name, {}});
      for (const auto& line : SplitLines(text)) {
        std::string path;
        if (!FirstField(line, path)) continue;
        TDirEntry found;
        if (path.find('\0') == std::string::npos && FFs->Stat(path, found)) {
          FLog->DebugAdd(peer + Format("Found '%s'", LogSafe(path).c_str()));
          queue(path, found.Size, from, line);
        } else {
          FLog->DebugAdd(peer + Format("NOT Found '%s'", LogSafe(path).c_str()));
        }
      }
    }
    if (waiting > 0)
      FLog->DebugAdd(peer + Format("%d more file(s) wait for the next request", waiting));
  }
  AClient.FileIndex = -1;
  AClient.Sending = SendNextFile(AClient);
  return AClient.Sending;
}

bool TMoxalFServer::SendNextFile(TClientInfo& AClient) {
  for (;;) {
    AClient.FileIndex += 1;
    if (AClient.FileIndex >= static_cast<int32_t>(AClient.FileList.size())) {
      CloseTransferFile(AClient);
      AClient.Sending = false;
      return false;
    }
    StartSendFile(AClient);
    if (AClient.FileHandle < 0) continue;  // could not be opened: skipped, never announced
    SendBlocks(AClient);
    return true;
  }
}

void TMoxalFServer::StartSendFile(TClientInfo& AClient) {
  CloseTransferFile(AClient);
  const auto index = static_cast<size_t>(AClient.FileIndex);
  const std::string& path = AClient.FileList[index];
  size_t slash = path.rfind('/');
  AClient.FileName = CutText(slash == std::string::npos ? path : path.substr(slash + 1),
                             kMaxFileText);
  AClient.FileHandle = FFs->OpenRead(path);
  AClient.BlockNo = 0;
  AClient.ByteCount = 0;
  AClient.AckOut = 0;
  AClient.AckIn = 0;
  AClient.LastAck = -1;
  AClient.FileComplete = false;
  const std::string peer = PeerPrefix(AClient.PeerIP);
  if (AClient.FileHandle < 0) {
    FLog->DebugAdd(peer + Format("Cannot open '%s' - %s - skipped", LogSafe(path).c_str(),
                                 LastErrorText().c_str()));
    return;
  }
  int32_t size = AClient.FileSizes[index];
  std::string payload;
  PutInt32(payload, size);
  payload += AClient.FileName;
  SendMsg(*AClient.Context, kFileAnnounce, static_cast<int16_t>(payload.size()), payload.data());
  FLog->DebugAdd(peer + Format("Sending '%s' - %d bytes", LogSafe(AClient.FileName).c_str(),
                               size));
}

int32_t TMoxalFServer::SeqDiff(int32_t A, int32_t B) {
  int32_t x = A & 0xFF;
  if (B > x) x += 256;
  return x - B;
}

void TMoxalFServer::SendBlocks(TClientInfo& AClient) {
  if (AClient.FileHandle < 0) return;
  const int blockSize = AClient.BlockSize;
  // One buffer: the sequence byte, then the block's data, sent as one frame.
  std::string frame(static_cast<size_t>(blockSize) + 1, '\0');
  long long n = blockSize;
  while (n == blockSize) {
    while (AClient.AckOut != AClient.AckIn) {
      AClient.LastAck = static_cast<int32_t>(AClient.AckRing[static_cast<size_t>(AClient.AckOut)]);
      AClient.AckOut = (AClient.AckOut + 1) % kAckSlots;
    }
    if (SeqDiff(AClient.BlockNo, AClient.LastAck) > kWindowBlocks) return;  // window full
    n = FFs->Read(AClient.FileHandle, frame.data() + 1, static_cast<size_t>(blockSize));
    if (n < 0) {
      // A short block now would pass a truncated file off as whole: end the
      // connection instead; the file stays queued for the next delivery.
      FLog->DebugAdd(PeerPrefix(AClient.PeerIP) + Format("Cannot read '%s' - %s",
                                                         LogSafe(AClient.FileName).c_str(),
                                                         LastErrorText().c_str()));
      CloseTransferFile(AClient);
      AClient.Context->Disconnect();
      return;
    }
    frame[0] = static_cast<char>(AClient.BlockNo & 0xFF);
    SendMsg(*AClient.Context, kDataBlock, static_cast<int16_t>(n + 1), frame.data());
    AClient.ByteCount += static_cast<int32_t>(n);
    AClient.BlockNo += 1;
  }
  // The short block has gone: the end of the file.
  CloseTransferFile(AClient);
  AClient.FileComplete = true;
}

void TMoxalFServer::DeleteSentFiles(TClientInfo& AClient) {
  const std::string home = HomeDir(AClient.UserName);
  for (size_t i = 0; i < AClient.FileList.size(); ++i) {
    const std::string& path = AClient.FileList[i];
    if (!AClient.FileDone[i]) {
      // Not delivered whole: a command line that named it waits for the next request.
      int from = i < AClient.FileCommand.size() ? AClient.FileCommand[i] : -1;
      if (from >= 0)
        AClient.CommandFiles[static_cast<size_t>(from)].Waiting.push_back(AClient.FileLines[i]);
      continue;
    }
    if (DirOf(path) == home) FFs->DeleteFile(path);
  }
  // Only command files that were read go; one that arrived since waits for the
  // next request. A command file with lines still waiting keeps just those.
  for (const auto& command : AClient.CommandFiles) {
    if (command.Waiting.empty()) {
      FFs->DeleteFile(command.Path);
      continue;
    }
    std::string rest;
    for (const auto& line : command.Waiting) rest += line + "\r\n";
    if (!ReplaceFileDurably(*FFs, command.Path, rest))
      FLog->DebugAdd(PeerPrefix(AClient.PeerIP) + Format("Cannot rewrite '%s' - %s",
                                                         LogSafe(command.Path).c_str(),
                                                         LastErrorText().c_str()));
  }
  AClient.CommandFiles.clear();
}

}  // namespace moxf
