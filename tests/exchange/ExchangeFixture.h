// Shared fixture of the upload and delivery tests: a server whose program,
// receive and users directories are fresh temporary directories, one
// logged-in record ("john") on a scripted connection, and helpers that send
// the client's frames to the handlers and read back what the server wrote.
// Single-threaded unless a test says otherwise.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "protocol/Frames.h"
#include "service/fMain.h"

namespace moxf::test {

// The fault file system, plus one fault that follows a name rather than a
// call count: creating a ".rcv" file fails while FailRcvCreate is set, so the
// settings file (written through the same seam) is left alone.
class TExchangeFs : public TFaultFileSystem {
 public:
  bool FailRcvCreate = false;
  int CreateNew(const std::string& APath) override {
    if (FailRcvCreate && APath.size() >= 4 && APath.compare(APath.size() - 4, 4, ".rcv") == 0) {
      errno = ENOSPC;
      return -1;
    }
    return TFaultFileSystem::CreateNew(APath);
  }
};

// A delivered file as the client saw it.
struct TReceivedFile {
  std::string Name;
  int32_t AnnouncedSize = 0;
  std::string Data;
  bool Ended = false;  // a short block arrived
};

class TExchangeFixture : public ::testing::Test {
 protected:
  TExchangeFixture()
      : AppDir(Tmp / "app/"),
        RecvDir(Tmp / "recv/"),
        UsersDir(Tmp / "users/"),
        Home(Tmp / "users/john/"),
        Outside(Tmp / "outside/") {
    for (const auto& d : {AppDir + "log/", RecvDir, Home, Outside}) MakeDirs(d);
    Srv = std::make_unique<TMoxalFServer>();
    Srv->FAppDir = AppDir;
    Srv->FRecvDir = RecvDir;
    Srv->FUsersDir = UsersDir;
    Srv->FFs = &Fs;
    // The log writes through the real file system, so that the fault
    // counters see only the exchange's own calls.
    Srv->FLog = std::make_unique<TMessLog>(AppDir + "log/FServer.log", true, true, false, false,
                                           DefaultFileSystem());
    Srv->FLog->SetMaxLines(1);
    Srv->FLog->SetDebugEnabled(true);
    Srv->FClients = std::make_unique<TClientList>();
    Login(512);
  }

  ~TExchangeFixture() override {
    if (Client.FileHandle >= 0) Fs.Close(Client.FileHandle);
  }

  // A fresh connection logged in with the given block size.
  void Login(int ABlockSize, const std::string& AUser = "john", bool AUploadOnly = false) {
    Ctx = std::make_shared<TFakeContext>();
    Client.Context = Ctx;
    Client.PeerIP = "127.0.0.1";
    Client.UserName = AUser;
    Client.BlockSize = ABlockSize;
    Client.UploadOnly = AUploadOnly;
  }

  void SetSequence(const std::string& AValue) {
    WriteFile(AppDir + "FServer.ini", "[Setup]\r\nFileSequence=" + AValue + "\r\n");
  }

  // Frames the server wrote itself since the last call.
  std::vector<TOutFrame> TakeFrames() {
    auto frames = SplitFrames(Ctx->Written);
    Ctx->Written.clear();
    return frames;
  }

