// A raw frame client for the end-to-end tests: frames go out and come back
// as bytes over one loopback connection, with a receive timeout so that no
// test can hang on a server that stays silent. One thread per client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/MoxfClient.h"
#include "platform/TcpClient.h"
#include "protocol/Frames.h"

namespace moxf::test {

constexpr int kRecvTimeoutMs = 3000;
constexpr int kQuietMs = 100;  // "nothing more arrives" means: not within this

// The login letter for each block size with delivery and without a time stamp.
inline char LetterFor(int ABlockSize) { return LoginLetterFor(ABlockSize, false, false); }

inline std::string Int32Bytes(int32_t AValue) {
  std::string s;
  PutInt32(s, AValue);
  return s;
}

// One file as a delivery brought it in.
struct TDelivered {
  std::string Name;
  int32_t Announced = 0;
  std::string Data;
  std::vector<size_t> BlockLens;  // data bytes of each block, in order
};

class TRawClient {
 public:
  TRawClient() = default;
  // A reply may take up to AReplyTimeoutMs (longer on slow shared storage).
  explicit TRawClient(int AReplyTimeoutMs) : FReplyTimeoutMs(AReplyTimeoutMs) {}

  // Connects, sends AFirst (a balancer's PROXY header, say), and reads the
  // login prompt; false unless the prompt came, empty.
  bool Connect(int APort, const std::string& AHost = "127.0.0.1", const std::string& AFirst = {}) {
    std::string error;
    if (!FConn.Connect(AHost, APort, error)) return false;
    FConn.SetReceiveTimeout(FReplyTimeoutMs);
    if (!AFirst.empty() && !SendBytes(AFirst)) return false;
    TFrame f = Next();
    return f.Cmd == kLoginPrompt && f.Payload.empty();
  }

  bool SendBytes(const std::string& ABytes) { return FConn.SendAll(ABytes.data(), ABytes.size()); }
  bool Send(char ACmd, const std::string& APayload = {}) {
    return SendBytes(EncodeFrame(ACmd, APayload));
  }

  // The next frame from the server; Cmd 0 when the connection closed or timed out.
  TFrame Next() {
    TFrame f;
    char head[kFrameHeader];
    if (!FConn.RecvExact(head, kFrameHeader)) return f;
    TFrameView view;
    if (PeekFrame(head, kFrameHeader, view) == TCutResult::BadLength) return f;
    const int len = view.Len;
    f.Payload.assign(static_cast<size_t>(len), '\0');
    if (len > 0 && !FConn.RecvExact(f.Payload.data(), static_cast<size_t>(len))) return {};
    f.Cmd = head[0];
    return f;
  }

  // Sends a Login and returns the reply.
  TFrame Login(char ALetter, const std::string& APayload) {
    Send(ALetter, APayload);
    return Next();
  }
  // Logs in as john with the default password; true when accepted.
  bool LoginJohn(char ALetter = 'U', const std::string& APassword = "secret") {
    TFrame f = Login(ALetter, "john@" + APassword);
    return f.Cmd == kReady || f.Cmd == kTimeStamp;
  }

  // True when nothing arrives within AMs.
  bool Quiet(int AMs = kQuietMs) { return !FConn.WaitReadable(AMs); }

  // Sends a login that is always refused and reads the next frame: true when
  // that frame is its prompt, so nothing else had been sent before it. Use the
  // letter of the current login: it keeps the block size and the delivery switch.
  bool Probe(char ALetter = 'U') {
    if (!Send(ALetter, "x@bad")) return false;
    TFrame f = Next();
    return f.Cmd == kLoginPrompt && f.Payload.empty();
  }

  // True when the server closes the connection within AMs; frames that still
  // come before the close are read and dropped.
  bool ClosedWithin(int AMs) {
    for (;;) {
      if (!FConn.WaitReadable(AMs)) return false;
      char c;
      if (!FConn.RecvExact(&c, 1)) return true;
    }
  }

