// The client library against a scripted server: a loopback listener thread
// that plays one conversation and keeps every frame the client sent. Also the
// pure helpers: name reduction, numbered names, stamp and progress texts.
#include "client/MoxfClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"

namespace moxf {
namespace {

using test::ListNames;
using test::RandomBytes;
using test::ReadFile;
using test::ScopedTempDir;
using test::WriteFile;

// ---- the scripted server

// The server's end of the one connection: frames out, frames in (each kept).
class TPeer {
 public:
  explicit TPeer(int AFd) : FFd(AFd) {}
  // MSG_NOSIGNAL matters because the server is a thread of the test itself: writing to a client
  // that has already closed would raise SIGPIPE and end the whole test program.
  void SendRaw(const std::string& ABytes) {
    ::send(FFd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL);
  }
  void Send(char ACmd, const std::string& APayload = "") { SendRaw(EncodeFrame(ACmd, APayload)); }
  // The next frame from the client; false when it closed or stayed silent.
  bool Recv(TFrame& AFrame, int ATimeoutMs = 5000) {
    // Looks into the buffer before the socket, since one recv may bring several frames or a part
    // of one. Whole frames are handed out one per call, and bytes of an unfinished one stay in
    // FBuffer for the next round. The timeout counts anew for each wait, not for the frame as a
    // whole.
    for (;;) {
      if (CutFrame(FBuffer, AFrame) == TCutResult::Frame) {
        // A frame enters the record when a script reads it, not when it arrives. A script whose
        // test counts frames must therefore read on until the client closes.
        Received.push_back(AFrame);
        return true;
      }
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, ATimeoutMs) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      FBuffer.append(buf, static_cast<size_t>(n));
    }
  }
  // Ends the sending direction cleanly (no reset), then drains.
  void HangUp() {
    ::shutdown(FFd, SHUT_WR);
    // Closing a socket with unread input makes TCP send a reset, which could cost the client data
    // still on its way and change the error it reports. Reading until the client closes avoids
    // that.
    DrainUntilClosed();
  }
  // Keeps whatever else arrives until the client closes.
  void DrainUntilClosed() {
    TFrame f;
    while (Recv(f)) {
    }
  }
  std::vector<TFrame> Received;

 private:
  int FFd;
  std::string FBuffer;
};

// Serves a single connection on a thread of its own. The constructor listens before it returns, so
// a client may connect at once and waits in the backlog until the thread accepts. FReceived needs
// no lock: the thread writes it, and Join reads it after the thread has ended. Several scripts
// capture locals of the test by reference, so those must live until the join.
class TFakeServer {
 public:
  using TScript = std::function<void(TPeer&)>;
  explicit TFakeServer(TScript AScript) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks the kernel for a free port; getsockname below finds out which one
    // it gave.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, 1);
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this, script = std::move(AScript)] {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0) return;
      TPeer peer(fd);
      script(peer);
      FReceived = peer.Received;
      ::close(fd);
    });
  }
  ~TFakeServer() {
    // Join may have been called already, and joining twice is an error, as is destroying a thread
    // not yet joined. FListen is closed after the join because the thread polls it and accepts on
    // it.
    if (FThread.joinable()) FThread.join();
    ::close(FListen);
  }
  int Port() const { return FPort; }
  // Waits for the script to end; every frame the client sent.
  std::vector<TFrame> Join() {
    if (FThread.joinable()) FThread.join();
    return FReceived;
  }

 private:
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
  std::vector<TFrame> FReceived;
};

// Prompt, one login, answered with AReply.
void Greet(TPeer& APeer, const std::string& AReply = "L") {
  APeer.Send(kLoginPrompt);
  TFrame f;
  // Takes the first frame as the login without checking it. The first character of AReply is the
  // command and the rest its payload: 'T20240310033015' sends T with a 14-digit stamp.
  if (APeer.Recv(f)) APeer.SendRaw(EncodeFrame(AReply[0], AReply.substr(1)));
}

std::string Int32(int32_t AValue) {
  std::string s;
  PutInt32(s, AValue);
  return s;
}

struct TFile {
  std::string Name;
  std::string Data;
};

