// The client side of the file-exchange protocol; see MoxfClient.h.
// Every local file call goes through TFileSystem, every byte on the wire
// through TTcpClient and the frame codec.
#include "client/MoxfClient.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

namespace moxf {

namespace {

// Whole seconds read as seconds and anything else as milliseconds: 60000 gives "60 s", 1500 gives
// "1500 ms".
std::string TimeText(int AMs) {
  if (AMs % 1000 == 0) return std::to_string(AMs / 1000) + " s";
  return std::to_string(AMs) + " ms";
}

// A path without a slash is its own last component; one that ends in a slash gives an empty
// string.
std::string LastComponent(const std::string& APath) {
  size_t cut = APath.rfind('/');
  return cut == std::string::npos ? APath : APath.substr(cut + 1);
}

// The result always ends in a slash, so callers can append a file name directly. An empty
// directory means the current one.
std::string WithSlash(const std::string& ADir) {
  if (ADir.empty()) return "./";
  return ADir.back() == '/' ? ADir : ADir + "/";
}

// A 64-bit count as the protocol's signed 32-bit field (the low 32 bits).
int32_t Low32(int64_t AValue) {
  // The casts through unsigned types keep the bit pattern: 3000000000 becomes -1294967296. Both
  // directions use this, to check the server's count after an upload and to confirm a fetched
  // file.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(AValue)));
}

// Control bytes of a server's text shown as '?', so no reply can steer the terminal.
std::string Printable(const std::string& AText) {
  std::string out = AText;
  // Bytes from 128 up stay as they are, so UTF-8 text remains readable.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return out;
}

std::string FrameText(const TFrame& AFrame) {
  return "'" + Printable(std::string(1, AFrame.Cmd)) + "' with " +
         std::to_string(AFrame.Payload.size()) + " byte(s)";
}

// Only builds the status. The delivery functions use it without a connection at hand; a client
// that must also hang up goes through TMoxfClient::Unexpected.
TClientStatus UnexpectedFrame(const TFrame& AFrame, const std::string& AWaitingFor) {
  if (AFrame.Cmd == kLoginPrompt && AFrame.Payload.empty())
    return {TClientError::Protocol, "the server asks for a login while waiting for " + AWaitingFor};
  return {TClientError::Protocol,
          "unexpected frame " + FrameText(AFrame) + " while waiting for " + AWaitingFor};
}

}  // namespace

// ---- the temporary file of one fetched file

// Created under a name of its own in the target dir; deleted again unless
// committed, so a failed fetch leaves nothing half-written behind.
class TMoxfClient::TPartFile {
 public:
  TPartFile(TFileSystem& AFs, const std::string& ADir) : FFs(AFs), FDir(ADir) {}
  // Runs on every way out of a fetch. FFd and FPath are set only by a successful Create, so
  // nothing is closed or deleted that this object did not make. Errors are dropped because a
  // destructor has no one to report them to.
  ~TPartFile() {
    if (FFd >= 0) (void)FFs.Close(FFd);
    if (!FPath.empty() && !FCommitted) (void)FFs.DeleteFile(FPath);
  }
  // A copy would close the same descriptor and delete the same file a second time.
  TPartFile(const TPartFile&) = delete;
  TPartFile& operator=(const TPartFile&) = delete;

  bool Create(std::string& AError) {
    // A fixed pattern, not the announced name: it stays short and clear of
    // the names being fetched, and CreateNew never takes over another's file.
    TFd made;
    // Only a name already taken (EEXIST) leads to the next number. Any other error would repeat
    // for each name, so it ends the search at once. FDir must end in a slash, since the name is
    // simply appended.
    for (int i = 0; i < 1000; ++i) {
      std::string path = FDir + ".moxfclient-" + std::to_string(i) + ".part";
      made = FFs.CreateNew(path);
      FFd = made;
      if (FFd >= 0) {
        // Set only after the file exists, because the destructor deletes whatever path stands
        // here.
        FPath = path;
        return true;
      }
      if (made.Error != EEXIST) break;
    }
    AError = "cannot create a file in " + FDir + ": " + made.Text();
    return false;
  }

