// The frame reader and dispatcher against scripted connections: login
// variants, the gate before login, split, joined, empty and bad frames, read
// failures, what reaches the log, and LastActive.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/ProtocolFixture.h"

namespace moxf {
namespace {

using test::At;
using test::kOneSecond;
using test::kPassword;
using test::P;
using test::TFakeContext;

const std::string kPeer = P("127.0.0.1");
std::string Good(const std::string& AAccount = "john") { return AAccount + "@" + kPassword; }

class DispatcherTest : public test::ProtocolFixture {
 protected:
  void SetUp() override {
    ProtocolFixture::SetUp();
    AddAccount("john");
  }
  // The one reply of one call, checked to be the only frame written.
  static std::string OnlyReply(const std::shared_ptr<TFakeContext>& AContext) {
    auto frames = TakeReplies(AContext);
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1) return "?";
    return std::string(1, frames[0].Cmd) + frames[0].Payload;
  }
};

TEST_F(DispatcherTest, ConnectSendsThePrompt) {
  auto ctx = Connect();
  EXPECT_EQ(ctx->Written, std::string("O\0\0", 3));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{kPeer + "Connection",
                                                  kPeer + "Sent 'O' plus 0 byte(s)"}));
}

struct TLetterCase {
  char Letter;
  int BlockSize;
  bool UploadOnly;
  bool TimeStamp;
};
const TLetterCase kLetters[] = {
    {'O', 512, true, false},   {'U', 512, false, false},  {'A', 1456, false, false},
    {'E', 1456, true, false},  {'a', 1456, false, true},  {'e', 1456, true, true},
    {'D', 8192, false, false}, {'N', 8192, true, false},
};

TEST_F(DispatcherTest, EachLoginLetterAcceptedSetsItsVariant) {
  for (const auto& c : kLetters) {
    SCOPED_TRACE(c.Letter);
    auto ctx = Connect();
    TakeReplies(ctx);
    size_t mark = Mark();
    Send(ctx, EncodeFrame(c.Letter, Good()));
    // No TimeZone.ini: the stamp is the unshifted local time of the clock.
    EXPECT_EQ(OnlyReply(ctx), c.TimeStamp ? "T20240310033015" : "L");
    TClientInfo& r = Record(ctx);
    EXPECT_EQ(r.UserName, "john");
    EXPECT_EQ(r.BlockSize, c.BlockSize);
    EXPECT_EQ(r.UploadOnly, c.UploadOnly);
    std::string len = std::to_string(Good().size());
    std::string letter(1, c.Letter);
    std::vector<std::string> expected = {
        kPeer + "Got " + std::to_string(Good().size() + 3) + " bytes",
        kPeer + "Got Cmd - '" + letter + "' and Size - " + len,
        kPeer + "Read '" + letter + "' plus " + len + " byte(s) - john",
    };
    if (c.TimeStamp) expected.push_back(kPeer + "Warning!! No time zone info for user john");
    expected.push_back(kPeer + (c.TimeStamp ? "Sent 'T' plus 14 byte(s)" : "Sent 'L' plus 0 byte(s)"));
    EXPECT_EQ(LinesSince(mark), expected);
  }
}

TEST_F(DispatcherTest, EachLoginLetterRefusedStillSetsItsVariant) {
  for (const auto& c : kLetters) {
    SCOPED_TRACE(c.Letter);
    auto ctx = Connect();
    TakeReplies(ctx);
    Send(ctx, EncodeFrame(c.Letter, "john@wrong"));
    EXPECT_EQ(OnlyReply(ctx), "O");
    TClientInfo& r = Record(ctx);
    EXPECT_EQ(r.UserName, "");
    EXPECT_EQ(r.BlockSize, c.BlockSize);
    EXPECT_EQ(r.UploadOnly, c.UploadOnly);
    EXPECT_TRUE(Logged(kPeer + "Access denied john - Invalid Password"));
  }
}