// Delivers AFiles as the real server does: at most 8 blocks beyond the last
// acknowledgement, each acknowledgement checked against its block, the next
// file only after a FileConfirm. Stops when the client closes or errs.
void ServeOutbox(TPeer& APeer, const std::vector<TFile>& AFiles, int ABlockSize) {
  TFrame f;
  if (!APeer.Recv(f) || f.Cmd != kOutboxRequest || !f.Payload.empty()) return;
  for (const auto& file : AFiles) {
    APeer.Send(kFileAnnounce, Int32(static_cast<int32_t>(file.Data.size())) + file.Name);
    const size_t bs = static_cast<size_t>(ABlockSize);
    // A block shorter than ABlockSize ends a file, so an exact multiple needs an empty one at the
    // end: 1456 bytes in blocks of 1456 make 2 blocks, 0 bytes make 1, and 153700 bytes in blocks
    // of 512 make 301.
    const int blocks = static_cast<int>(file.Data.size() / bs) + 1;  // the last one is short
    int next = 0, acked = 0;
    while (acked < blocks) {
      // acked - 1 is the last acknowledged block, -1 at the start. With a window of 8, blocks 0 to
      // 7 go out at first, as 7 - (-1) is 8; the acknowledgement of block 0 then lets block 8
      // follow. A client that holds back acknowledgements stalls the delivery here.
      while (next < blocks && next - (acked - 1) <= kWindowBlocks) {
        std::string payload(1, static_cast<char>(next & 0xFF));
        size_t at = static_cast<size_t>(next) * bs;
        payload += file.Data.substr(at, std::min(bs, file.Data.size() - at));
        APeer.Send(kDataBlock, payload);
        ++next;
      }
      // Acknowledgements must come in order, each with the low byte of its own block number, so
      // block 256 is acknowledged as 0.
      if (!APeer.Recv(f) || f.Cmd != kDataAck || f.Payload.size() != 1 ||
          static_cast<uint8_t>(f.Payload[0]) != (acked & 0xFF))
        return;
      ++acked;
    }
    if (!APeer.Recv(f) || f.Cmd != kFileConfirm) return;
  }
  APeer.Send(kTransferEnd);
}

std::vector<TFrame> FramesOf(const std::vector<TFrame>& AFrames, char ACmd) {
  std::vector<TFrame> out;
  for (const auto& f : AFrames)
    if (f.Cmd == ACmd) out.push_back(f);
  return out;
}

// Shares the connect and login steps and gives each test a scratch directory of its own.
class TClientTest : public ::testing::Test {
 protected:
  // Connects AClient to AServer and logs in with ALetter.
  void Open(TMoxfClient& AClient, TFakeServer& AServer, char ALetter = 'U') {
    AClient.SetTimeoutMs(5000);
    ASSERT_TRUE(AClient.Connect("127.0.0.1", AServer.Port()).Ok());
    TLoginResult r = AClient.Login(ALetter, "john", "pw");
    ASSERT_TRUE(r.Status.Ok()) << r.Status.Message;
  }
  ScopedTempDir FDir;
};

// ---- names and texts

