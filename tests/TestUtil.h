// Shared test fixtures: a temporary directory, a file system that fails
// chosen calls, a scripted connection, and the real program started in a
// temporary program directory on a free loopback port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log/MessLog.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemWrapper.h"
#include "platform/LoopThread.h"
#include "platform/TcpServer.h"

namespace moxf::test {

// Milliseconds on the steady clock since AStart.
inline int64_t MsSince(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               AStart)
      .count();
}

// A local date and time for a test clock.
inline TDateTime At(int AYear, int AMonth, int ADay, int AHour = 0, int AMin = 0, int ASec = 0,
                    int AMSec = 0) {
  TDateParts p;
  p.Year = AYear, p.Month = AMonth, p.Day = ADay;
  p.Hour = AHour, p.Min = AMin, p.Sec = ASec, p.MSec = AMSec;
  return EncodeDateTime(p);
}

// "%15s: " as every per-connection line begins.
inline std::string P(const std::string& APeer) { return Format("%15s: ", APeer.c_str()); }

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  const std::string& Path() const { return FPath; }  // ends with "/"
  std::string operator/(const std::string& AName) const { return FPath + AName; }

 private:
  std::string FPath;
};

void WriteFile(const std::string& APath, const std::string& AContent);
std::string ReadFile(const std::string& APath);
bool PathExists(const std::string& APath);
void MakeDirs(const std::string& APath);
std::vector<std::string> ListNames(const std::string& ADir);  // sorted
std::string RandomBytes(size_t ALen, unsigned ASeed);
// Whether a process of the group AGroup runs (zombies left for init do not count).
bool GroupRunning(pid_t AGroup);

// Delegates to the real file system; the call of kind AOp numbered AAt
// (1 = the next one) and, with ASticky, every later one fails with AErrno.
// Any call made on a thread marked as an event loop (see
// platform/LoopThread.h) fails the test, named after the method.
class TFaultFileSystem : public TFileSystemWrapper {
 public:
  enum TOp { kCreate, kOpenRead, kOpenAppend, kWrite, kRead, kSync, kRename, kDelete,
             kMakeDir, kSyncDir, kList, kReadWhole, kOpCount };
  void FailAt(TOp AOp, int AAt, int AErrno = 5 /* EIO */, bool ASticky = false);
  void Reset();
  int Calls(TOp AOp);
  // After each injected failure errno holds AErrno (0: untouched), as when
  // another call failed in between: the failure's own error must still win.
  void LeaveErrno(int AErrno) { FLeaveErrno = AErrno; }

  TFd CreateNew(const std::string& APath, int AMode) override;
  TFd OpenRead(const std::string& APath) override;
  TFd OpenAppend(const std::string& APath) override;
  TFd OpenRegular(const std::string& APath, TDirEntry& AEntry,
                  bool ASeen = false) override;  // as kOpenRead
  TFd OpenRegularAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry,
                    bool ASeen = false) override;  // as kOpenRead
  TFsStatus WriteAll(int AFd, const void* AData, size_t ALen) override;
  TFsCount Read(int AFd, void* ABuf, size_t ALen) override;
  TFsCount ReadAt(int AFd, int64_t AOffset, const TSlice* ASlices, int ACount) override;
  TFsStatus SyncFile(int AFd) override;
  TFsStatus RenameNoReplace(const std::string& AFrom, const std::string& ATo) override;
  TFsStatus RenameReplace(const std::string& AFrom, const std::string& ATo) override;
  TFsStatus DeleteFile(const std::string& APath) override;
  TFsStatus DeleteAt(const TDirRef& ADir, const std::string& AName) override;  // as kDelete
  TFsStatus MakeDir(const std::string& APath) override;
  TFsStatus SyncDir(const std::string& ADir) override;
  TFsStatus ListDir(const std::string& ADir, std::vector<TDirEntry>& AEntries) override;
  TFsStatus ReadWholeFile(const std::string& APath, std::string& AContent) override;
  TFsStatus ReadWholeFd(int AFd, size_t AMax, std::string& AContent) override;  // as kReadWhole

 protected:
  // Every call the wrapper forwards or composes is checked for its thread,
  // but for closing and duplicating a descriptor and the clock, which the
  // loop still does.
  void Called(const char* AMethod) override;

 private:
  // Fails the test when called on an event loop's thread.
  static void OffLoop(const char* AName);
  int Fail(TOp AOp);  // counts the call; the error it must fail with, or 0
  std::mutex FMutex;
  int FCalls[kOpCount] = {};
  int FFailAt[kOpCount] = {};
  bool FSticky[kOpCount] = {};
  int FErrno[kOpCount] = {};
  int FLeaveErrno = 0;
};