TEST_F(DispatcherTest, RefusedLoginBeforeLoginOnlySetsTheVariant) {
  auto ctx = Connect();
  TakeReplies(ctx);
  Send(ctx, EncodeFrame('N', "nobody@" + std::string(kPassword)));
  EXPECT_EQ(OnlyReply(ctx), "O");
  EXPECT_EQ(Record(ctx).UserName, "");
  EXPECT_EQ(Record(ctx).BlockSize, 8192);
  EXPECT_TRUE(Record(ctx).UploadOnly);
  EXPECT_TRUE(Logged(kPeer + "Access denied nobody - No Home Directory"));
}

TEST_F(DispatcherTest, RefusedLoginAfterAcceptedKeepsTheAccount) {
  auto ctx = LoggedIn('U');
  Send(ctx, EncodeFrame('N', "john@wrong"));
  EXPECT_EQ(OnlyReply(ctx), "O");
  EXPECT_EQ(Record(ctx).UserName, "john");
  EXPECT_EQ(Record(ctx).BlockSize, 8192);
  EXPECT_TRUE(Record(ctx).UploadOnly);
  // A login without '@' is refused too and leaves the account as it was.
  Send(ctx, EncodeFrame('A', "mary"));
  EXPECT_EQ(OnlyReply(ctx), "O");
  EXPECT_EQ(Record(ctx).UserName, "john");
  EXPECT_EQ(Record(ctx).BlockSize, 1456);
  EXPECT_FALSE(Record(ctx).UploadOnly);
  // Still logged in: 'M' is ignored instead of answered with the prompt.
  Send(ctx, EncodeFrame('M', ""));
  EXPECT_TRUE(TakeReplies(ctx).empty());
  // A later accepted login switches the account.
  AddAccount("mary");
  Send(ctx, EncodeFrame('D', Good("mary")));
  EXPECT_EQ(OnlyReply(ctx), "L");
  EXPECT_EQ(Record(ctx).UserName, "mary");
}

TEST_F(DispatcherTest, EveryOtherFrameBeforeLoginGetsThePrompt) {
  std::string request;
  PutInt32(request, 10);
  request += "report.txt";
  std::string confirm;
  PutInt32(confirm, 10);
  const struct {
    char Cmd;
    std::string Payload;
  } cases[] = {
      {'L', ""},                                     // OutboxRequest
      {'L', request},                                // UploadRequest
      {'G', std::string(1, '\0') + "data"},          // UploadBlock
      {'Z', std::string(1, '\0')},                   // DataAck
      {'C', confirm},                                // FileConfirm
      {'M', ""}, {'X', "x"}, {'Q', "?"}, {'T', ""}, {'P', "p"},
      {'o', Good()}, {'u', Good()}, {'n', Good()},   // not login letters
      {'\0', ""}, {'\x7F', ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Cmd));
    auto ctx = Connect();
    TakeReplies(ctx);
    // A refused login first sets a block size, which the frame leaves alone.
    Send(ctx, EncodeFrame('A', "john@wrong"));
    TakeReplies(ctx);
    size_t mark = Mark();
    Send(ctx, EncodeFrame(c.Cmd, c.Payload));
    EXPECT_EQ(OnlyReply(ctx), "O");
    EXPECT_EQ(Record(ctx).UserName, "");
    EXPECT_EQ(Record(ctx).BlockSize, 1456);
    EXPECT_FALSE(Record(ctx).UploadOnly);
    auto lines = LinesSince(mark);
    EXPECT_NE(std::find(lines.begin(), lines.end(), kPeer + "Unknown Cmd - \\x00"), lines.end());
    EXPECT_EQ(lines.back(), kPeer + "Sent 'O' plus 0 byte(s)");
    bool readLine = false;
    for (const auto& l : lines) readLine = readLine || l.starts_with(kPeer + "Read '");
    EXPECT_EQ(readLine, c.Cmd != 'G' && c.Cmd != 'Z');
  }
  // No upload was started, no file created.
  EXPECT_TRUE(test::ListNames(RecvDir()).empty());
}