TEST(ClientNamesTest, AnnouncedNamesStayInsideTheTargetDir) {
  // The name is what follows the last slash, backslash or colon, so 'C:evil' gives 'evil'. If that
  // leaves nothing, '.' or '..', the result is 'unnamed', while '...' is an ordinary name. Control
  // characters turn into '_'. The explicit length keeps the zero byte in its test string. A long
  // name loses the end of its stem, not its extension.
  const struct {
    std::string Announced;
    std::string Expected;
  } cases[] = {
      {"report.txt", "report.txt"},
      {"dir/report.txt", "report.txt"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\windows\\evil.exe", "evil.exe"},
      {"C:evil", "evil"},
      {"a/b\\c:d", "d"},
      {"../", "unnamed"},
      {"", "unnamed"},
      {".", "unnamed"},
      {"..", "unnamed"},
      {"x:..", "unnamed"},
      {"/..", "unnamed"},
      {"...", "..."},
      {".profile", ".profile"},
      {std::string("a\0/b\nc", 6), "b_c"},
      {std::string("tab\there\x7f", 9), "tab_here_"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},  // 8-bit bytes are kept as they are
      {std::string(300, 'n') + ".txt", std::string(kMaxLocalName - 4, 'n') + ".txt"},
      {std::string(300, 'n'), std::string(kMaxLocalName, 'n')},
  };
  for (const auto& c : cases) {
    std::string got = SanitizeName(c.Announced);
    EXPECT_EQ(got, c.Expected) << "'" << c.Announced << "'";
    EXPECT_EQ(got.find_first_of("/\\:"), std::string::npos);
  }
  // A long name is never cut inside a UTF-8 sequence.
  std::string wide;
  // 150 characters of two bytes make 300 bytes, and the 'x' in front shifts them to odd positions,
  // so a cut at an even length would fall inside one. A last byte of A9 shows that the final
  // character is whole.
  for (int i = 0; i < 150; ++i) wide += "\xC3\xA9";
  std::string cut = SanitizeName("x" + wide);
  EXPECT_LE(cut.size(), kMaxLocalName);
  EXPECT_EQ(cut.back(), '\xA9');
}

TEST(ClientNamesTest, NumberedNamesAndStamps) {
  // The number goes before the last dot, so 'archive.tar.gz' keeps just '.gz' as its extension. A
  // dot at the very start does not count as one: '.profile' gets its number at the end.
  EXPECT_EQ(NumberedName("a.txt", 1), "a_1.txt");
  EXPECT_EQ(NumberedName("archive.tar.gz", 12), "archive.tar_12.gz");
  EXPECT_EQ(NumberedName("readme", 2), "readme_2");
  EXPECT_EQ(NumberedName(".profile", 1), ".profile_1");

  EXPECT_EQ(FormatStamp("20240310033015"), "2024-03-10 03:30:15");
  // A stamp needs exactly 14 digits; 13 or 15 give an empty text instead of a wrong date.
  EXPECT_EQ(FormatStamp("2024031003301"), "");
  EXPECT_EQ(FormatStamp("202403100330150"), "");
  EXPECT_EQ(FormatStamp("2024-3100330150"), "");
}

TEST(ClientNamesTest, ProgressLineFitsTheWidth) {
  const std::string longName(120, 'f');
  // Widths 1 and 5 are too narrow for all the parts of the line, yet it must not run over: a line
  // that is too long, or has a break from the file name in it, would spill onto the next terminal
  // row.
  for (int width : {1, 5, 20, 40, 79, 200}) {
    for (const auto& name : {std::string("a.bin"), longName, std::string("bad\r\nname")}) {
      std::string line = ProgressLine(name, 150000, 300000, 2.5e6, width);
      EXPECT_LE(line.size(), static_cast<size_t>(width)) << width << " " << name;
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    }
  }
  std::string wide = ProgressLine("a.bin", 150000, 300000, 2.5e6, 100);
  EXPECT_NE(wide.find("a.bin"), std::string::npos);
  EXPECT_NE(wide.find("50%"), std::string::npos);
  EXPECT_NE(wide.find("/s"), std::string::npos);
  EXPECT_NE(ProgressLine("empty", 0, 0, 0, 80).find("100%"), std::string::npos);
  EXPECT_NE(ProgressLine(longName, 1, 2, 0, 40).find("..."), std::string::npos);
}

// ---- login

TEST_F(TClientTest, LoginOutcomes) {
  // The letter alone sets the block size, whatever the reply: U gives 512, a gives 1456, D and N
  // give 8192. A refusal leaves the connection open without a login; a malformed stamp or an
  // unexpected frame closes it. A time stamp reply counts as a login.
  const struct {
    char Letter;
    std::string Reply;
    TLoginOutcome Outcome;
    TClientError Error;
    int BlockSize;
    bool StaysConnected;
  } cases[] = {
      {'U', "L", TLoginOutcome::Ready, TClientError::None, 512, true},
      {'D', "L", TLoginOutcome::Ready, TClientError::None, 8192, true},
      {'a', "T20240310033015", TLoginOutcome::TimeStamp, TClientError::None, 1456, true},
      // A refusal still sets the variant at the server, and a retry is allowed.
      {'N', "O", TLoginOutcome::Refused, TClientError::LoginRefused, 8192, true},
      {'a', "T2024", TLoginOutcome::Failed, TClientError::Protocol, 1456, false},
      {'U', "Y\x01", TLoginOutcome::Failed, TClientError::Protocol, 512, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.Letter) + " -> " + c.Reply);
    TFakeServer server([&](TPeer& APeer) {
      Greet(APeer, c.Reply);
      APeer.DrainUntilClosed();
    });
    TMoxfClient client;
    client.SetTimeoutMs(5000);
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()).Ok());
    TLoginResult r = client.Login(c.Letter, "john", "p@ss");
    EXPECT_EQ(r.Outcome, c.Outcome);
    EXPECT_EQ(r.Status.Kind, c.Error) << r.Status.Message;
    EXPECT_EQ(client.BlockSize(), c.BlockSize);
    EXPECT_EQ(client.Connected(), c.StaysConnected);
    EXPECT_EQ(client.LoggedIn(), c.Error == TClientError::None);
    EXPECT_EQ(r.Stamp, c.Outcome == TLoginOutcome::TimeStamp ? "20240310033015" : "");
    // Comes before Join, because the script drains until the client closes; otherwise the join
    // would wait out the 5 seconds of silence.
    client.Close();
    auto frames = server.Join();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Cmd, c.Letter);
    // The password goes out unescaped even with an '@' in it. That stays readable because an
    // account name with one is rejected, which leaves the first '@' as the divider.
    EXPECT_EQ(frames[0].Payload, "john@p@ss");
  }
}