  bool Write(const char* AData, size_t ALen, std::string& AError) {
    const TFsStatus written = FFs.WriteAll(FFd, AData, ALen);
    if (written) return true;
    AError = "cannot write " + FPath + ": " + written.Text();
    return false;
  }

  // Flush, close, rename to AName or its first free numbered form, flush the dir.
  bool Commit(const std::string& AName, std::string& AFinal, std::string& AError) {
    // The data is flushed before the rename, so the final name never stands for contents that are
    // not yet on disk.
    if (const TFsStatus synced = FFs.SyncFile(FFd); !synced) {
      AError = "cannot flush " + FPath + ": " + synced.Text();
      return false;
    }
    // The member is cleared before the close, so the destructor cannot close the descriptor again
    // even if this close fails; the number might by then belong to another file.
    int fd = FFd;
    FFd = -1;
    if (const TFsStatus closed = FFs.Close(fd); !closed) {
      AError = "cannot close " + FPath + ": " + closed.Text();
      return false;
    }
    // Rename and directory flush one by one: a taken name (EEXIST) must be
    // told apart from a failing flush.
    for (int n = 0; n < 10000; ++n) {
      // The wanted name comes first, then its numbered forms: "a.txt", "a_1.txt", "a_2.txt" and so
      // on up to "a_9999.txt".
      std::string name = n == 0 ? AName : NumberedName(AName, n);
      const TFsStatus renamed = FFs.RenameNoReplace(FPath, FDir + name);
      if (renamed) {
        FCommitted = true;  // the data is whole under its name; never delete it now
        AFinal = name;
        const TFsStatus synced = FFs.SyncDir(FDir);
        if (synced) return true;
        // The file stays under its final name although Commit fails. The caller then sends no
        // confirmation.
        AError = "cannot flush the directory " + FDir + ": " + synced.Text();
        return false;
      }
      if (renamed.Error != EEXIST) {
        AError = "cannot rename " + FPath + " to " + FDir + name + ": " + renamed.Text();
        return false;
      }
    }
    AError = "no free name for " + AName + " in " + FDir;
    return false;
  }