TEST_F(DispatcherTest, MAndXAfterLoginAreNotAnsweredOtherLettersAreUnknown) {
  auto ctx = LoggedIn();
  for (char cmd : {'M', 'X'}) {
    size_t mark = Mark();
    Send(ctx, EncodeFrame(cmd, "anything"));
    EXPECT_TRUE(ctx->Written.empty()) << cmd;
    for (const auto& l : LinesSince(mark)) EXPECT_EQ(l.find("Unknown Cmd"), std::string::npos) << l;
  }
  const struct {
    char Cmd;
    const char* Shown;
  } unknown[] = {{'Q', "Q"}, {'T', "T"}, {'\x1B', "\\x1B"}, {'\0', "\\x00"}};
  for (const auto& u : unknown) {
    size_t mark = Mark();
    Send(ctx, EncodeFrame(u.Cmd, ""));
    EXPECT_TRUE(ctx->Written.empty()) << u.Shown;
    auto lines = LinesSince(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kPeer + "Unknown Cmd - " + u.Shown);
  }
  EXPECT_EQ(Record(ctx).UserName, "john");
}

TEST_F(DispatcherTest, FrameFedByteByByteIsHandledOnceComplete) {
  auto ctx = Connect();
  TakeReplies(ctx);
  const std::string frame = EncodeFrame('U', Good());
  const size_t total = frame.size();
  for (size_t i = 1; i <= total; ++i) {
    SCOPED_TRACE(i);
    size_t mark = Mark();
    Send(ctx, frame.substr(i - 1, 1));
    std::vector<std::string> expected = {kPeer + "Got 1 bytes"};
    if (i >= 3 && i < total)
      expected.push_back(kPeer + "Need " + std::to_string(total - i) +
                         " more bytes to complete message");
    if (i == total) {
      expected.push_back(kPeer + "Got Cmd - 'U' and Size - " + std::to_string(total - 3));
      expected.push_back(kPeer + "Read 'U' plus " + std::to_string(total - 3) + " byte(s) - john");
      expected.push_back(kPeer + "Sent 'L' plus 0 byte(s)");
    }
    EXPECT_EQ(LinesSince(mark), expected);
    EXPECT_EQ(ctx->Written.empty(), i < total);
    // A call that brings no bytes logs nothing.
    mark = Mark();
    FServer.ServerExecute(ctx);
    EXPECT_TRUE(LinesSince(mark).empty());
  }
  EXPECT_EQ(OnlyReply(ctx), "L");
  EXPECT_TRUE(Record(ctx).RxBuffer.empty());
  // Nothing more is sent however often the reader runs.
  for (int i = 0; i < 3; ++i) FServer.ServerExecute(ctx);
  EXPECT_TRUE(ctx->Written.empty());
}

TEST_F(DispatcherTest, UnevenSplitsNeedTheRightCount) {
  auto ctx = LoggedIn();
  const std::string frame = EncodeFrame('M', std::string(40, 'm'));  // 43 bytes
  const struct {
    size_t Bytes;
    std::vector<std::string> Lines;
  } steps[] = {
      {2, {kPeer + "Got 2 bytes"}},
      {1, {kPeer + "Got 1 bytes", kPeer + "Need 40 more bytes to complete message"}},
      {30, {kPeer + "Got 30 bytes", kPeer + "Need 10 more bytes to complete message"}},
      {10,
       {kPeer + "Got 10 bytes", kPeer + "Got Cmd - 'M' and Size - 40",
        kPeer + "Read 'M' plus 40 byte(s) - " + std::string(40, 'm')}},
  };
  size_t at = 0;
  for (const auto& s : steps) {
    size_t mark = Mark();
    Send(ctx, frame.substr(at, s.Bytes));
    at += s.Bytes;
    EXPECT_EQ(LinesSince(mark), s.Lines) << at;
  }
  EXPECT_TRUE(Record(ctx).RxBuffer.empty());
  EXPECT_TRUE(ctx->Written.empty());
}