TEST_F(TClientTest, LoginRejectsWhatTheServerCannotParse) {
  TFakeServer server([](TPeer& APeer) {
    APeer.Send(kLoginPrompt);
    APeer.DrainUntilClosed();
  });
  TMoxfClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()).Ok());
  // Each of these is caught before a frame is sent, which the empty record at the end proves: an
  // unknown letter, an account name holding the divider, a block size of 1000, and 8192 together
  // with the second flag.
  EXPECT_EQ(client.Login('Q', "john", "pw").Status.Kind, TClientError::Usage);
  EXPECT_EQ(client.Login('U', "jo@hn", "pw").Status.Kind, TClientError::Usage);
  EXPECT_EQ(client.Login(1000, false, false, "john", "pw").Status.Kind, TClientError::Usage);
  EXPECT_EQ(client.Login(8192, false, true, "john", "pw").Status.Kind, TClientError::Usage);
  client.Close();
  EXPECT_TRUE(server.Join().empty());
}

TEST_F(TClientTest, SilentServerTimesOut) {
  TFakeServer server([](TPeer& APeer) {
    APeer.Send(kLoginPrompt);
    APeer.DrainUntilClosed();  // answers nothing
  });
  TMoxfClient client;
  client.SetTimeoutMs(100);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()).Ok());
  TLoginResult r = client.Login('U', "john", "pw");
  EXPECT_EQ(r.Status.Kind, TClientError::Timeout);
  EXPECT_FALSE(client.Connected());
}

TEST_F(TClientTest, ConnectFailures) {
  TMoxfClient client;
  client.SetTimeoutMs(100);
  // The same client goes through all three failures, so a failed Connect must leave it fit for
  // another try.
  EXPECT_EQ(client.Connect("127.0.0.1", test::FreePort()).Kind, TClientError::ConnectFailed);
  TFakeServer wrongGreeting([](TPeer& APeer) { APeer.Send(kReady); });
  EXPECT_EQ(client.Connect("127.0.0.1", wrongGreeting.Port()).Kind, TClientError::Protocol);
  TFakeServer hangsUp([](TPeer&) {});
  EXPECT_EQ(client.Connect("127.0.0.1", hangsUp.Port()).Kind, TClientError::Broken);
}

// ---- upload