 private:
  TFileSystem& FFs;
  std::string FDir;
  std::string FPath;
  int FFd = -1;
  bool FCommitted = false;
};

// ---- connection and frames

TMoxfClient::TMoxfClient(TFileSystem& AFs) : FFs(AFs) {}

TMoxfClient::~TMoxfClient() { Close(); }

// Ends the login along with the socket, so uploads and fetches are refused until the next login.
// The block size and the upload-only switch keep their last values.
void TMoxfClient::Close() {
  FSocket.Close();
  FLoggedIn = false;
}

// The caller has built AMessage before the connection is closed, so an error text taken from errno
// still describes the call that failed.
TClientStatus TMoxfClient::Fail(TClientError AKind, const std::string& AMessage) {
  Close();
  return {AKind, AMessage};
}

// After a frame that does not fit, the two sides no longer agree on where the conversation stands,
// so the connection is given up.
TClientStatus TMoxfClient::Unexpected(const TFrame& AFrame, const std::string& AWaitingFor) {
  Close();
  return UnexpectedFrame(AFrame, AWaitingFor);
}

TClientStatus TMoxfClient::Connect(const std::string& AHost, int APort) {
  // Drops any earlier connection and its login, so one object can connect again.
  Close();
  std::string error;
  if (!FSocket.Connect(AHost, APort, error))
    return {TClientError::ConnectFailed,
            "cannot connect to " + AHost + " port " + std::to_string(APort) + ": " + error};
  TFrame frame;
  // The server speaks first: its prompt must be read here, or the first login would take it for a
  // refusal.
  TClientStatus st = ReceiveFrame(frame);
  if (!st.Ok()) return Fail(st.Kind, st.Message + " (waiting for the login prompt)");
  if (frame.Cmd != kLoginPrompt) return Unexpected(frame, "the login prompt");
  return {};
}

TClientStatus TMoxfClient::SendFrame(char ACmd, const std::string& APayload) {
  // The checks here and below send nothing and leave the socket as it was, so a payload that is
  // too long does not cost the connection.
  if (!FSocket.IsOpen()) return {TClientError::Broken, "not connected"};
  if (APayload.size() > static_cast<size_t>(kMaxPayload))
    return {TClientError::Usage, "a frame payload of " + std::to_string(APayload.size()) +
                                     " bytes is too long"};
  std::string bytes = EncodeFrame(ACmd, APayload);
  if (!FSocket.SendAll(bytes.data(), bytes.size()))
    return Fail(TClientError::Broken, "connection broken while sending: " + LastErrorText());
  return {};
}

TClientStatus TMoxfClient::ReceiveFrame(TFrame& AFrame, int ATimeoutMs) {
  if (!FSocket.IsOpen()) return {TClientError::Broken, "not connected"};
  // Nothing of a frame has been read yet, so the socket stays open and the caller may wait again.
  // Callers that cannot go on without the answer close it themselves.
  if (!FSocket.WaitReadable(ATimeoutMs))
    return {TClientError::Timeout, "no answer from the server within " + TimeText(ATimeoutMs)};
  // The frame has begun to arrive; the rest of it gets the same time.
  FSocket.SetReceiveTimeout(std::max(ATimeoutMs, 1));
  char head[kFrameHeader];
  // A failure after the wait leaves a frame partly read, and the start of the next one can no
  // longer be found. So each case here closes the connection, a timeout included.
  auto readFailure = [&](const char* AWhere) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return Fail(TClientError::Timeout, std::string("the server stalled in the middle of ") +
                                             AWhere + " for " + TimeText(ATimeoutMs));
    if (errno == 0) return Fail(TClientError::Broken, "connection closed by the server");
    return Fail(TClientError::Broken, "connection broken: " + LastErrorText());
  };
  // A close by the other side sets no errno. Clearing it first lets readFailure take zero as that
  // case instead of reporting an error left over from an earlier call.
  errno = 0;
  if (!FSocket.RecvExact(head, sizeof head)) return readFailure("a frame header");
  std::string header(head, sizeof head);
  // The dereference relies on PeekLength finding a length in a header that has arrived whole.
  int len = *PeekLength(header);
  if (len < 0)
    return Fail(TClientError::Protocol,
                "the server sent a frame with a negative length (" + std::to_string(len) + ")");
  AFrame.Cmd = head[0];
  // The string gets its full size first, so the payload is received straight into it.
  AFrame.Payload.assign(static_cast<size_t>(len), '\0');
  errno = 0;
  if (len > 0 && !FSocket.RecvExact(AFrame.Payload.data(), AFrame.Payload.size()))
    return readFailure("a frame");
  return {};
}

// ---- login

TLoginResult TMoxfClient::Login(char ALetter, const std::string& AAccount,
                                const std::string& APassword) {
  // The outcome starts as Failed, so a return that sets only Status reports a failure.
  TLoginResult result;
  auto variant = LoginVariantOf(ALetter);
  if (!variant) {
    result.Status = {TClientError::Usage,
                     "'" + Printable(std::string(1, ALetter)) + "' is no login letter"};
    return result;
  }
  if (AAccount.find('@') != std::string::npos) {
    // The server splits the login at the first '@'; such an account cannot exist.
    result.Status = {TClientError::Usage, "an account name cannot contain '@'"};
    return result;
  }
  result.Status = SendFrame(ALetter, AAccount + "@" + APassword);
  if (!result.Status.Ok()) return result;
  // The server applies the variant to every login frame, accepted or not.
  FBlockSize = variant->BlockSize;
  FUploadOnly = variant->UploadOnly;
  TFrame frame;
  result.Status = ReceiveFrame(frame);
  if (!result.Status.Ok()) {
    // A timeout leaves the socket open, but a late answer to this login would then be read as the
    // answer to the next request.
    Close();
    return result;
  }
  if (frame.Cmd == kReady && frame.Payload.empty()) {
    FLoggedIn = true;
    result.Outcome = TLoginOutcome::Ready;
  } else if (frame.Cmd == kTimeStamp && !FormatStamp(frame.Payload).empty()) {
    // The payload counts as a time stamp only if FormatStamp accepts it, that is, if it is exactly
    // 14 digits.
    FLoggedIn = true;
    result.Outcome = TLoginOutcome::TimeStamp;
    result.Stamp = frame.Payload;
  } else if (frame.Cmd == kLoginPrompt) {
    // The connection stays open and the server is back at its prompt, so the caller can send
    // another login at once.
    result.Outcome = TLoginOutcome::Refused;
    result.Status = {TClientError::LoginRefused,
                     "login refused: wrong password or no such account"};
  } else {
    result.Status = Unexpected(frame, "the answer to the login");
  }
  return result;
}