TEST_F(DispatcherTest, TwoFramesInOneReadAreHandledInOrderOverTwoCalls) {
  auto ctx = Connect();
  TakeReplies(ctx);
  // An accepted login and a 3-byte login without '@' (refused, no line).
  size_t mark = Mark();
  Send(ctx, EncodeFrame('U', Good()) + EncodeFrame('O', ""));
  EXPECT_EQ(OnlyReply(ctx), "L");
  auto lines = LinesSince(mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(), kPeer + "Unused - 3"), lines.end());
  EXPECT_EQ(Record(ctx).RxBuffer, std::string("O\0\0", 3));
  EXPECT_FALSE(Record(ctx).UploadOnly);
  // The second frame is already complete: handled without reading again.
  const int reads = ctx->Reads;
  mark = Mark();
  FServer.ServerExecute(ctx);
  EXPECT_EQ(ctx->Reads, reads);
  EXPECT_EQ(OnlyReply(ctx), "O");
  EXPECT_EQ(LinesSince(mark),
            (std::vector<std::string>{kPeer + "Got Cmd - 'O' and Size - 0",
                                      kPeer + "Read 'O' plus 0 byte(s) - ",
                                      kPeer + "Sent 'O' plus 0 byte(s)"}));
  EXPECT_EQ(Record(ctx).UserName, "john");
  EXPECT_TRUE(Record(ctx).UploadOnly);
  EXPECT_TRUE(Record(ctx).RxBuffer.empty());
}

TEST_F(DispatcherTest, LengthZeroFrameIsCompleteWithItsHeader) {
  auto ctx = LoggedIn();
  Send(ctx, std::string("M\0", 2));
  EXPECT_EQ(Record(ctx).RxBuffer.size(), 2u);
  size_t mark = Mark();
  Send(ctx, std::string(1, '\0'));
  EXPECT_EQ(LinesSince(mark),
            (std::vector<std::string>{kPeer + "Got 1 bytes", kPeer + "Got Cmd - 'M' and Size - 0",
                                      kPeer + "Read 'M' plus 0 byte(s) - "}));
  EXPECT_TRUE(Record(ctx).RxBuffer.empty());
  EXPECT_TRUE(ctx->Written.empty());
}

TEST_F(DispatcherTest, LargestFrameSpanningTwoReadsIsHandled) {
  auto ctx = LoggedIn();
  const std::string payload = test::RandomBytes(32767, 7);
  Send(ctx, EncodeFrame('M', payload));
  // The reader takes at most 32768 bytes per read; the rest comes next call.
  EXPECT_TRUE(Logged(kPeer + "Need 2 more bytes to complete message"));
  FServer.ServerExecute(ctx);
  EXPECT_TRUE(Logged(kPeer + "Got Cmd - 'M' and Size - 32767"));
  EXPECT_TRUE(Record(ctx).RxBuffer.empty());
  EXPECT_TRUE(ctx->Written.empty());
}

TEST_F(DispatcherTest, NegativeLengthClosesTheConnectionOnce) {
  const std::string headers[] = {std::string("U\xFF\xFF", 3), std::string("L\x00\x80", 3),
                                 std::string("G\x10\xF0", 3) + "payload"};
  for (const auto& header : headers) {
    SCOPED_TRACE(static_cast<int>(static_cast<uint8_t>(header[2])));
    auto ctx = LoggedIn();
    size_t mark = Mark();
    Send(ctx, header);
    EXPECT_TRUE(ctx->DisconnectCalled);
    EXPECT_TRUE(ctx->Written.empty());
    EXPECT_TRUE(Record(ctx).RxBuffer.empty());
    auto lines = LinesSince(mark);
    EXPECT_GE(lines.size(), 2u) << "the bad length is logged";
    for (const auto& l : lines) EXPECT_EQ(l.find("Got Cmd"), std::string::npos) << l;
    // Even a connection that still reports itself connected does not meet
    // the frame again.
    ctx->IsConnected = true;
    ctx->DisconnectCalled = false;
    mark = Mark();
    for (int i = 0; i < 3; ++i) FServer.ServerExecute(ctx);
    EXPECT_FALSE(ctx->DisconnectCalled);
    EXPECT_TRUE(LinesSince(mark).empty());
    EXPECT_TRUE(ctx->Written.empty());
  }
}