TEST_F(TClientTest, UploadSendsFullBlocksAndEndsWithAShortOne) {
  // A block with less than 512 data bytes ends the upload, so 512 bytes take a full block and an
  // empty one. The last size is 153601: 300 full blocks and one of a single byte, so the sequence
  // byte passes from 255 to 0.
  const struct {
    size_t Size;
    std::vector<size_t> Blocks;  // data bytes per block
  } cases[] = {
      {0, {0}},
      {511, {511}},
      {512, {512, 0}},
      {1000, {512, 488}},
      {512 * 300 + 1, {}},  // past the wrap of the sequence byte; checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    // Plays the receiving server: checks every sequence byte and acknowledges it.
    TFakeServer server([](TPeer& APeer) {
      Greet(APeer);
      TFrame f;
      if (!APeer.Recv(f) || f.Cmd != kUploadRequest) return;
      APeer.Send(kUploadGo, f.Payload.substr(4));
      int32_t count = 0;
      for (int n = 0; APeer.Recv(f) && f.Cmd == kUploadBlock; ++n) {
        if (static_cast<uint8_t>(f.Payload[0]) != (n & 0xFF)) return APeer.Send(kTransferEnd);
        int data = static_cast<int>(f.Payload.size()) - 1;
        count += data;
        if (data >= 512) {
          // An upload acknowledgement names the block expected next, so block 0 is answered with 1
          // and block 255 with 0. In a fetch the block's own number is sent instead.
          APeer.Send(kBlockAck, std::string(1, static_cast<char>((n + 1) & 0xFF)));
          continue;
        }
        // The short block is answered by the byte count and then a ready frame; the client needs
        // both to call the upload complete.
        APeer.Send(kUploadDone, Int32(count));
        APeer.Send(kReady);
        break;
      }
      APeer.DrainUntilClosed();
    });
    TMoxfClient client;
    Open(client, server);
    std::string data = RandomBytes(c.Size, 7);
    std::vector<int64_t> progress;
    TUploadResult r = client.UploadBytes(data, "dir/a.txt",
                                         [&](const std::string& AName, int64_t ADone, int64_t) {
                                           EXPECT_EQ(AName, "dir/a.txt");
                                           progress.push_back(ADone);
                                         });
    EXPECT_TRUE(r.Status.Ok()) << r.Status.Message;
    EXPECT_EQ(r.Confirmed, static_cast<int64_t>(c.Size));
    EXPECT_EQ(r.ServerName, "dir/a.txt");
    EXPECT_TRUE(client.LoggedIn());
    client.Close();
    auto frames = server.Join();
    auto requests = FramesOf(frames, kUploadRequest);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Payload, Int32(static_cast<int32_t>(c.Size)) + "dir/a.txt");
    auto blocks = FramesOf(frames, kUploadBlock);
    std::string joined;
    for (const auto& b : blocks) joined += b.Payload.substr(1);
    EXPECT_EQ(joined, data);
    ASSERT_FALSE(blocks.empty());
    EXPECT_LT(blocks.back().Payload.size(), 513u);
    if (!c.Blocks.empty()) {
      ASSERT_EQ(blocks.size(), c.Blocks.size());
      for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].Payload.size(), c.Blocks[i] + 1);
    } else {
      EXPECT_EQ(blocks.size(), 301u);
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), static_cast<int64_t>(c.Size));
  }
}