// A connection driven by the test: what the server sends collects in Out
// (also named Written); disk work runs at once, on the calling thread.
class TFakeContext : public TConnContext {
 public:
  explicit TFakeContext(std::string APeer = "127.0.0.1") : FPeer(std::move(APeer)) {}
  bool Connected() override;
  void Disconnect() override;
  std::string PeerIP() override { return FPeer; }
  void RunBlocking(std::function<void()> AWork, std::function<void()> ADone) override;
  // A delay is noted in Delays; its ADone runs at once, or with HoldDelays
  // when the test calls EndDelays.
  void Delay(int AMs, std::function<void()> ADone) override;
  // Noted in Timers; runs only when the test calls RunTimers.
  void RunAfter(int AMs, std::function<void()> AFn) override;
  void EndDelays();
  void RunTimers();  // every timer noted so far, as if its time had come

  std::string& Written = Out;  // every byte sent and not yet taken, in order
  bool DisconnectCalled = false;
  bool IsConnected = true;
  int BlockingRuns = 0;
  bool HoldDelays = false;
  std::vector<int> Delays;  // the length of every delay asked for, in ms
  std::vector<int> Timers;  // the length of every timer asked for, in ms

 private:
  std::string FPeer;
  std::vector<std::function<void()>> FHeld;    // delays not yet ended
  std::vector<std::function<void()>> FTimers;  // timers not yet run
};

// Splits a byte stream written by the server into frames.
struct TOutFrame {
  char Cmd;
  std::string Payload;
};
std::vector<TOutFrame> SplitFrames(const std::string& ABytes);

// The real program in a temporary program directory on a free loopback port.
class TServerProcess {
 public:
  // AIni is the content of FServer.ini without the Port line, which is added.
  explicit TServerProcess(const std::string& AIni = "[Setup]\r\nPassword=secret\r\nDebugLog=1\r\n");
  ~TServerProcess();
  // Starts the program with AArgs and waits until the port accepts
  // connections; its standard error goes to Dir() + "server.err".
  bool Start(const std::vector<std::string>& AArgs = {});
  // A resource limit (soft and hard) that the program is started under.
  void LimitChild(int AResource, unsigned long ALimit) { FLimits.push_back({AResource, ALimit}); }
  // A service manager's socket that the program is started with (it gets
  // none otherwise).
  void NotifySocket(const std::string& APath) { FNotifySocket = APath; }
  pid_t Pid() const { return FPid; }
  std::string StdErr();
  int Stop(int ASignal = 15, int ATimeoutMs = 60000);  // exit status, or -1
  void Kill();
  bool Running();
  const std::string& Dir() const { return FDir.Path(); }
  int Port() const { return FPort; }
  std::string LogText();          // every message log file, concatenated
  std::string TransferLogText();  // every transfer log file, concatenated
  void AddAccount(const std::string& AName);  // creates the home directory
  std::string Home(const std::string& AName) const { return FDir.Path() + "MoxUsers/" + AName + "/"; }
  std::string RecvDir() const { return FDir.Path() + "Recv/"; }

 private:
  ScopedTempDir FDir;
  int FPort = 0;
  pid_t FPid = -1;
  std::vector<std::pair<int, unsigned long>> FLimits;
  std::string FNotifySocket;
};

int FreePort();
// Whether this machine can listen on its IPv6 loopback address.
bool HaveIPv6Loopback();

// The samples of a Prometheus text exposition ("name{labels}" -> value);
// false with the reason when the text breaks the format (a sample without
// its TYPE line first, a bad name, label or value, a doubled sample, no
// final line end).
bool ParsePrometheus(const std::string& AText, std::map<std::string, double>& ASamples,
                     std::string& AError);

// The texts of a log's lines, without header lines and timestamps; checks
// that every line has its timestamp and ends with CR LF.
std::vector<std::string> LogLineTexts(const std::string& ALogText);

}  // namespace moxf::test