  // Upload request; true when the go-ahead names AName.
  bool StartUpload(const std::string& AName, int32_t ASize) {
    Send(kUploadRequest, Int32Bytes(ASize) + AName);
    TFrame f = Next();
    return f.Cmd == kUploadGo && f.Payload == AName;
  }
  TFrame SendBlock(uint8_t ASeq, const std::string& AData) {
    Send(kUploadBlock, std::string(1, static_cast<char>(ASeq)) + AData);
    return Next();
  }

  // Uploads AData in blocks of ABlockSize, as a client does: request, blocks,
  // a short (maybe empty) last block. Returns the count of the completion
  // message, or -1 with the reason in AWhy (the letter that stopped it in AStop).
  int32_t Upload(const std::string& AName, const std::string& AData, int ABlockSize,
                 std::string* AWhy = nullptr, char* AStop = nullptr) {
    auto fail = [&](const std::string& AText, char ACmd) {
      if (AWhy) *AWhy = AText;
      if (AStop) *AStop = ACmd;
      return -1;
    };
    if (!StartUpload(AName, static_cast<int32_t>(AData.size())))
      return fail("no go-ahead for " + AName, 0);
    const size_t bs = static_cast<size_t>(ABlockSize);
    for (size_t at = 0, n = 0;; at += bs, ++n) {
      std::string chunk = at < AData.size() ? AData.substr(at, bs) : std::string();
      TFrame f = SendBlock(static_cast<uint8_t>(n & 0xFF), chunk);
      if (chunk.size() == bs) {
        if (f.Cmd != kBlockAck || f.Payload != std::string(1, static_cast<char>((n + 1) & 0xFF)))
          return fail("block " + std::to_string(n) + " got '" + std::string(1, f.Cmd) + "'", f.Cmd);
        continue;
      }
      if (f.Cmd != kUploadDone || f.Payload.size() != 4)
        return fail("last block got '" + std::string(1, f.Cmd) + "'", f.Cmd);
      int32_t count = GetInt32(f.Payload, 0);
      TFrame ready = Next();
      if (ready.Cmd != kReady || !ready.Payload.empty())
        return fail("no Ready after the completion", ready.Cmd);
      return count;
    }
  }

  // What a test's client looks at besides taking the files: each
  // announcement before its blocks, and each whole file before its
  // confirmation. False from either stops the delivery there, with AWhy.
  struct TChecks {
    std::function<bool(const TDelivered& AFile, std::string& AWhy)> OnAnnounce;
    std::function<bool(const TDelivered& AFile, std::string& AWhy)> BeforeConfirm;
    // After each block is kept, before it is acknowledged: a slow client
    // waits here, one that stops part way says false (AWhy "stopped").
    std::function<bool(const TDelivered& AFile)> OnBlock;
  };

  // Takes one announced file: acknowledges every AAckEvery-th block (and
  // none other) until the short block. Checks the sequence bytes and that
  // every block but the last is full; false with the reason in AWhy.
  bool ReceiveFile(int ABlockSize, TDelivered& AFile, std::string& AWhy, int AAckEvery = 1,
                   const TChecks& AChecks = {}) {
    TLink link(*this);
    TTaker taker(ABlockSize, AAckEvery, nullptr, &AChecks);
    taker.Current = std::move(AFile);
    TFrame announce{kFileAnnounce, Int32Bytes(taker.Current.Announced) + taker.Current.Name};
    TFetchedFile file;
    const TClientStatus st = moxf::ReceiveFile(link, ABlockSize, announce, taker, file);
    LastError = st.Kind;
    AFile = std::move(taker.Current);
    if (!st.Ok()) AWhy = AFile.Name + ": " + st.Message;
    return st.Ok();
  }

