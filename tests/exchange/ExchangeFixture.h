// Shared fixture of the upload, delivery and time-stamp tests: fresh program,
// receive and users directories, an upload store, a clock the test sets,
// and one session logged in as "john" whose frames collect in Out. Helpers
// hand the client's frames to the session's handlers, run the disk work a
// handler asks for as the server would, and read back the replies and the
// log. A write path chooses how uploads reach the disk: inline, or on a
// disk pool as the server runs it (whole by the job that stores the file,
// or written behind in pieces); with a pool, every helper returns once the
// pool is idle, so what a test reads is on disk.
// The test's own thread drives the session, marked as an event loop while
// it does (the file system fails the test for any call made so); the
// session's jobs run at once on the same thread, off the mark, through an
// inline runner that a test may hold; the pool's threads write.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "TestUtil.h"
#include "client/MoxfClient.h"
#include "exchange/UploadStore.h"
#include "platform/DiskPool.h"
#include "log/MessLog.h"
#include "log/TransferLog.h"
#include "platform/Clock.h"
#include "platform/LoopThread.h"
#include "protocol/Frames.h"
#include "protocol/JobRunner.h"
#include "protocol/Session.h"

namespace moxf::test {

// The fault file system, plus one fault that follows a name rather than a
// call count: creating a ".rcv" file fails while FailRcvCreate is set, so the
// settings file (written through the same seam) is left alone. NoLeases
// makes it a file system where no lease can be had, ClockNs, when set,
// stands for the clock that stamps the files, and BeforeSync (set while
// no disk work runs) is called by every flush of a file, a slow disk's.
class TExchangeFs : public TFaultFileSystem {
 public:
  bool FailRcvCreate = false;
  bool NoLeases = false;
  int64_t ClockNs = 0;
  std::function<void()> BeforeSync;
  TFsStatus SyncFile(int AFd) override {
    if (BeforeSync) BeforeSync();
    return TFaultFileSystem::SyncFile(AFd);
  }
  TWriters Writers(int AFd, bool AHold = false) override {
    return NoLeases ? TWriters::Unknown : TFaultFileSystem::Writers(AFd, AHold);
  }
  int64_t FileClockNs() override { return ClockNs ? ClockNs : TFaultFileSystem::FileClockNs(); }
  TFd CreateNew(const std::string& APath, int AMode) override {
    if (FailRcvCreate && APath.size() >= 4 && APath.compare(APath.size() - 4, 4, ".rcv") == 0)
      return TFd::Fail(ENOSPC);
    return TFaultFileSystem::CreateNew(APath, AMode);
  }
};

// A delivered file as the client saw it.
struct TReceivedFile {
  std::string Name;
  int32_t AnnouncedSize = 0;
  std::string Data;
  bool Ended = false;  // a short block arrived
};

inline constexpr const char* kPassword = "secret";

// How an upload's blocks reach its file: written as they arrive (no disk
// pool); staged and written by the disk pool, whole by the job that stores
// the file; or, once the upload outgrows a piece, written behind in pieces.
enum class TWritePath { Inline, Pool, WriteBehind };
inline const char* PathName(TWritePath APath) {
  switch (APath) {
    case TWritePath::Pool: return "Pool";
    case TWritePath::WriteBehind: return "WriteBehind";
    default: return "Inline";
  }
}
inline void PrintTo(TWritePath APath, std::ostream* AOut) { *AOut << PathName(APath); }
// For INSTANTIATE_TEST_SUITE_P over write paths.
inline std::string PathParamName(const ::testing::TestParamInfo<TWritePath>& AInfo) {
  return PathName(AInfo.param);
}
inline const auto kAllWritePaths =
    ::testing::Values(TWritePath::Inline, TWritePath::Pool, TWritePath::WriteBehind);
// A delivery does not stage: its disk work runs inline or on the pool.
inline const auto kDiskPaths = ::testing::Values(TWritePath::Inline, TWritePath::Pool);

class TExchangeFixture : public ::testing::Test {
 protected:
  // A piece of the write-behind path: a few blocks, so that small uploads use it.
  static constexpr size_t kSmallPiece = 1024;
  // The interval between two writes of the upload counter: short, since
  // every helper waits for the pool, and so for the write, to end.
  static constexpr int kCounterWriteMs = 20;