TLoginResult TMoxfClient::Login(int ABlockSize, bool AUploadOnly, bool ATimeStamp,
                                const std::string& AAccount, const std::string& APassword) {
  // LoginLetterFor gives 0 when no letter has this combination; that is reported as a usage error
  // before anything is sent.
  char letter = LoginLetterFor(ABlockSize, AUploadOnly, ATimeStamp);
  if (letter == 0) {
    TLoginResult result;
    result.Status = {TClientError::Usage,
                     "no login variant has block size " + std::to_string(ABlockSize) +
                         (ATimeStamp ? " with a time stamp" : "")};
    return result;
  }
  return Login(letter, AAccount, APassword);
}

TClientStatus TMoxfClient::TimeStamp(const std::string& AAccount, const std::string& APassword,
                                     std::string& AStamp, bool AUploadOnly) {
  TLoginResult r = Login(AUploadOnly ? 'e' : 'a', AAccount, APassword);
  if (!r.Status.Ok()) return r.Status;
  // The login itself may have succeeded with a plain Ready. That is no use to a caller who wants
  // the stamp, so it ends the connection as a protocol error.
  if (r.Outcome != TLoginOutcome::TimeStamp)
    return Fail(TClientError::Protocol, "the server answered the login without a time stamp");
  AStamp = r.Stamp;
  return {};
}

// ---- upload

TUploadResult TMoxfClient::Upload(const std::string& ALocalPath, const std::string& ASentName,
                                  const TProgressFn& AProgress) {
  TUploadResult result;
  TDirEntry entry;
  // The size found here goes into the upload request and the progress reports. It does not decide
  // where the file ends; the reads do.
  if (const TFsStatus found = FFs.Stat(ALocalPath, entry); !found) {
    result.Status = {TClientError::LocalFile, "cannot read " + ALocalPath + ": " + found.Text()};
    return result;
  }
  if (entry.IsDir) {
    result.Status = {TClientError::LocalFile, "cannot upload " + ALocalPath + ": a directory"};
    return result;
  }
  const TFd fd = FFs.OpenRead(ALocalPath);
  if (fd < 0) {
    result.Status = {TClientError::LocalFile, "cannot open " + ALocalPath + ": " + fd.Text()};
    return result;
  }
  auto read = [&](char* ABuf, size_t ALen, size_t& AGot, std::string& AError) {
    // UploadFrom takes a count below the block size as the end of the file, so this relies on Read
    // filling the buffer until then.
    const TFsCount n = FFs.Read(fd, ABuf, ALen);
    if (n < 0) {
      AError = "cannot read " + ALocalPath + ": " + n.Text();
      return false;
    }
    AGot = static_cast<size_t>(n);
    return true;
  };
  // UploadFrom reports failures in its result, so the descriptor is closed below whatever the
  // outcome.
  result = UploadFrom(read, entry.Size, ASentName.empty() ? LastComponent(ALocalPath) : ASentName,
                      AProgress);
  (void)FFs.Close(fd);
  return result;
}

TUploadResult TMoxfClient::UploadBytes(const std::string& AData, const std::string& ASentName,
                                       const TProgressFn& AProgress) {
  // The position lives outside the lambda and moves on with each call. Once the data is used up,
  // the reader gives 0 bytes, which UploadFrom needs for a closing empty block.
  size_t at = 0;
  auto read = [&](char* ABuf, size_t ALen, size_t& AGot, std::string&) {
    AGot = std::min(ALen, AData.size() - at);
    std::copy_n(AData.data() + at, AGot, ABuf);
    at += AGot;
    return true;
  };
  return UploadFrom(read, static_cast<int64_t>(AData.size()), ASentName, AProgress);
}