TEST_F(DispatcherTest, NegativeLengthAfterAGoodFrameInTheSameRead) {
  auto ctx = Connect();
  TakeReplies(ctx);
  Send(ctx, EncodeFrame('U', Good()) + std::string("M\xFF\xFF", 3));
  EXPECT_EQ(OnlyReply(ctx), "L");
  EXPECT_FALSE(ctx->DisconnectCalled);
  FServer.ServerExecute(ctx);
  EXPECT_TRUE(ctx->DisconnectCalled);
  EXPECT_TRUE(ctx->Written.empty());
}

TEST_F(DispatcherTest, NotConnectedCallReadsNothing) {
  auto ctx = Connect();
  ctx->IsConnected = false;
  ctx->Feed(EncodeFrame('U', Good()));
  const int reads = ctx->Reads;
  size_t mark = Mark();
  FServer.ServerExecute(ctx);
  EXPECT_EQ(ctx->Reads, reads);
  EXPECT_TRUE(LinesSince(mark).empty());
  EXPECT_EQ(Record(ctx).UserName, "");
}

TEST_F(DispatcherTest, GracefulCloseDrainsAndDisconnects) {
  auto ctx = Connect();
  TakeReplies(ctx);
  const std::string frame = EncodeFrame('U', Good());
  ctx->Feed(frame.substr(0, 5));
  ctx->FeedClose();
  ctx->Feed(frame.substr(5));  // arrives after the close: drained, never read
  FServer.ServerExecute(ctx);
  EXPECT_FALSE(ctx->DisconnectCalled);
  size_t mark = Mark();
  FServer.ServerExecute(ctx);
  EXPECT_TRUE(ctx->DisconnectCalled);
  EXPECT_TRUE(LinesSince(mark).empty());
  // Nothing is left to read and nothing was answered.
  std::string data, error;
  EXPECT_EQ(ctx->ReadAvailable(data, 0, 100, error), TReadResult::Ok);
  EXPECT_TRUE(data.empty());
  EXPECT_TRUE(ctx->Written.empty());
  EXPECT_EQ(Record(ctx).UserName, "");
  // The disconnect handler then frees the record.
  FServer.ServerDisconnect(ctx);
  EXPECT_TRUE(Logged(kPeer + "Disconnect from \"\""));
  EXPECT_TRUE(FServer.FClients->Items.empty());
}

TEST_F(DispatcherTest, FramesBufferedBeforeTheCloseAreStillHandled) {
  auto ctx = Connect();
  TakeReplies(ctx);
  ctx->Feed(EncodeFrame('U', Good()) + EncodeFrame('M', ""));
  ctx->FeedClose();
  FServer.ServerExecute(ctx);
  EXPECT_EQ(OnlyReply(ctx), "L");
  FServer.ServerExecute(ctx);  // the buffered 'M'
  EXPECT_TRUE(Logged(kPeer + "Got Cmd - 'M' and Size - 0"));
  EXPECT_FALSE(ctx->DisconnectCalled);
  FServer.ServerExecute(ctx);  // now the close
  EXPECT_TRUE(ctx->DisconnectCalled);
}

TEST_F(DispatcherTest, FailedReadIsFlushedEvenWithDebugOff) {
  FServer.FLog->SetDebugEnabled(false);
  auto ctx = Connect();
  TakeReplies(ctx);
  const std::string frame = EncodeFrame('U', Good());
  ctx->Feed(frame.substr(0, 4));
  ctx->FeedFailure("Connection reset by peer");
  ctx->FeedFailure("bad\r\n12:00:00.000 01/01/24 - forged");
  ctx->Feed(frame.substr(4));
  for (int i = 0; i < 4; ++i) FServer.ServerExecute(ctx);
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"Exception - ReadBytes: Connection reset by peer",
                                      "Exception - ReadBytes: bad\\x0D\\x0A12:00:00.000 01/01/24 - forged"}));
  // The call went on with no bytes read; the frame completed later.
  EXPECT_FALSE(ctx->DisconnectCalled);
  EXPECT_EQ(OnlyReply(ctx), "L");
  EXPECT_EQ(Record(ctx).UserName, "john");
}