TEST_F(TClientTest, UploadReportsWhatGoesWrong) {
  // The server's answers (raw frames): to the request, then to each block in turn.
  auto F = [](char ACmd, const std::string& APayload = "") { return EncodeFrame(ACmd, APayload); };
  const std::string hangUp = "", silence = "-";
  // The 1000 bytes go out as blocks of 512 and 488, so the replies answer the request, the first
  // block and the last one. A refusal is an orderly answer and keeps the connection; a wrong
  // sequence or count, a hang-up or silence leaves the two sides out of step and closes it.
  const struct {
    const char* What;
    std::vector<std::string> Replies;
    TClientError Error;
    bool StaysConnected;
  } cases[] = {
      {"request refused", {F('X')}, TClientError::ServerRefused, true},
      {"block refused", {F('G', "a"), F('X')}, TClientError::ServerRefused, true},
      {"last block refused", {F('G', "a"), F('Y', "\x01"), F('X')}, TClientError::ServerRefused,
       true},
      {"wrong next sequence", {F('G', "a"), F('Y', "\x02")}, TClientError::Protocol, false},
      {"wrong count", {F('G', "a"), F('Y', "\x01"), F('C', Int32(1)) + F('L')},
       TClientError::Protocol, false},
      {"no ready after done", {F('G', "a"), F('Y', "\x01"), F('C', Int32(1000)) + F('Y', "\x02")},
       TClientError::Protocol, false},
      {"hang-up after the request", {hangUp}, TClientError::Broken, false},
      {"hang-up after a block", {F('G', "a"), hangUp}, TClientError::Broken, false},
      {"silence after a block", {F('G', "a"), silence}, TClientError::Timeout, false},
      {"prompt instead of go", {F('O')}, TClientError::Protocol, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TFakeServer server([&](TPeer& APeer) {
      Greet(APeer);
      for (const auto& reply : c.Replies) {
        TFrame f;
        if (!APeer.Recv(f)) return;
        if (reply == hangUp) return APeer.HangUp();
        if (reply == silence) break;
        APeer.SendRaw(reply);
      }
      APeer.DrainUntilClosed();
    });
    TMoxfClient client;
    Open(client, server);
    // Shortened after the login, so that the silent case ends soon. It has to stay below the 5
    // seconds of Recv, or the server would hang up first and the error would be Broken instead of
    // Timeout.
    client.SetTimeoutMs(300);
    TUploadResult r = client.UploadBytes(RandomBytes(1000, 1), "a");
    EXPECT_EQ(r.Status.Kind, c.Error) << r.Status.Message;
    EXPECT_FALSE(r.Status.Message.empty());
    EXPECT_EQ(client.Connected(), c.StaysConnected);
    client.Close();
  }
}

TEST_F(TClientTest, LocalReadFailureNeverCompletesATruncatedUpload) {
  test::TFaultFileSystem fs;
  WriteFile(FDir / "three.bin", RandomBytes(3 * 512 + 10, 3));
  TFakeServer server([](TPeer& APeer) {
    Greet(APeer);
    TFrame f;
    if (!APeer.Recv(f)) return;
    APeer.Send(kUploadGo, "three.bin");
    for (int n = 1; APeer.Recv(f); ++n) APeer.Send(kBlockAck, std::string(1, static_cast<char>(n)));
  });
  TMoxfClient client(fs);
  Open(client, server);
  // The request still goes out after the first read, and block 0 holds what that read got; the
  // failure hits the data for block 1.
  fs.FailAt(test::TFaultFileSystem::kRead, 2);  // the first read happens before the request
  TUploadResult r = client.Upload(FDir / "three.bin", "");
  EXPECT_EQ(r.Status.Kind, TClientError::LocalFile);
  // A short block now would tell the server that the file is complete, so the client drops the
  // connection instead.
  EXPECT_FALSE(client.Connected());
  auto blocks = FramesOf(server.Join(), kUploadBlock);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Payload.size(), 513u);  // a full block: the server's file stays unfinished
}

TEST_F(TClientTest, UnreadableFileSendsNothing) {
  TFakeServer server([](TPeer& APeer) {
    Greet(APeer);
    APeer.DrainUntilClosed();
  });
  TMoxfClient client;
  Open(client, server);
  test::MakeDirs(FDir / "sub");
  EXPECT_EQ(client.Upload(FDir / "missing", "").Status.Kind, TClientError::LocalFile);
  EXPECT_EQ(client.Upload(FDir / "sub", "").Status.Kind, TClientError::LocalFile);
  EXPECT_TRUE(client.Connected());
  client.Close();
  EXPECT_EQ(server.Join().size(), 1u);  // the login only
}

// ---- fetch

TEST_F(TClientTest, FetchAcknowledgesEveryBlockAcrossTheSequenceWrap) {
  // 300 full blocks and a short one: the sequence byte wraps, and the server
  // sends a block only when the window allows it.
  const std::string data = RandomBytes(300 * 512 + 100, 11);
  TFakeServer server([&](TPeer& APeer) {
    Greet(APeer);
    ServeOutbox(APeer, {{"big.bin", data}}, 512);
    APeer.DrainUntilClosed();
  });
  TMoxfClient client;
  Open(client, server);
  int64_t lastDone = -1;
  TFetchResult r = client.Fetch(FDir.Path(), [&](const std::string& AName, int64_t ADone,
                                                 int64_t ATotal) {
    EXPECT_EQ(AName, "big.bin");
    EXPECT_EQ(ATotal, static_cast<int64_t>(data.size()));
    EXPECT_GT(ADone, lastDone);
    lastDone = ADone;
  });
  ASSERT_TRUE(r.Status.Ok()) << r.Status.Message;
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].Path, FDir / "big.bin");
  EXPECT_EQ(r.Files[0].Bytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(ReadFile(FDir / "big.bin"), data);
  EXPECT_EQ(ListNames(FDir.Path()), std::vector<std::string>{"big.bin"});
  client.Close();

  auto frames = server.Join();
  ASSERT_GE(frames.size(), 3u);
  auto acks = FramesOf(frames, kDataAck);
  ASSERT_EQ(acks.size(), 301u);
  for (size_t i = 0; i < acks.size(); ++i)
    ASSERT_EQ(acks[i].Payload, std::string(1, static_cast<char>(i & 0xFF))) << i;
  EXPECT_EQ(frames.back().Cmd, kFileConfirm);  // only after the last block
  EXPECT_EQ(frames.back().Payload, Int32(static_cast<int32_t>(data.size())));
}