// The exchange goes in lockstep: request, go-ahead, then one block and one answer at a time, and
// after the last block the byte count and Ready. A refusal by the server leaves the connection
// open, while a frame that does not fit closes it.
TUploadResult TMoxfClient::UploadFrom(const TReadFn& ARead, int64_t ATotal,
                                      const std::string& ASentName, const TProgressFn& AProgress) {
  TUploadResult result;
  if (!FLoggedIn) {
    result.Status = {TClientError::Usage, "not logged in"};
    return result;
  }
  std::string request;
  // The size field is a signed 32-bit number, so a larger file is announced as INT32_MAX. The
  // blocks still carry the whole file.
  PutInt32(request, static_cast<int32_t>(std::min<int64_t>(ATotal, INT32_MAX)));
  request += ASentName;
  if (request.size() > static_cast<size_t>(kMaxPayload)) {
    result.Status = {TClientError::Usage, "the file name is too long"};
    return result;
  }
  const auto blockSize = static_cast<size_t>(FBlockSize);
  // Byte 0 holds the sequence number and the data starts at byte 1, so a block goes out as one
  // payload without joining strings.
  std::string block(blockSize + 1, '\0');
  std::string error;
  size_t got = 0;
  // The first block is read before the request, so an unreadable file
  // leaves nothing behind at the server.
  if (!ARead(block.data() + 1, blockSize, got, error)) {
    result.Status = {TClientError::LocalFile, error};
    return result;
  }

  result.Status = SendFrame(kUploadRequest, request);
  if (!result.Status.Ok()) return result;
  TFrame frame;
  result.Status = ReceiveFrame(frame);
  if (!result.Status.Ok()) {
    Close();
    return result;
  }
  if (frame.Cmd == kTransferEnd) {
    result.Status = {TClientError::ServerRefused, "the server refused the upload of " + ASentName};
    return result;
  }
  if (frame.Cmd != kUploadGo) {
    result.Status = Unexpected(frame, "the go-ahead for an upload");
    return result;
  }
  result.ServerName = frame.Payload;

  int64_t done = 0;
  // Only a short block ends the file. With a block size of 512, 1024 bytes go out as blocks of
  // 512, 512 and 0 data bytes; an empty file is a single block of 0.
  for (uint32_t blockNo = 0;; ++blockNo) {
    const auto seq = static_cast<uint8_t>(blockNo & 0xFF);
    block[0] = static_cast<char>(seq);
    result.Status = SendFrame(kUploadBlock, block.substr(0, got + 1));
    if (!result.Status.Ok()) return result;
    done += static_cast<int64_t>(got);
    // Counts bytes sent; the server has not yet answered for this block.
    if (AProgress) AProgress(ASentName, done, ATotal);
    result.Status = ReceiveFrame(frame);
    if (!result.Status.Ok()) {
      Close();
      return result;
    }
    // Tested before the end of the file is, so a refusal of the last block is also reported as
    // ServerRefused.
    if (frame.Cmd == kTransferEnd) {
      result.Status = {TClientError::ServerRefused,
                       "the server refused block " + std::to_string(blockNo) + " of " + ASentName +
                           " (wrong sequence, or it could not store the file)"};
      return result;
    }
    if (got < blockSize) break;  // the short block ends the file
    // The server acknowledges with the number of the block it expects next: block 0 is answered by
    // 1 and block 255 by 0. In a delivery the client's acknowledgement carries the block's own
    // number instead.
    const auto next = static_cast<uint8_t>((blockNo + 1) & 0xFF);
    if (frame.Cmd != kBlockAck || frame.Payload.size() != 1 ||
        static_cast<uint8_t>(frame.Payload[0]) != next) {
      result.Status = Unexpected(frame, "the acknowledgement of block " + std::to_string(blockNo));
      return result;
    }
    if (!ARead(block.data() + 1, blockSize, got, error)) {
      // Sending a short block now would complete a truncated file at the server.
      result.Status = Fail(TClientError::LocalFile, error);
      return result;
    }
  }
  if (frame.Cmd != kUploadDone || frame.Payload.size() != 4) {
    result.Status = Unexpected(frame, "the completion of " + ASentName);
    return result;
  }
  int32_t count = GetInt32(frame.Payload, 0);
  // The count field holds only 32 bits, so the low bits are compared: for 5000000000 bytes the
  // server must answer 705032704.
  if (count != Low32(done)) {
    result.Status = Fail(TClientError::Protocol, "the server confirmed " + std::to_string(count) +
                                                     " bytes of " + ASentName + ", not " +
                                                     std::to_string(done));
    return result;
  }
  // Set before Ready is awaited, so a caller can see that the server confirmed the bytes even if
  // Status reports a later failure.
  result.Confirmed = done;
  // Ready must be taken off the wire here, or the next request would read it as its own answer.
  result.Status = ReceiveFrame(frame);
  if (!result.Status.Ok()) {
    Close();
    return result;
  }
  if (frame.Cmd != kReady || !frame.Payload.empty())
    result.Status = Unexpected(frame, "ready after an upload");
  return result;
}