TEST_F(DispatcherTest, LoginReadLineShowsOnlyTheAccount) {
  const struct {
    char Letter;
    std::string Setting;
    std::string Payload;
    const char* Shown;
  } cases[] = {
      {'U', kPassword, "john@" + std::string(kPassword), "john"},
      {'a', kPassword, "john@" + std::string(kPassword), "john"},
      {'N', kPassword, "john@Wr0ngPassw0rd", "john"},
      {'U', "Sec@ret#Pw1", "john@Sec@ret#Pw1", "john"},
      {'e', "Sec@ret#Pw1", "john@Wr@ngPassw0rd", "john"},
      {'D', kPassword, "@Wr0ngPassw0rd", ""},
      {'E', kPassword, "no-such-user@" + std::string(kPassword), "no-such-user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Payload);
    FServer.FAccessPassword = c.Setting;
    auto ctx = Connect();
    Send(ctx, EncodeFrame(c.Letter, c.Payload));
    EXPECT_TRUE(Logged(kPeer + "Read '" + std::string(1, c.Letter) + "' plus " +
                       std::to_string(c.Payload.size()) + " byte(s) - " + c.Shown));
    const std::string tried = c.Payload.substr(c.Payload.find('@') + 1);
    EXPECT_EQ(LogText().find(tried), std::string::npos) << "the password reached the log";
    EXPECT_EQ(LogText().find(c.Setting), std::string::npos) << "the setting reached the log";
  }
}

TEST_F(DispatcherTest, LastActiveFollowsArrivingBytesAndFrames) {
  const TDateTime t0 = FClock;
  auto ctx = Connect();
  EXPECT_EQ(Record(ctx).LastActive.load(), t0);
  // Nothing arrives: the old value stays.
  FClock = t0 + 100 * kOneSecond;
  FServer.ServerExecute(ctx);
  EXPECT_EQ(Record(ctx).LastActive.load(), t0);
  // Part of a frame arrives.
  const std::string frame = EncodeFrame('U', Good());
  Send(ctx, frame.substr(0, 2));
  EXPECT_EQ(Record(ctx).LastActive.load(), t0 + 100 * kOneSecond);
  // The rest completes it.
  FClock = t0 + 250 * kOneSecond;
  Send(ctx, frame.substr(2));
  EXPECT_EQ(Record(ctx).LastActive.load(), t0 + 250 * kOneSecond);
  // A frame already buffered is handled later without a read: still refreshed.
  FClock = t0 + 400 * kOneSecond;
  Send(ctx, EncodeFrame('M', "") + EncodeFrame('X', ""));
  FClock = t0 + 500 * kOneSecond;
  FServer.ServerExecute(ctx);
  EXPECT_EQ(Record(ctx).LastActive.load(), t0 + 500 * kOneSecond);
}

TEST_F(DispatcherTest, TimeVariantRepliesWithTheAccountsZone) {
  test::WriteFile(AppDir() + "TimeZone.ini",
                  "[AccountTimeZones]\r\njohn=EST\r\n[TimeZones]\r\nEST=-5\r\n");
  auto ctx = Connect();
  TakeReplies(ctx);
  Send(ctx, EncodeFrame('e', Good()));
  EXPECT_EQ(OnlyReply(ctx), "T20240309223015");
  EXPECT_TRUE(Record(ctx).UploadOnly);
  // A refused time-variant login gets the prompt, never a stamp.
  auto other = Connect();
  TakeReplies(other);
  Send(other, EncodeFrame('a', "john@wrong"));
  EXPECT_EQ(OnlyReply(other), "O");
}

}  // namespace
}  // namespace moxf
