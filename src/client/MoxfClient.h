// The client side of the file-exchange protocol: connect, log in, upload
// files, collect the outbox, ask for the account's time stamp. Uses only the
// frame codec and the platform layer, none of the server's classes.
// One TMoxfClient serves one connection; it is not safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/TcpClient.h"
#include "protocol/Frames.h"

namespace moxf {

// What went wrong. The command-line client maps each kind to its exit code.
enum class TClientError {
  None,
  Usage,          // the call itself was wrong (not logged in, bad letter, '@' in the account)
  ConnectFailed,  // no address of the host accepted the connection
  LoginRefused,   // the server answered the login with its prompt again
  ServerRefused,  // TransferEnd ('X') during an upload
  Broken,         // the connection closed or failed
  Timeout,        // the server stayed silent longer than the receive timeout
  Protocol,       // a frame that does not fit the conversation
  LocalFile,      // a local file could not be read, written, flushed or renamed
};

struct TClientStatus {
  TClientError Kind = TClientError::None;
  std::string Message;  // one line, without the program name
  bool Ok() const { return Kind == TClientError::None; }
};

enum class TLoginOutcome { Ready, TimeStamp, Refused, Failed };

struct TLoginResult {
  TLoginOutcome Outcome = TLoginOutcome::Failed;
  std::string Stamp;     // the 14 digits "yyyymmddhhnnss" for TimeStamp
  TClientStatus Status;  // LoginRefused for Refused; the failure for Failed
};

struct TUploadResult {
  TClientStatus Status;
  int64_t Confirmed = 0;   // the byte count of UploadDone
  std::string ServerName;  // the name as the server keeps it (the UploadGo text)
};

struct TFetchedFile {
  std::string Announced;  // the name as the server announced it
  std::string Name;       // the name it was stored under in the target dir
  std::string Path;       // target dir + Name
  int64_t Bytes = 0;
  int32_t AnnouncedSize = 0;
};

struct TFetchResult {
  TClientStatus Status;
  std::vector<TFetchedFile> Files;  // every file stored and confirmed, also when Status fails later
};

// Progress of one file: its name, the bytes done and the expected total
// (the announced or local size, which a changing file may pass).
using TProgressFn = std::function<void(const std::string& AName, int64_t ADone, int64_t ATotal)>;
using TFileDoneFn = std::function<void(const TFetchedFile& AFile)>;

// Where the frames of a delivery come from and go to: a client's
// connection, or the stand-in of a test, a fuzz target or a benchmark.
class TDeliveryLink {
 public:
  virtual ~TDeliveryLink() = default;
  virtual TClientStatus Send(char ACmd, const std::string& APayload) = 0;
  virtual TClientStatus Receive(TFrame& AFrame) = 0;
};

// What the taker of a delivery does with it. Any step may end the delivery
// with a status that is not Ok; nothing more is sent then. A test's client
// that is slow, stops part way or keeps back acknowledgements does it here.
class TDeliveryTaker {
 public:
  virtual ~TDeliveryTaker() = default;
  // A file was announced: AFile has Announced, AnnouncedSize and, in Name,
  // the announced name made safe for a local directory.
  virtual TClientStatus Begin(TFetchedFile& AFile);
  // Block ABlockNo of the file, its data bytes (AFile.Bytes counts them
  // already). AAck, true on entry, says whether a DataAck goes out for it.
  virtual TClientStatus Block(TFetchedFile& AFile, uint32_t ABlockNo, const char* AData,
                              size_t ALen, bool& AAck) = 0;
  // The short block ended the file. AConfirm, true on entry, says whether
  // FileConfirm goes out (false ends the delivery there, without an error).
  virtual TClientStatus End(TFetchedFile& AFile, bool& AConfirm);
  // FileConfirm went out for AFile.
  virtual void Confirmed(const TFetchedFile& AFile);
  // TransferEnd ended the delivery.
  virtual TClientStatus Finished(const TFrame& AEnd);
};

// One file after its announcement: its blocks, whose sequence bytes count
// 0, 1, 2, ... modulo 256, each acknowledged as the taker says, until a
// block shorter than ABlockSize. Fills AFile (Announced, AnnouncedSize, Bytes).
TClientStatus ReceiveFile(TDeliveryLink& ALink, int ABlockSize, const TFrame& AAnnounce,
                          TDeliveryTaker& ATaker, TFetchedFile& AFile);
// A whole delivery: OutboxRequest, then every announced file and its
// confirmation, until TransferEnd. AFiles gets each file confirmed, also
// when the delivery fails later.
TClientStatus ReceiveDelivery(TDeliveryLink& ALink, int ABlockSize, TDeliveryTaker& ATaker,
                              std::vector<TFetchedFile>& AFiles);

constexpr int kDefaultPort = 2066;
constexpr int kDefaultTimeoutMs = 60000;

class TMoxfClient {
 public:
  explicit TMoxfClient(TFileSystem& AFs = DefaultFileSystem());
  ~TMoxfClient();
  TMoxfClient(const TMoxfClient&) = delete;
  TMoxfClient& operator=(const TMoxfClient&) = delete;

