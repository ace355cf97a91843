// The per-connection client record and the registry of live records.
// A record is touched only by its connection's thread, except LastActive
// (atomic, read by the idle sweep) and Context (read under the registry lock
// by the sweeps). The registry owns the records; the context's user-data
// slot points at its own record without owning it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/TcpServer.h"

namespace moxf {

constexpr size_t kMaxPeerIP = 20;
constexpr size_t kMaxUserName = 31;
constexpr size_t kMaxFileText = 254;
constexpr int kMaxSendFiles = 32;
constexpr int kAckSlots = 8;

struct TClientInfo {
  std::shared_ptr<TConnContext> Context;
  std::string PeerIP;
  std::string UserName;  // not empty exactly when logged in
  std::atomic<TDateTime> LastActive{0};
  bool UploadOnly = false;
  std::string RxBuffer;  // bytes received, not yet cut into frames
  int32_t BlockSize = 0;
  std::vector<std::string> FileList;             // at most kMaxSendFiles
  std::array<int32_t, kMaxSendFiles> FileSizes{};  // entry i belongs to FileList[i]
  int32_t FileIndex = 0;
  std::string FileName;
  std::string FilePath;
  int FileHandle = -1;  // -1 whenever no transfer file is open
  int32_t BlockNo = 0;
  int32_t ByteCount = 0;
  std::array<uint32_t, kAckSlots> AckRing{};
  int32_t AckOut = 0;
  int32_t AckIn = 0;
  int32_t LastAck = 0;
  // Beyond the wire state: what makes failures sound.
  bool Sending = false;        // a delivery is under way (announced, not yet ended)
  bool FileComplete = false;   // the file being delivered was read to its end
  std::array<bool, kMaxSendFiles> FileDone{};  // entry i was read whole and confirmed
  // Each command file the scan read, with its lines that were not queued
  // (beyond the list's limit); FileCommand[i] names the command file of
  // FileList entry i (-1 for a file of the home directory) and FileLines[i]
  // the line that queued it, so an entry not delivered whole keeps its line.
  struct TCommandFile {
    std::string Path;
    std::vector<std::string> Waiting;
  };
  std::vector<TCommandFile> CommandFiles;
  std::vector<int> FileCommand;
  std::vector<std::string> FileLines;
  bool UploadFailed = false;   // the temporary file failed; the upload answers 'X'
};
using PClientInfo = TClientInfo*;

// A text cut to its first NUL and to AMax characters.
std::string CutText(const std::string& AText, size_t AMax);

// The registry: records in the order of connection, with its lock.
class TClientList {
 public:
  std::mutex Lock;
  std::vector<std::unique_ptr<TClientInfo>> Items;  // guarded by Lock
};

}  // namespace moxf
