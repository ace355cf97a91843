// One connection's session on an in-memory program directory, driven as the
// server drives a connection, for the fuzz targets. Every frame the session
// sends is checked as it leaves, as a careful client would: its layout, the
// data blocks of each announced file against the file's bytes, and that an
// acknowledged upload is stored and flushed. Teardown checks the log's lines
// and that no descriptor was left open. A failed check traps. With
// MOXF_FUZZ_TRACE set, the frames sent and the log are shown on stderr.
//
// The tree: /fuzz/app/ (program directory: "FServer.ini", "TimeZone.ini",
// log/), /fuzz/users/ (accounts john, ann and bob; john's files to deliver
// and his "command.upd"), /fuzz/recv/ (one stored upload), and
// /fuzz/outside/, which the server has no business reading.
// Single-threaded.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MemFileSystem.h"
#include "exchange/UploadStore.h"
#include "log/MessLog.h"
#include "protocol/Frames.h"
#include "protocol/Session.h"

namespace moxf::fuzz {

inline constexpr const char* kAppDir = "/fuzz/app/";
inline constexpr const char* kUsersDir = "/fuzz/users/";
inline constexpr const char* kRecvDir = "/fuzz/recv/";
inline constexpr const char* kHome = "/fuzz/users/john/";
inline constexpr const char* kPassword = "Tr0ub4dor&3";

// Frames that cannot be parsed or break the protocol stop the run.
[[noreturn]] void Fault(const std::string& AWhat);

class TSessionHarness {
 public:
  struct TOptions {
    bool Debug = true;  // the debug log, which most lines need
    int MaxLines = 1;   // the log writes out at this many lines (the server's 1)
    // "command.upd" may name anything, so its target lets the server look
    // outside (and finds nothing there) but change only john's home and the log.
    bool CommandTarget = false;
    std::string CommandText;  // john's "command.upd"
  };

  explicit TSessionHarness(const TOptions& AOptions);
  ~TSessionHarness();  // tears down and checks what must hold afterwards
  TSessionHarness(const TSessionHarness&) = delete;
  TSessionHarness& operator=(const TSessionHarness&) = delete;

  // Bytes that arrived, handled as the server handles them. Jobs the
  // session asks for run at once, or with ALeavePending on the next call.
  void Feed(const std::string& ABytes, bool ALeavePending = false);
  void RunDiskWork();
  bool Closed() const { return FSession->CloseRequested(); }
  TSession& Session() { return *FSession; }
  TMemFileSystem& Fs() { return *FFs; }

  // The frames sent since the last call, already checked.
  std::vector<TFrame> TakeFrames();
  // The file delivered last: its name, and whether the bytes received are
  // the whole of a file of that name (true when none is known to compare with).
  const std::string& DeliveredName() const { return FName; }
  bool DeliveredWhole() const;
  // Every log line so far, written out first.
  std::string LogText();

  // A file's content, made from its path so that files tell apart.
  static std::string Content(const std::string& APath, size_t ASize);

 private:
  // Cuts and checks what the session sent since the last look.
  void Look();
  void CheckFrame(const TFrame& AFrame);
  void CheckStored(int32_t ACount);
  void CheckLog();

  bool FTrace;  // MOXF_FUZZ_TRACE is set: frames and the log go to stderr, for reading a crash
  std::unique_ptr<TMemFileSystem> FFs;
  std::unique_ptr<TMessLog> FLog;
  std::unique_ptr<TUploadStore> FStore;
  TSessionEnv FEnv;
  std::string FOut;
  // Runs the session's jobs in place, when the harness lets them go.
  std::shared_ptr<TInlineRunner> FRunner = std::make_shared<TInlineRunner>();
  std::unique_ptr<TSession> FSession;
  std::vector<TFrame> FFrames;  // checked, not yet taken

  // The file being delivered, as the client sees it.
  bool FReceiving = false;
  std::string FName;
  std::vector<std::string> FCandidates;  // contents of the files it may be
  std::string FData;
  int64_t FBlocks = 0;
  // Stored uploads: there at the start, or matched to an UploadDone.
  std::set<std::string> FStored;
};

}  // namespace moxf::fuzz