// ---- the delivery loop

TClientStatus TDeliveryTaker::Begin(TFetchedFile&) { return {}; }
// The defaults let a delivery run through: AConfirm stays true, so a taker that overrides only
// Block confirms each file.
TClientStatus TDeliveryTaker::End(TFetchedFile&, bool&) { return {}; }
void TDeliveryTaker::Confirmed(const TFetchedFile&) {}
TClientStatus TDeliveryTaker::Finished(const TFrame&) { return {}; }

TClientStatus ReceiveFile(TDeliveryLink& ALink, int ABlockSize, const TFrame& AAnnounce,
                          TDeliveryTaker& ATaker, TFetchedFile& AFile) {
  // The first four bytes are the size, and the rest is the name, which may be empty.
  if (AAnnounce.Cmd != kFileAnnounce || AAnnounce.Payload.size() < 4)
    return UnexpectedFrame(AAnnounce, "a file announcement");
  AFile.AnnouncedSize = GetInt32(AAnnounce.Payload, 0);
  AFile.Announced = AAnnounce.Payload.substr(4);
  AFile.Name = SanitizeName(AFile.Announced);
  const std::string name = AFile.Name;  // the taker may give the file another
  // Runs before a block is received, so a taker that cannot store the file stops the delivery with
  // nothing acknowledged.
  TClientStatus st = ATaker.Begin(AFile);
  if (!st.Ok()) return st;
  const auto blockSize = static_cast<size_t>(ABlockSize);
  for (uint32_t blockNo = 0;; ++blockNo) {
    TFrame frame;
    st = ALink.Receive(frame);
    if (!st.Ok()) return {st.Kind, st.Message + " (receiving " + name + ")"};
    const auto seq = static_cast<uint8_t>(blockNo & 0xFF);
    if (frame.Cmd != kDataBlock || frame.Payload.empty())
      return UnexpectedFrame(frame, "block " + std::to_string(blockNo) + " of " + name);
    if (static_cast<uint8_t>(frame.Payload[0]) != seq)
      return {TClientError::Protocol,
              "block " + std::to_string(blockNo) + " of " + name + " carries sequence " +
                  std::to_string(static_cast<uint8_t>(frame.Payload[0])) + ", not " +
                  std::to_string(seq)};
    const size_t count = frame.Payload.size() - 1;
    AFile.Bytes += static_cast<int64_t>(count);
    bool ack = true;
    st = ATaker.Block(AFile, blockNo, frame.Payload.data() + 1, count, ack);
    if (!st.Ok()) return st;
    // The acknowledgement goes out only after the taker has accepted the data, and the last, short
    // block gets one too.
    if (ack) {
      st = ALink.Send(kDataAck, std::string(1, static_cast<char>(seq)));
      if (!st.Ok()) return st;
    }
    // The announced size plays no part here. With a block size of 1456, a file of 2912 bytes ends
    // with a third block that has no data.
    if (count < blockSize) return {};  // the short block ends the file
  }
}