TEST_F(TClientTest, FetchNeverOverwritesAndKeepsNamesInside) {
  // Both names are taken, so the first 'a.txt' has to become a_2.txt. The second file reduces to
  // the same name, finds that one taken as well and becomes a_3.txt.
  WriteFile(FDir / "a.txt", "old");
  WriteFile(FDir / "a_1.txt", "old 1");
  const std::vector<TFile> files = {
      {"dir/a.txt", "first"},
      {"..\\a.txt", RandomBytes(1456, 2)},  // a whole block, then an empty one
      {"../../escape", "x"},
      {"", ""},
  };
  TFakeServer server([&](TPeer& APeer) {
    Greet(APeer, "L");
    ServeOutbox(APeer, files, 1456);
    APeer.DrainUntilClosed();
  });
  TMoxfClient client;
  // The letter must match the 1456 given to ServeOutbox, since both sides tell the end of a file
  // by a block shorter than that.
  Open(client, server, 'A');
  std::vector<std::string> done;
  // The path ends in a slash, so this names a directory that does not exist. The fetch fails
  // before it asks for anything; the next one then works on the same connection.
  TFetchResult r = client.Fetch(FDir.Path() + "in", nullptr, nullptr);  // no such dir
  EXPECT_EQ(r.Status.Kind, TClientError::LocalFile);
  r = client.Fetch(FDir.Path().substr(0, FDir.Path().size() - 1), nullptr,
                   [&](const TFetchedFile& AFile) { done.push_back(AFile.Name); });
  ASSERT_TRUE(r.Status.Ok()) << r.Status.Message;
  EXPECT_EQ(done, (std::vector<std::string>{"a_2.txt", "a_3.txt", "escape", "unnamed"}));
  EXPECT_EQ(ReadFile(FDir / "a.txt"), "old");
  EXPECT_EQ(ReadFile(FDir / "a_1.txt"), "old 1");
  EXPECT_EQ(ReadFile(FDir / "a_2.txt"), "first");
  EXPECT_EQ(ReadFile(FDir / "a_3.txt"), files[1].Data);
  EXPECT_EQ(ReadFile(FDir / "escape"), "x");
  EXPECT_EQ(ListNames(FDir.Path()),
            (std::vector<std::string>{"a.txt", "a_1.txt", "a_2.txt", "a_3.txt", "escape", "unnamed"}));
  EXPECT_EQ(r.Files[1].Announced, "..\\a.txt");
  client.Close();
  EXPECT_EQ(FramesOf(server.Join(), kFileConfirm).size(), 4u);
}

TEST_F(TClientTest, NothingToFetch) {
  TFakeServer server([](TPeer& APeer) {
    Greet(APeer);
    TFrame f;
    if (APeer.Recv(f)) APeer.Send(kTransferEnd);
    APeer.DrainUntilClosed();
  });
  TMoxfClient client;
  Open(client, server);
  TFetchResult r = client.Fetch(FDir.Path());
  EXPECT_TRUE(r.Status.Ok());
  EXPECT_TRUE(r.Files.empty());
  EXPECT_TRUE(client.Connected());
}