  // Every log file, concatenated.
  std::string LogText() {
    std::string text;
    for (const auto& n : ListNames(AppDir + "log/")) text += ReadFile(AppDir + "log/" + n);
    return text;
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

  // ---- client frames to the handlers; each returns the reply text

  std::string RequestRaw(const std::string& APayload) {
    return Srv->HandleUploadRequest(Client, Data(APayload), static_cast<int>(APayload.size()));
  }
  std::string Request(const std::string& AName, int32_t ASize = 0) {
    return RequestRaw(Int32(ASize) + AName);
  }
  std::string Block(int ASeq, const std::string& AData) {
    std::string p = std::string(1, static_cast<char>(ASeq)) + AData;
    return Srv->HandleUploadBlock(Client, Data(p), static_cast<int>(p.size()));
  }
  std::string Outbox() { return Srv->HandleOutboxRequest(Client, nullptr, 0); }
  std::string Ack(int ASeq) {
    std::string p(1, static_cast<char>(ASeq));
    return Srv->HandleDataAck(Client, Data(p), 1);
  }
  std::string Confirm(int32_t ACount = 0) {
    std::string p = Int32(ACount);
    return Srv->HandleFileConfirm(Client, Data(p), 4);
  }

  // Sends AContent as one upload in blocks of the block size, always going
  // on to the end (a short or empty last block), and returns every reply.
  std::vector<std::string> UploadBlocks(const std::string& AContent) {
    std::vector<std::string> replies;
    const size_t b = static_cast<size_t>(Client.BlockSize);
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
    EXPECT_EQ(Request(AName, static_cast<int32_t>(AContent.size())), "G" + AName.substr(0, AName.find('\0')));
    std::string stored = Client.FilePath;
    Ctx->Written.clear();
    auto replies = UploadBlocks(AContent);
    auto frames = TakeFrames();
    if (replies.back() != "L" || frames.size() != 1 || frames[0].Cmd != 'C' ||
        frames[0].Payload != Int32(static_cast<int32_t>(AContent.size())))
      return "";
    return stored;
  }

  // ---- delivery as a well-behaved client sees it

  // Reads the frames written so far: the announcement and data blocks,
  // acknowledging every full block as it arrives, until the short block.
  // Sequence bytes must count 0, 1, 2, ... modulo 256.
  TReceivedFile ReceiveFile() {
    TReceivedFile f;
    bool announced = false;
    int seq = 0;
    for (int rounds = 0; rounds < 1000000 && !f.Ended; ++rounds) {
      auto frames = TakeFrames();
      if (frames.empty()) break;  // the server waits for something we did not send
      std::vector<int> toAck;
      for (const auto& fr : frames) {
        if (fr.Cmd == 'L' && !announced) {
          EXPECT_GE(fr.Payload.size(), 4u);
          f.AnnouncedSize = GetInt32(fr.Payload, 0);
          f.Name = fr.Payload.size() > 4 ? fr.Payload.substr(4) : "";
          announced = true;
          continue;
        }
        EXPECT_EQ(fr.Cmd, 'P');
        EXPECT_FALSE(f.Ended) << "a block after the short one";
        if (fr.Cmd != 'P' || fr.Payload.empty()) return f;
        EXPECT_EQ(static_cast<uint8_t>(fr.Payload[0]), seq & 0xFF);
        ++seq;
        f.Data += fr.Payload.substr(1);
        if (fr.Payload.size() - 1 < static_cast<size_t>(Client.BlockSize))
          f.Ended = true;
        else
          toAck.push_back(static_cast<uint8_t>(fr.Payload[0]));
      }
      for (int a : toAck) EXPECT_EQ(Ack(a), "");
    }
    EXPECT_TRUE(announced);
    return f;
  }

  // A whole delivery: OutboxRequest, then every file and its confirmation
  // until TransferEnd. AFinal gets the reply that ended it ("X" normally).
  std::vector<TReceivedFile> DeliverAll(std::string* AFinal = nullptr) {
    std::vector<TReceivedFile> files;
    std::string reply = Outbox();
    while (reply.empty() && files.size() < 100) {
      files.push_back(ReceiveFile());
      if (!files.back().Ended) break;
      reply = Confirm(static_cast<int32_t>(files.back().Data.size()));
    }
    if (AFinal) *AFinal = reply;
    return files;
  }

  static std::vector<std::string> Names(const std::vector<TReceivedFile>& AFiles) {
    std::vector<std::string> names;
    for (const auto& f : AFiles) names.push_back(f.Name);
    return names;
  }

  // The data blocks among the frames written since the last call.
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

  ScopedTempDir Tmp;  // first: outlives the server and its log
  const std::string AppDir, RecvDir, UsersDir, Home, Outside;
  TExchangeFs Fs;
  std::unique_ptr<TMoxalFServer> Srv;
  TClientInfo Client;
  std::shared_ptr<TFakeContext> Ctx;
};

// The same with a block size taken from the test's parameter.
class TExchangeBlockFixture : public TExchangeFixture,
                              public ::testing::WithParamInterface<int> {
 protected:
  TExchangeBlockFixture() { Login(GetParam()); }
};

}  // namespace moxf::test