TClientStatus ReceiveDelivery(TDeliveryLink& ALink, int ABlockSize, TDeliveryTaker& ATaker,
                              std::vector<TFetchedFile>& AFiles) {
  // The status is tested at the top of the loop, so a failed request returns before anything is
  // received.
  TClientStatus st = ALink.Send(kOutboxRequest, "");
  for (;;) {
    if (!st.Ok()) return st;
    TFrame frame;
    st = ALink.Receive(frame);
    if (!st.Ok()) return st;
    // With an empty outbox this is the first answer, and AFiles stays as it was.
    if (frame.Cmd == kTransferEnd) return ATaker.Finished(frame);  // nothing (more) to deliver
    TFetchedFile file;
    st = ReceiveFile(ALink, ABlockSize, frame, ATaker, file);
    if (!st.Ok()) return st;
    bool confirm = true;
    st = ATaker.End(file, confirm);
    // A taker that withholds the confirmation ends the delivery with an Ok status, and the file is
    // not added to AFiles.
    if (!st.Ok() || !confirm) return st;
    std::string count;
    PutInt32(count, Low32(file.Bytes));
    st = ALink.Send(kFileConfirm, count);
    if (!st.Ok()) return st;
    AFiles.push_back(file);
    // The reference points into the vector, so a taker must not keep it: the next file added may
    // move the elements.
    ATaker.Confirmed(AFiles.back());
  }
}

// ---- fetch

namespace {

// The client's own connection as the link of its deliveries.
class TClientLink : public TDeliveryLink {
 public:
  explicit TClientLink(TMoxfClient& AClient) : FClient(AClient) {}
  TClientStatus Send(char ACmd, const std::string& APayload) override {
    return FClient.SendFrame(ACmd, APayload);
  }
  // Waits for the time set with SetTimeoutMs, for each frame anew.
  TClientStatus Receive(TFrame& AFrame) override { return FClient.ReceiveFrame(AFrame); }

 private:
  TMoxfClient& FClient;
};

}  // namespace

// Each file goes to a temporary file, and is committed (flushed, renamed,
// the directory flushed) before its confirmation: the server then deletes
// its copy.
class TMoxfClient::TFetchTaker : public TDeliveryTaker {
 public:
  TFetchTaker(TFileSystem& AFs, std::string ADir, const TProgressFn& AProgress,
              const TFileDoneFn& AOnFile)
      : FFs(AFs), FDir(std::move(ADir)), FProgress(AProgress), FOnFile(AOnFile) {}

  TClientStatus Begin(TFetchedFile&) override {
    // Each file gets its own temporary file. If the delivery fails, it is deleted when the taker
    // goes out of scope at the end of Fetch.
    FPart = std::make_unique<TPartFile>(FFs, FDir);
    std::string error;
    if (!FPart->Create(error)) return {TClientError::LocalFile, error};
    return {};
  }
  TClientStatus Block(TFetchedFile& AFile, uint32_t, const char* AData, size_t ALen,
                      bool&) override {
    std::string error;
    if (!FPart->Write(AData, ALen, error)) return {TClientError::LocalFile, error};
    // The name is still the one wanted; a number is added, if needed, only at the commit.
    if (FProgress) FProgress(AFile.Name, AFile.Bytes, AFile.AnnouncedSize);
    return {};
  }
  TClientStatus End(TFetchedFile& AFile, bool&) override {
    // Commit writes the final name into AFile.Name, so the wanted name is passed as a copy that
    // cannot change during the call.
    const std::string wanted = AFile.Name;
    std::string error;
    if (!FPart->Commit(wanted, AFile.Name, error)) return {TClientError::LocalFile, error};
    FPart.reset();
    AFile.Path = FDir + AFile.Name;
    return {};
  }
  void Confirmed(const TFetchedFile& AFile) override {
    if (FOnFile) FOnFile(AFile);
  }

 private:
  TFileSystem& FFs;
  const std::string FDir;
  // These refer to the arguments of Fetch, so the taker must not outlive that call.
  const TProgressFn& FProgress;
  const TFileDoneFn& FOnFile;
  std::unique_ptr<TPartFile> FPart;  // the file being received
};

TFetchResult TMoxfClient::Fetch(const std::string& ATargetDir, const TProgressFn& AProgress,
                                const TFileDoneFn& AOnFile) {
  TFetchResult result;
  if (!FLoggedIn) {
    result.Status = {TClientError::Usage, "not logged in"};
    return result;
  }
  const std::string dir = WithSlash(ATargetDir);
  if (!FFs.DirExists(dir)) {
    result.Status = {TClientError::LocalFile, ATargetDir + " is not a directory"};
    return result;
  }
  TClientLink link(*this);
  TFetchTaker taker(FFs, dir, AProgress, AOnFile);
  // The list is filled in place, so files confirmed before a failure are still in the result.
  result.Status = ReceiveDelivery(link, FBlockSize, taker, result.Files);
  // Any failure ends the connection without a confirmation.
  if (!result.Status.Ok()) Close();
  return result;
}