TEST_F(TClientTest, BrokenDeliveryLeavesNoFileAndSendsNoConfirm) {
  const std::string full(512, 'd');
  auto block = [&](int ASeq, const std::string& AData) {
    return EncodeFrame(kDataBlock, std::string(1, static_cast<char>(ASeq)) + AData);
  };
  const struct {
    const char* What;
    std::string Stream;  // what the server sends after the announcement, then it hangs up
    bool StaySilent;
    TClientError Error;
  } cases[] = {
      {"hang-up after three blocks", block(0, full) + block(1, full) + block(2, full), false,
       TClientError::Broken},
      {"hang-up inside a block", block(0, full) + block(1, full).substr(0, 100), false,
       TClientError::Broken},
      {"hang-up right after the announcement", "", false, TClientError::Broken},
      {"block out of sequence", block(0, full) + block(2, full), false, TClientError::Protocol},
      {"another frame instead of a block", block(0, full) + EncodeFrame(kTransferEnd, ""), false,
       TClientError::Protocol},
      {"empty block frame", EncodeFrame(kDataBlock, ""), false, TClientError::Protocol},
      {"silence after two blocks", block(0, full) + block(1, full), true, TClientError::Timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ScopedTempDir target;
    TFakeServer server([&](TPeer& APeer) {
      Greet(APeer);
      TFrame f;
      if (!APeer.Recv(f)) return;
      // 2000 bytes take three full blocks and one of 464, so each stream in the table ends or goes
      // wrong before the file is complete.
      APeer.Send(kFileAnnounce, Int32(2000) + "part.bin");
      APeer.SendRaw(c.Stream);
      if (c.StaySilent)
        APeer.DrainUntilClosed();
      else
        APeer.HangUp();
    });
    TMoxfClient client;
    Open(client, server);
    client.SetTimeoutMs(300);
    TFetchResult r = client.Fetch(target.Path());
    EXPECT_EQ(r.Status.Kind, c.Error) << r.Status.Message;
    EXPECT_TRUE(r.Files.empty());
    EXPECT_FALSE(client.Connected());
    // The blocks that did arrive must leave no trace, neither under the final name nor under a
    // temporary one.
    EXPECT_TRUE(ListNames(target.Path()).empty());
    EXPECT_TRUE(FramesOf(server.Join(), kFileConfirm).empty());
  }
}

TEST_F(TClientTest, LocalFailureWhileStoringSendsNoConfirm) {
  using FS = test::TFaultFileSystem;
  // At counts the calls of that operation from 1. one.txt has 700 bytes, which make two blocks of
  // 512 and 188, so the third write is the first one for two.txt.
  const struct {
    FS::TOp Op;
    int At;
    size_t Confirms;                  // files confirmed before the failure
    std::vector<std::string> Left;    // what the target dir holds afterwards
  } cases[] = {
      {FS::kCreate, 1, 0, {}},
      {FS::kWrite, 1, 0, {}},
      {FS::kSync, 1, 0, {}},
      {FS::kRename, 1, 0, {}},
      // The second file fails; the first one is whole and confirmed.
      {FS::kSync, 2, 1, {"one.txt"}},
      {FS::kWrite, 3, 1, {"one.txt"}},
      // Renamed but the directory not flushed: kept (it is whole), yet not confirmed.
      {FS::kSyncDir, 1, 0, {"one.txt"}},
  };
  const std::vector<TFile> files = {{"one.txt", RandomBytes(700, 4)}, {"two.txt", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Op) + "@" + std::to_string(c.At));
    ScopedTempDir target;
    FS fs;
    fs.FailAt(c.Op, c.At);
    TFakeServer server([&](TPeer& APeer) {
      Greet(APeer);
      ServeOutbox(APeer, files, 512);
      APeer.DrainUntilClosed();
    });
    TMoxfClient client(fs);
    Open(client, server);
    TFetchResult r = client.Fetch(target.Path());
    EXPECT_EQ(r.Status.Kind, TClientError::LocalFile) << r.Status.Message;
    EXPECT_EQ(r.Files.size(), c.Confirms);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(ListNames(target.Path()), c.Left);
    // The client's list of files and the confirmations sent must agree: a file is reported exactly
    // when the server was told of it.
    EXPECT_EQ(FramesOf(server.Join(), kFileConfirm).size(), c.Confirms);
  }
}

TEST_F(TClientTest, CallsNeedALogin) {
  TFakeServer server([](TPeer& APeer) {
    APeer.Send(kLoginPrompt);
    APeer.DrainUntilClosed();
  });
  TMoxfClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()).Ok());
  // Being connected is not enough: both calls are turned down locally, and the empty record below
  // shows that no request went out.
  EXPECT_EQ(client.UploadBytes("x", "x").Status.Kind, TClientError::Usage);
  EXPECT_EQ(client.Fetch(FDir.Path()).Status.Kind, TClientError::Usage);
  client.Close();
  EXPECT_TRUE(server.Join().empty());
}

}  // namespace
}  // namespace moxf