  explicit TExchangeFixture(TWritePath APath = TWritePath::Inline)
      : Path(APath),
        AppDir(Tmp / "app/"),
        RecvDir(Tmp / "recv/"),
        UsersDir(Tmp / "users/"),
        Home(Tmp / "users/john/"),
        Outside(Tmp / "outside/") {
    for (const auto& d : {AppDir + "log/", RecvDir, Home, Outside}) MakeDirs(d);
    // The log writes through the real file system, so that the fault
    // counters see only the exchange's own calls. No start line: a log
    // with debug off stays empty.
    Log = std::make_unique<TMessLog>(LogPath(), "", false, false, false, false,
                                     DefaultFileSystem(), [this] { return Clock; });
    Log->SetMaxLines(1);
    Log->SetDebugEnabled(true);
    Env.Fs = &Fs;
    Env.Now = [this] { return Clock; };
    Env.Log = Log.get();
    Env.AppDir = AppDir;
    Env.UsersDir = UsersDir;
    Env.Live.Update([](TSessionTunables& ALive) { ALive.AccessPassword = kPassword; });
    MakeDirs(TransferDir());
    Transfers = std::make_unique<TTransferLog>(TransferDir(), DefaultFileSystem());
    Env.Events.Transfers = Transfers.get();
    Env.Events.Metrics = &Metrics;
    if (Path != TWritePath::Inline) {
      Pool = std::make_unique<TDiskPool>(4);
      Env.Disk = Pool.get();
      if (Path == TWritePath::WriteBehind) Env.UploadPieceBytes = kSmallPiece;
    }
    RestartStore();
    Login(512);
  }

  ~TExchangeFixture() override {
    Sess.reset();
    // Its last counter write goes through Fs and Log, on the pool if there is one.
    if (Store) Store->Flush();
    if (Pool) Pool->Shutdown();  // what the session's end left to the pool
    Store.reset();
  }

  // Returns once the disk pool has written everything handed to it.
  void Settle() {
    if (Pool) Pool->Wait();
  }
  // Runs AFn as the session's event loop would: storage on this thread
  // meanwhile fails the test.
  template <typename F>
  static decltype(auto) AsLoop(F&& AFn) {
    TLoopThreadMark loop;
    return AFn();
  }
  // The connection ends as the server ends it: the transfer under way is
  // cut, and the pool has finished with its file.
  void Disconnect() {
    Sess->EndTransfer("connection closed");
    Settle();
  }

  // A fresh connection logged in with the given block size.
  void Login(int ABlockSize, const std::string& AUser = "john", bool AUploadOnly = false) {
    Sess.reset();
    Settle();
    Out.clear();
    Sess = std::make_unique<TSession>(Env, "127.0.0.1", Out);
    Runner = std::make_shared<TInlineRunner>();
    Sess->Runner = Runner;
    Client().LogIn(AUser);
    Client().BlockSize = ABlockSize;
    Client().UploadOnly = AUploadOnly;
  }

  // A new upload store, as after a restart of the server: the counter is
  // read from "FServer.ini" again.
  void RestartStore() {
    if (Store) Store->Flush();
    // With a pool, as the server runs it: the counter is written there, at
    // most once per write interval.
    Store = std::make_unique<TUploadStore>(Fs, *Log, AppDir + "FServer.ini", RecvDir, Pool.get(),
                                           Pool ? kCounterWriteMs : 0);
    Env.Store = Store.get();
  }

  // Puts the counter into "FServer.ini" as an administrator's editor does:
  // a new file renamed over the old one.
  void SetSequence(const std::string& AValue) {
    WriteFile(AppDir + "FServer.ini.edit", "[Setup]\r\nFileSequence=" + AValue + "\r\n");
    ASSERT_EQ(std::rename((AppDir + "FServer.ini.edit").c_str(), (AppDir + "FServer.ini").c_str()),
              0);
  }