// ---- names and texts

std::string SanitizeName(const std::string& AAnnounced) {
  size_t cut = AAnnounced.find_last_of("/\\:");
  std::string name = cut == std::string::npos ? AAnnounced : AAnnounced.substr(cut + 1);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '_';
  if (name.size() > kMaxLocalName) {
    // An extension is kept only if it has at most 16 bytes with its dot and the dot is not the
    // first character. A name of 250 bytes ending in ".txt" keeps 196 bytes plus the extension,
    // 200 in all.
    size_t dot = name.rfind('.');
    std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 16
                          ? name.substr(dot)
                          : std::string();
    size_t keep = kMaxLocalName - ext.size();
    // Never cut inside a UTF-8 sequence: back off over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep) + ext;
  }
  // Tested last, because the cut at a separator can leave nothing: "docs/" ends up here as an
  // empty name.
  if (name.empty() || name == "." || name == "..") return "unnamed";
  return name;
}

// Only the last dot counts, so "archive.tar.gz" with 2 gives "archive.tar_2.gz". The number comes
// on top of kMaxLocalName: a name of 200 bytes can grow to 205 with "_9999".
std::string NumberedName(const std::string& AName, int AN) {
  size_t dot = AName.rfind('.');
  if (dot == std::string::npos || dot == 0) return AName + "_" + std::to_string(AN);
  return AName.substr(0, dot) + "_" + std::to_string(AN) + AName.substr(dot);
}

// Only length and digits are tested, not whether the date exists. Login uses the empty result as
// its test for an invalid stamp.
std::string FormatStamp(const std::string& AStamp) {
  if (AStamp.size() != 14 ||
      !std::all_of(AStamp.begin(), AStamp.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "";
  return AStamp.substr(0, 4) + "-" + AStamp.substr(4, 2) + "-" + AStamp.substr(6, 2) + " " +
         AStamp.substr(8, 2) + ":" + AStamp.substr(10, 2) + ":" + AStamp.substr(12, 2);
}

std::string HumanBytes(double ABytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (ABytes < 1024) return std::to_string(static_cast<long long>(std::max(ABytes, 0.0))) + " B";
  // Starts below the first unit because the first division already yields KiB.
  int unit = -1;
  // Stops at TiB, so larger values just grow in front of it. The unit is chosen before rounding:
  // 1048575 bytes show as "1024.0 KiB".
  while (ABytes >= 1024 && unit < 3) {
    ABytes /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", ABytes, kUnits[unit]);
  return buf;
}

std::string ProgressLine(const std::string& AName, int64_t ADone, int64_t ATotal,
                         double ABytesPerSecond, int AWidth) {
  const size_t width = static_cast<size_t>(std::max(AWidth, 1));
  // An empty file counts as complete, which also avoids a division by zero. The cap holds the
  // figure at 100 when a file grows past its expected size.
  int64_t percent = ATotal > 0 ? std::min<int64_t>(100, ADone * 100 / ATotal) : 100;
  std::string counts = "  " + HumanBytes(static_cast<double>(ADone)) + " / " +
                       HumanBytes(static_cast<double>(ATotal)) + "  " + std::to_string(percent) +
                       "%";
  std::string rate = "  " + HumanBytes(ABytesPerSecond) + "/s";
  std::string name = Printable(AName);
  std::string tail = counts + rate;
  // The rate is given up first, when it would leave the name fewer than 8 characters: at width 40,
  // a tail of 34 is cut down to the counts.
  if (name.size() + tail.size() > width && tail.size() + 8 > width) tail = counts;
  if (name.size() + tail.size() > width) {
    size_t room = width > tail.size() ? width - tail.size() : 0;
    // The end of a name is kept, since the extension is there: with room for 10, a longer name
    // becomes "..." and its last 7 characters. With room for 3 or less there is no place for the
    // dots.
    name = room > 3 ? "..." + name.substr(name.size() - (room - 3)) : name.substr(0, room);
  }
  // This cut matters when the counts alone are wider than the line.
  return (name + tail).substr(0, width);
}

}  // namespace moxf