  // How long a receive waits for the server before giving up with Timeout.
  void SetTimeoutMs(int AMs) { FTimeoutMs = AMs; }
  int TimeoutMs() const { return FTimeoutMs; }

  // Connects and reads the LoginPrompt ('O').
  TClientStatus Connect(const std::string& AHost, int APort = kDefaultPort);
  void Close();
  bool Connected() const { return FSocket.IsOpen(); }

  // Logs in with a raw login letter, or with the letter that a block size and
  // the two switches select. A refused login leaves the connection open for a retry.
  TLoginResult Login(char ALetter, const std::string& AAccount, const std::string& APassword);
  TLoginResult Login(int ABlockSize, bool AUploadOnly, bool ATimeStamp, const std::string& AAccount,
                     const std::string& APassword);
  // Logs in with a time variant ('a', or 'e' when upload-only) and returns the
  // account's time stamp in AStamp. The block size becomes 1456.
  TClientStatus TimeStamp(const std::string& AAccount, const std::string& APassword,
                          std::string& AStamp, bool AUploadOnly = false);
  bool LoggedIn() const { return FLoggedIn; }
  int BlockSize() const { return FBlockSize; }
  bool UploadOnly() const { return FUploadOnly; }

  // Uploads one file under ASentName (the local file's last component when
  // empty). A local file that fails part way ends the connection rather than
  // letting a short block complete a truncated file at the server.
  TUploadResult Upload(const std::string& ALocalPath, const std::string& ASentName,
                       const TProgressFn& AProgress = nullptr);
  TUploadResult UploadBytes(const std::string& AData, const std::string& ASentName,
                            const TProgressFn& AProgress = nullptr);

  // Collects the outbox into ATargetDir. Each file is written under a
  // temporary name, flushed, renamed to a free name without replacing
  // anything, and the directory flushed, before FileConfirm goes out; so the
  // server deletes nothing this side does not hold. Any failure ends the
  // connection without a confirmation and leaves no partial file behind.
  TFetchResult Fetch(const std::string& ATargetDir, const TProgressFn& AProgress = nullptr,
                     const TFileDoneFn& AOnFile = nullptr);

  // Lower level, for tests and special conversations.
  TClientStatus SendFrame(char ACmd, const std::string& APayload);
  // Ok with AFrame; Timeout when nothing began to arrive within ATimeoutMs
  // (the connection stays usable); Broken or Protocol otherwise.
  TClientStatus ReceiveFrame(TFrame& AFrame, int ATimeoutMs);
  TClientStatus ReceiveFrame(TFrame& AFrame) { return ReceiveFrame(AFrame, FTimeoutMs); }

 private:
  class TPartFile;
  class TFetchTaker;
  // Reads up to ALen bytes, fewer only at the end; false with AError on failure.
  using TReadFn = std::function<bool(char* ABuf, size_t ALen, size_t& AGot, std::string& AError)>;
  TUploadResult UploadFrom(const TReadFn& ARead, int64_t ATotal, const std::string& ASentName,
                           const TProgressFn& AProgress);
  TClientStatus Fail(TClientError AKind, const std::string& AMessage);  // closes the connection
  TClientStatus Unexpected(const TFrame& AFrame, const std::string& AWaitingFor);

  TFileSystem& FFs;
  TTcpClient FSocket;
  int FTimeoutMs = kDefaultTimeoutMs;
  bool FLoggedIn = false;
  int FBlockSize = 512;
  bool FUploadOnly = false;
};

// The announced name reduced to a safe single name for the target dir: cut
// after the last '/', '\' or ':', control bytes replaced by '_', at most
// kMaxLocalName bytes (the extension kept), and "unnamed" for "", "." or "..".
constexpr size_t kMaxLocalName = 200;
std::string SanitizeName(const std::string& AAnnounced);
// The n-th alternative when a name is taken: "a.txt" -> "a_1.txt", "readme" ->
// "readme_1", ".profile" -> ".profile_1" (a leading dot starts no extension).
std::string NumberedName(const std::string& AName, int AN);
// "20240310033015" -> "2024-03-10 03:30:15"; "" when the text is not 14 digits.
std::string FormatStamp(const std::string& AStamp);
// One line of the progress bar, at most AWidth characters (a long name is
// shortened from the front): "name  12.0 KiB / 300.0 KiB  4%  1.5 MiB/s".
std::string ProgressLine(const std::string& AName, int64_t ADone, int64_t ATotal,
                         double ABytesPerSecond, int AWidth);
// 1536 -> "1.5 KiB"; below 1024 plain bytes "999 B".
std::string HumanBytes(double ABytes);

}  // namespace moxf