  // Asks for the outbox and takes every file, confirming each; true when the
  // delivery ended with TransferEnd. AWhy says what went wrong otherwise.
  bool ReceiveOutbox(int ABlockSize, std::vector<TDelivered>& AFiles, std::string& AWhy,
                     int AAckEvery = 1, const TChecks& AChecks = {}) {
    TLink link(*this);
    TTaker taker(ABlockSize, AAckEvery, &AFiles, &AChecks);
    std::vector<TFetchedFile> confirmed;
    const TClientStatus st = ReceiveDelivery(link, ABlockSize, taker, confirmed);
    LastError = st.Kind;
    if (!st.Ok()) AWhy = st.Message;
    return st.Ok();
  }

  // How the last ReceiveFile or ReceiveOutbox ended: Broken when the connection closed or
  // stayed silent, Protocol for a wrong frame or a check that refused.
  TClientError LastError = TClientError::None;

  TTcpClient& Conn() { return FConn; }
  void Close() { FConn.Close(); }

 private:
  // This connection's frames for the client library's delivery loop.
  class TLink : public TDeliveryLink {
   public:
    explicit TLink(TRawClient& AConn) : FRaw(AConn) {}
    TClientStatus Send(char ACmd, const std::string& APayload) override {
      if (FRaw.Send(ACmd, APayload)) return {};
      return {TClientError::Broken, "connection broken while sending"};
    }
    TClientStatus Receive(TFrame& AFrame) override {
      AFrame = FRaw.Next();
      if (AFrame.Cmd != 0) return {};
      return {TClientError::Broken, "connection closed or no frame within the reply timeout"};
    }

   private:
    TRawClient& FRaw;
  };

  // Keeps each file in memory with the length of each block; refuses a
  // block longer than the block size and a TransferEnd with a payload.
  class TTaker : public TDeliveryTaker {
   public:
    TTaker(int ABlockSize, int AAckEvery, std::vector<TDelivered>* AFiles, const TChecks* AChecks)
        : FBlockSize(static_cast<size_t>(ABlockSize)),
          FAckEvery(static_cast<uint32_t>(AAckEvery)),
          FFiles(AFiles),
          FChecks(AChecks) {}
    TDelivered Current;

    TClientStatus Begin(TFetchedFile& AFile) override {
      Current = {};
      Current.Name = AFile.Announced;
      Current.Announced = AFile.AnnouncedSize;
      return Check(FChecks ? FChecks->OnAnnounce : nullptr);
    }
    TClientStatus Block(TFetchedFile&, uint32_t ABlockNo, const char* AData, size_t ALen,
                        bool& AAck) override {
      if (ALen > FBlockSize) return {TClientError::Protocol, "block longer than the block size"};
      Current.BlockLens.push_back(ALen);
      Current.Data.append(AData, ALen);
      AAck = ALen == FBlockSize && (ABlockNo + 1) % FAckEvery == 0;
      if (FChecks && FChecks->OnBlock && !FChecks->OnBlock(Current))
        return {TClientError::Protocol, "stopped"};
      return {};
    }
    TClientStatus End(TFetchedFile&, bool&) override {
      return Check(FChecks ? FChecks->BeforeConfirm : nullptr);
    }
    void Confirmed(const TFetchedFile&) override {
      if (FFiles) FFiles->push_back(std::move(Current));
    }
    TClientStatus Finished(const TFrame& AEnd) override {
      if (AEnd.Payload.empty()) return {};
      return {TClientError::Protocol, "a TransferEnd with a payload"};
    }

   private:
    TClientStatus Check(
        const std::function<bool(const TDelivered& AFile, std::string& AWhy)>& ACheck) {
      std::string why;
      if (!ACheck || ACheck(Current, why)) return {};
      return {TClientError::Protocol, why};
    }
    const size_t FBlockSize;
    const uint32_t FAckEvery;
    std::vector<TDelivered>* FFiles;
    const TChecks* FChecks;
  };

  TTcpClient FConn;
  int FReplyTimeoutMs = kRecvTimeoutMs;
};

}  // namespace moxf::test