  TClientInfo& Client() { return Sess->Client; }
  TUpload* Up() { return Client().Upload(); }
  TDelivery* Del() { return Client().Delivery(); }
  // The descriptor of the transfer under way, -1 when none has a file open.
  int OpenFd() {
    if (TUpload* u = Up()) return u->File.Fd();
    if (TDelivery* d = Del()) return d->File.Fd();
    return -1;
  }

  // Frames the session sent since the last call.
  std::vector<TOutFrame> TakeFrames() {
    auto frames = SplitFrames(Out);
    Out.clear();
    return frames;
  }

  std::string LogPath() const { return AppDir + "log/FServer.log"; }
  // The transfer log lies apart, so that LogText() stays the message log.
  std::string TransferDir() const { return Tmp / "transfer/"; }
  // The upload-failed lines of the transfer log: the bytes each says its
  // ".rcv" holds, and its reason.
  struct TFailedUpload {
    std::string Temp;
    int64_t Bytes = -1;
    std::string Reason;
  };
  std::vector<TFailedUpload> FailedUploads() {
    std::vector<TFailedUpload> out;
    for (const auto& n : ListNames(TransferDir())) {
      const std::string text = ReadFile(TransferDir() + n);
      for (size_t at = 0; (at = text.find("event=upload-failed", at)) != std::string::npos;) {
        const std::string line = text.substr(at, text.find('\n', at) - at);
        at += line.size();
        const auto field = [&line](const std::string& AKey) {
          const size_t from = line.find(" " + AKey + "=");
          if (from == std::string::npos) return std::string();
          size_t begin = from + AKey.size() + 2;
          const bool quoted = line[begin] == '"';
          if (quoted) ++begin;
          return line.substr(begin, line.find(quoted ? '"' : ' ', begin) - begin);
        };
        out.push_back({field("temp"), std::stoll(field("bytes")), field("reason")});
      }
    }
    return out;
  }
  // Every log file, concatenated.
  std::string LogText() {
    std::string text;
    for (const auto& n : ListNames(AppDir + "log/")) text += ReadFile(AppDir + "log/" + n);
    return text;
  }
  // The texts of the log lines, without header lines and timestamps.
  std::vector<std::string> LogLines() {
    return LogLineTexts(ReadFile(LogPath()));
  }
  size_t Mark() { return LogLines().size(); }
  std::vector<std::string> LinesSince(size_t AMark) {
    auto lines = LogLines();
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(AMark, lines.size())),
                                    lines.end());
  }

  static std::string Bytes(const std::vector<int>& AValues) {
    std::string s;
    for (int v : AValues) s += static_cast<char>(v);
    return s;
  }
  static std::string Int32(int32_t AValue) {
    std::string s;
    PutInt32(s, AValue);
    return s;
  }
  static const uint8_t* Data(const std::string& AText) {
    return reinterpret_cast<const uint8_t*>(AText.data());
  }

  // What a handler's effect asks of ASession, all but its reply, which is
  // returned instead of sent.
  static std::string Put(TSession& ASession, TEffect AEffect) {
    std::string reply = std::move(AEffect.Reply);
    AEffect.Reply.clear();
    ASession.Apply(std::move(AEffect));
    return reply;
  }

  // A frame of the client as its handler gets it; APayload must outlive it.
  static TRequest Req(char ALetter, const std::string& APayload) {
    return {ALetter, Data(APayload), static_cast<int>(APayload.size())};
  }

  // ---- client frames to the handlers; each returns the reply text

  // A handler's reply. The frames its effect sent along the way go to Out.
  // When the handler asked for a job instead, the job runs here as the
  // server runs it, and the reply its end (or the end of the job that
  // follows it) gives is returned; the frames it sent before stay in Out.
  std::string Finish(TEffect AEffect) {
    const int runs = Runner->Runs;
    auto noted = std::make_shared<std::string>();
    Observe(AEffect, noted);
    const std::string AReply = AsLoop([&] { return Put(*Sess, std::move(AEffect)); });
    Settle();
    if (Runner->Runs == runs) return AReply;
    DiskWorkRuns += Runner->Runs - runs;
    EXPECT_FALSE(Sess->DiskWorkPending());
    const std::string jobReply = *noted;
    if (!AReply.empty()) {
      EXPECT_EQ(jobReply, "") << "a reply before the job it waits for";
      return AReply;
    }
    return jobReply;
  }
  // The reply the last of AEffect's jobs ends with goes to AReply instead
  // of being sent, as a handler's own reply does.
  static void Observe(TEffect& AEffect, const std::shared_ptr<std::string>& AReply) {
    if (!AEffect.Wait) return;
    AEffect.Wait->Done = [done = std::move(AEffect.Wait->Done), AReply] {
      TEffect e = done();
      *AReply = std::move(e.Reply);
      e.Reply.clear();
      Observe(e, AReply);
      return e;
    };
  }

  std::string RequestRaw(const std::string& APayload) {
    return Finish(Sess->HandleUploadRequest(Req('L', APayload)));
  }
  std::string Request(const std::string& AName, int32_t ASize = 0) {
    return RequestRaw(Int32(ASize) + AName);
  }
  std::string Block(int ASeq, const std::string& AData) {
    std::string p = std::string(1, static_cast<char>(ASeq)) + AData;
    return Finish(Sess->HandleUploadBlock(Req('G', p)));
  }
  std::string Outbox() { return Finish(Sess->HandleOutboxRequest(Req('L', ""))); }
  std::string Ack(int ASeq) {
    std::string p(1, static_cast<char>(ASeq));
    return Finish(Sess->HandleDataAck(Req('Z', p)));
  }
  std::string Confirm(int32_t ACount = 0) {
    std::string p = Int32(ACount);
    return Finish(Sess->HandleFileConfirm(Req('C', p)));
  }

  // ---- bytes from the wire

  // Bytes as they arrive from the client, cut into frames by the session;
  // disk work runs as the server runs it, and with ReadAheadAfterSend the
  // session reads ahead once its answer has gone, as the server lets it.
  // Returns every frame sent meanwhile.
  std::vector<TOutFrame> Feed(const std::string& ABytes) {
    const size_t mark = Out.size();
    const int runs = Runner->Runs;
    AsLoop([&] { Sess->Receive(ABytes.data(), ABytes.size()); });
    DiskWorkRuns += Runner->Runs - runs;
    Settle();
    auto frames = SplitFrames(Out.substr(mark));
    Out.resize(mark);
    if (ReadAheadAfterSend && !frames.empty()) AsLoop([&] { Sess->ReadAhead(); });
    return frames;
  }
  bool ReadAheadAfterSend = false;
  static std::string Frame(char ACmd, const std::string& APayload = "") {
    return EncodeFrame(ACmd, APayload);
  }
  static std::string Text(const std::vector<TOutFrame>& AFrames) {  // "C....|L" for checks
    std::string s;
    for (const auto& f : AFrames) s += (s.empty() ? "" : "|") + std::string(1, f.Cmd) + f.Payload;
    return s;
  }

  // Sends AContent as one upload in blocks of the block size, always going
  // on to the end (a short or empty last block), and returns every reply.
  std::vector<std::string> UploadBlocks(const std::string& AContent) {
    std::vector<std::string> replies;
    const size_t b = static_cast<size_t>(Client().BlockSize);
    size_t at = 0;
    int seq = 0;
    for (;;) {
      std::string part = AContent.substr(at, b);
      replies.push_back(Block(seq & 0xFF, part));
      ++seq;
      at += part.size();
      if (part.size() < b) return replies;
    }
  }
  // A whole upload; the stored name (without directory) when 'C' came with
  // the right count and the reply was 'L', else "".
  std::string Upload(const std::string& AName, const std::string& AContent) {
    EXPECT_EQ(Request(AName, static_cast<int32_t>(AContent.size())),
              "G" + AName.substr(0, AName.find('\0')));
    if (!Up()) return "";
    std::string stored = Up()->FilePath;
    Out.clear();
    auto replies = UploadBlocks(AContent);
    auto frames = TakeFrames();
    if (replies.back() != "L" || frames.size() != 1 || frames[0].Cmd != 'C' ||
        frames[0].Payload != Int32(static_cast<int32_t>(AContent.size())))
      return "";
    return stored;
  }

  // ---- delivery as a well-behaved client sees it

  // The session as the link of the client library's delivery loop: the
  // frames the session sent come back one by one; what the client sends
  // goes to the handlers, and a reply a handler returns comes after the
  // frames sent before it. Nothing left to read means the session waits
  // for something the client did not send.
  class TSessionLink : public TDeliveryLink {
   public:
    explicit TSessionLink(TExchangeFixture& AFixture) : F(AFixture) {}
    // Frames read from Out and not taken go back to its front.
    ~TSessionLink() override {
      std::string rest;
      for (const auto& f : FQueue) rest += EncodeFrame(f.Cmd, f.Payload);
      F.Out.insert(0, rest);
    }
    TClientStatus Send(char ACmd, const std::string& APayload) override {
      std::string reply;
      if (ACmd == kDataAck && APayload.size() == 1) {
        reply = F.Ack(static_cast<uint8_t>(APayload[0]));
        EXPECT_EQ(reply, "") << "an acknowledgement answered directly";
      } else if (ACmd == kFileConfirm && APayload.size() == 4) {
        reply = F.Confirm(GetInt32(APayload, 0));
      } else if (ACmd == kOutboxRequest && APayload.empty()) {
        reply = F.Outbox();
      } else {
        ADD_FAILURE() << "the client sent '" << ACmd << "'";
        return {TClientError::Usage, "no handler"};
      }
      TakeOut();
      if (!reply.empty()) FQueue.push_back({reply[0], reply.substr(1)});
      return {};
    }
    TClientStatus Receive(TFrame& AFrame) override {
      if (FQueue.empty()) TakeOut();
      if (FQueue.empty()) return {TClientError::Timeout, "the server waits"};
      AFrame.Cmd = FQueue.front().Cmd;
      AFrame.Payload = std::move(FQueue.front().Payload);
      FQueue.pop_front();
      return {};
    }

   private:
    void TakeOut() {
      for (auto& f : F.TakeFrames()) FQueue.push_back(std::move(f));
    }
    TExchangeFixture& F;
    std::deque<TOutFrame> FQueue;
  };

  // Keeps each file in memory and acknowledges every full block; stops
  // after kMaxFiles files.
  class TMemoryTaker : public TDeliveryTaker {
   public:
    static constexpr size_t kMaxFiles = 100;
    explicit TMemoryTaker(int ABlockSize) : FBlockSize(static_cast<size_t>(ABlockSize)) {}
    std::vector<TReceivedFile> Files;  // every file announced, the last maybe not whole
    std::string Final;                 // the TransferEnd that ended the delivery

    TClientStatus Begin(TFetchedFile& AFile) override {
      if (Files.size() >= kMaxFiles) return {TClientError::Protocol, "too many files"};
      Files.push_back({});
      Files.back().Name = AFile.Announced;
      Files.back().AnnouncedSize = AFile.AnnouncedSize;
      return {};
    }
    TClientStatus Block(TFetchedFile&, uint32_t, const char* AData, size_t ALen,
                        bool& AAck) override {
      Files.back().Data.append(AData, ALen);
      Files.back().Ended = ALen < FBlockSize;
      AAck = !Files.back().Ended;
      return {};
    }
    TClientStatus Finished(const TFrame& AEnd) override {
      Final = std::string(1, AEnd.Cmd) + AEnd.Payload;
      return {};
    }

   private:
    const size_t FBlockSize;
  };
  // A failure of the loop, unless the session just waits: then the file or
  // the delivery ends where it stands.
  static void ExpectWaitsOrOk(const TClientStatus& AStatus) {
    if (AStatus.Kind != TClientError::Timeout) {
      EXPECT_TRUE(AStatus.Ok()) << AStatus.Message;
    }
  }

  // Reads the frames sent so far: the announcement and data blocks,
  // acknowledging every full block as it arrives, until the short block.
  // Sequence bytes must count 0, 1, 2, ... modulo 256.
  TReceivedFile ReceiveFile() {
    TMemoryTaker taker(Client().BlockSize);
    {
      TSessionLink link(*this);
      TFrame announce;
      TClientStatus st = link.Receive(announce);
      if (st.Ok()) {
        TFetchedFile file;
        st = moxf::ReceiveFile(link, Client().BlockSize, announce, taker, file);
      }
      ExpectWaitsOrOk(st);
    }
    EXPECT_EQ(taker.Files.size(), 1u) << "no announcement";
    if (taker.Files.empty()) return {};
    EXPECT_TRUE(!taker.Files[0].Ended || Out.empty() || Out[0] != kDataBlock)
        << "a block after the short one";
    return taker.Files[0];
  }

  // A whole delivery: OutboxRequest, then every file and its confirmation
  // until TransferEnd. AFinal gets the reply that ended it ("X" normally).
  std::vector<TReceivedFile> DeliverAll(std::string* AFinal = nullptr) {
    TMemoryTaker taker(Client().BlockSize);
    {
      TSessionLink link(*this);
      std::vector<TFetchedFile> confirmed;
      ExpectWaitsOrOk(ReceiveDelivery(link, Client().BlockSize, taker, confirmed));
    }
    if (AFinal) *AFinal = taker.Final;
    return taker.Files;
  }

  static std::vector<std::string> Names(const std::vector<TReceivedFile>& AFiles) {
    std::vector<std::string> names;
    for (const auto& f : AFiles) names.push_back(f.Name);
    return names;
  }

  // The data blocks among the frames sent since the last call.
  struct TBlocks {
    std::vector<int> Seqs;
    std::vector<std::string> Data;
  };
  TBlocks TakeBlocks() {
    TBlocks b;
    for (const auto& f : TakeFrames()) {
      EXPECT_EQ(f.Cmd, 'P');
      if (f.Cmd != 'P' || f.Payload.empty()) continue;
      b.Seqs.push_back(static_cast<uint8_t>(f.Payload[0]));
      b.Data.push_back(f.Payload.substr(1));
    }
    return b;
  }
  static std::vector<int> Range(int AFrom, int ATo) {  // both included
    std::vector<int> v;
    for (int i = AFrom; i <= ATo; ++i) v.push_back(i);
    return v;
  }
  static size_t CountOf(const std::string& AText, const std::string& APart) {
    size_t n = 0;
    for (size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1))
      ++n;
    return n;
  }

  static bool FdOpen(int AFd) { return AFd >= 0 && ::fcntl(AFd, F_GETFD) != -1; }
  // The descriptor is open on the file at APath: its number may have been
  // given to another file meanwhile.
  static bool FdOpenOn(int AFd, const std::string& APath) {
    struct stat a {}, b {};
    return AFd >= 0 && ::fstat(AFd, &a) == 0 && ::stat(APath.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }

  const TWritePath Path;
  ScopedTempDir Tmp;  // first: outlives the session, the store and the log
  const std::string AppDir, RecvDir, UsersDir, Home, Outside;
  TExchangeFs Fs;
  TDateTime Clock = At(2024, 3, 10, 3, 30, 15);
  std::unique_ptr<TMessLog> Log;
  std::unique_ptr<TTransferLog> Transfers;
  TMetrics Metrics;
  std::unique_ptr<TUploadStore> Store;
  std::unique_ptr<TDiskPool> Pool;  // on the pool paths
  TSessionEnv Env;
  std::string Out;  // every frame the session sent and the test has not taken
  std::unique_ptr<TSession> Sess;
  std::shared_ptr<TInlineRunner> Runner;  // the session's
  int DiskWorkRuns = 0;  // jobs run by the helpers
};

// A test that runs on each write path, its parameter.
class TExchangePathFixture : public TExchangeFixture,
                             public ::testing::WithParamInterface<TWritePath> {
 protected:
  TExchangePathFixture() : TExchangeFixture(GetParam()) {}
};

// The same with a block size and a write path taken from the test's parameter.
class TExchangeBlockFixture
    : public TExchangeFixture,
      public ::testing::WithParamInterface<std::tuple<int, TWritePath>> {
 protected:
  TExchangeBlockFixture() : TExchangeFixture(std::get<1>(GetParam())) { Login(BlockSize()); }
  static int BlockSize() { return std::get<0>(GetParam()); }
};
inline std::string BlockParamName(
    const ::testing::TestParamInfo<std::tuple<int, TWritePath>>& AInfo) {
  return std::to_string(std::get<0>(AInfo.param)) + "_" + PathName(std::get<1>(AInfo.param));
}

}  // namespace moxf::test
