// Frames out: the bytes that a reply and the frames said into an effect
// append to the connection's output once it is applied, the lines they log, and the line for output the platform could not
// write.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/ProtocolFixture.h"

namespace moxf {
namespace {

using test::P;
using test::TFakeContext;

// Drives a session's output side by hand: texts and frames go in through Apply and Say, and the
// tests compare the raw bytes in the connection's Out and the log lines added since a Mark. No
// transport drains Out here, so it grows until a test clears it. Write failures are reported
// straight to the connection handler, with a buffer and the count of bytes that went out. The
// expected log lines depend on the debug log, which the fixture's settings switch on.
std::string Bytes(std::initializer_list<int> AValues) {
  std::string s;
  for (int v : AValues) s += static_cast<char>(v);
  return s;
}

class SendTest : public test::ProtocolFixture {
 protected:
  void SetUp() override {
    // First, because Connect registers the connection with the server that this opens.
    ProtocolFixture::SetUp();
    FCtx = Connect("127.0.0.1");
    FCtx->Out.clear();  // the prompt
  }
  TSession& S() { return Session(FCtx); }
  // An effect that is only a reply, and one with a frame said into it, applied.
  static void Reply(TSession& ASession, const std::string& AText) { ASession.Apply(AText); }
  static void Say(TSession& ASession, char ACmd, int16_t ALen, const void* AData) {
    TEffect e;
    ASession.Say(e, ACmd, ALen, AData);
    ASession.Apply(std::move(e));
  }
  std::shared_ptr<TFakeContext> FCtx;
};

TEST_F(SendTest, ReplyWritesOneFrameFromTheText) {
  // The first character becomes the letter and the rest the payload, behind a two-byte length with
  // the low byte first: "Ga.txt" gives 'G', 5, 0, "a.txt". An empty text has no letter, so it
  // yields neither frame nor line. The case with an explicit size of 3 keeps its NUL, so the
  // length can't come from a terminator.
  const struct {
    std::string Text;
    std::string Wire;
    std::optional<std::string> Line;  // nullopt: nothing logged
  } cases[] = {
      {"O", Bytes({'O', 0, 0}), "Sent 'O' plus 0 byte(s)"},
      {"L", Bytes({'L', 0, 0}), "Sent 'L' plus 0 byte(s)"},
      {"", "", std::nullopt},
      {"T20240309223015", Bytes({'T', 14, 0}) + "20240309223015", "Sent 'T' plus 14 byte(s)"},
      {"Ga.txt", Bytes({'G', 5, 0}) + "a.txt", "Sent 'G' plus 5 byte(s)"},
      {std::string("G\0b", 3), Bytes({'G', 2, 0, 0, 'b'}), "Sent 'G' plus 2 byte(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    FCtx->Out.clear();
    size_t mark = Mark();
    Reply(S(), c.Text);
    EXPECT_EQ(FCtx->Out, c.Wire);
    if (c.Line)
      EXPECT_EQ(LinesSince(mark), std::vector<std::string>{P("127.0.0.1") + *c.Line});
    else
      EXPECT_TRUE(LinesSince(mark).empty());
  }
}

TEST_F(SendTest, SayFramesAndLogsEveryBlockButFull512ByteDataBlocks) {
  std::string announce;
  // 1456 is 5 * 256 + 176, hence the bytes 176, 5, 0, 0 in the expected frame; 1000 below is 3 *
  // 256 + 232.
  PutInt32(announce, 1456);
  announce += "a.txt";
  std::string done;
  PutInt32(done, 1000);
  // Letter and size together decide whether a line is logged. A 'P' payload of 1 + 512 bytes stays
  // silent, while 513 bytes under 'G' and 'P' payloads of any other size listed here are logged.
  const struct {
    const char* Name;
    char Cmd;
    std::string Data;
    std::string Wire;    // empty: header + Data
    bool Logged;
  } cases[] = {
      {"BlockAck 5", 'Y', Bytes({5}), Bytes({'Y', 1, 0, 5}), true},
      {"UploadDone 1000", 'C', done, Bytes({'C', 4, 0, 232, 3, 0, 0}), true},
      {"FileAnnounce 1456 a.txt", 'L', announce,
       Bytes({'L', 9, 0, 176, 5, 0, 0, 'a', '.', 't', 'x', 't'}), true},
      {"full 512-byte block", 'P', std::string(1, '\x07') + std::string(512, 'd'), "", false},
      {"full 1456-byte block", 'P', std::string(1, '\x07') + std::string(1456, 'd'), "", true},
      {"full 8192-byte block", 'P', std::string(1, '\x07') + std::string(8192, 'd'), "", true},
      {"short last block", 'P', std::string(1, '\x03') + std::string(100, 'd'), "", true},
      {"empty last block", 'P', std::string(1, '\x03'), "", true},
      {"513 bytes of another letter", 'G', std::string(513, 'g'), "", true},
      {"a control byte as letter", '\x01', "", Bytes({1, 0, 0}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FCtx->Out.clear();
    size_t mark = Mark();
    // The largest payload here, 8193 bytes, still fits the signed 16-bit length.
    Say(S(), c.Cmd, static_cast<int16_t>(c.Data.size()), c.Data.data());
    std::string expected =
        c.Wire.empty() ? EncodeFrame(c.Cmd, c.Data) : c.Wire;
    EXPECT_EQ(FCtx->Out, expected);
    std::vector<std::string> lines;
    if (c.Logged)
      lines.push_back(P("127.0.0.1") + "Sent '" + LogSafe(std::string(1, c.Cmd)) + "' plus " +
                      std::to_string(c.Data.size()) + " byte(s)");
    // For the silent case the expected list is empty, so an extra line fails the test as surely as
    // a missing one.
    EXPECT_EQ(LinesSince(mark), lines);
  }
}

TEST_F(SendTest, SaySendsOnlyLenBytesOfData) {
  const std::string data = "abcdefghij";
  // The length argument rules, not the terminator: 4 of the 10 bytes go out.
  Say(S(), 'G', 4, data.data());
  EXPECT_EQ(FCtx->Out, Bytes({'G', 4, 0}) + "abcd");
}

TEST_F(SendTest, FramesAreAppendedToWhatWaitsToBeSent) {
  FCtx->Out = "pending";
  Reply(S(), "L");
  Say(S(), 'Y', 1, "\x05");
  Reply(S(), "Ga.txt");
  EXPECT_EQ(FCtx->Out, "pending" + Bytes({'L', 0, 0, 'Y', 1, 0, 5, 'G', 5, 0}) + "a.txt");
  EXPECT_FALSE(FCtx->DisconnectCalled);
}

TEST_F(SendTest, PeerIsRightAlignedInFifteen) {
  const struct {
    std::string Peer;
    std::string Prefix;
  } cases[] = {
      {"10.0.0.1", "       10.0.0.1: "},
      {"192.168.100.200", "192.168.100.200: "},
      {"::1", "            ::1: "},
  };
  for (const auto& c : cases) {
    auto ctx = Connect(c.Peer);
    size_t mark = Mark();
    Reply(Session(ctx), "X");
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{c.Prefix + "Sent 'X' plus 0 byte(s)"});
    // Marked again, so that the failure line is compared without the "Sent" line before it.
    mark = Mark();
    // Out wasn't cleared after connecting, so the prompt's 'O' still stands before the 'X', and
    // with 0 bytes sent it is the frame named.
    FServer.Connections().ServerWriteFailure(ctx, ctx->Out, 0);
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{c.Prefix + "Exception writing - 'O'"});
  }
}

TEST_F(SendTest, WriteFailureNamesTheFirstFrameNotWrittenWhole) {
  const std::string y = Bytes({'Y', 1, 0, 9});
  const std::string l = Bytes({'L', 0, 0});
  const std::string block = EncodeFrame('P', std::string(1, '\x02') + std::string(512, 'd'));
  const std::string last = EncodeFrame('P', "\x02short");
  // Sent is an offset into Out that is walked frame by frame. In l + y the first frame fills bytes
  // 0 to 2 and the second 3 to 6: 3 sent means 'L' is whole and 'Y' is named, 6 still cuts 'Y',
  // and 7 leaves nothing to name. With block.size() + 4 sent, the cut falls one byte into the last
  // frame's payload.
  const struct {
    const char* Name;
    std::string Out;
    size_t Sent;
    std::optional<std::string> Shown;  // nullopt: nothing logged
  } cases[] = {
      {"nothing of one frame", Bytes({'X', 0, 0}), 0, "X"},
      {"part of the header", Bytes({'O', 0, 0}), 2, "O"},
      {"first frame whole, second not begun", l + y, 3, "Y"},
      {"second frame cut in its payload", l + y, 6, "Y"},
      {"first frame cut, more behind it", y + l, 1, "Y"},
      {"a full 512-byte block, unlogged when sent", l + block, 100, "P"},
      {"a short last block after a full one", block + last, block.size() + 4, "P"},
      {"a control byte as letter", l + Bytes({1, 0, 0}), 3, "\\x01"},
      {"everything written", l + y, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    size_t mark = Mark();
    // The buffer is passed in and isn't the connection's own, which is why Out can be checked for
    // being empty after the loop.
    FServer.Connections().ServerWriteFailure(FCtx, c.Out, c.Sent);
    if (c.Shown)
      EXPECT_EQ(LinesSince(mark), std::vector<std::string>{P("127.0.0.1") +
                                                           "Exception writing - '" + *c.Shown + "'"});
    else
      EXPECT_TRUE(LinesSince(mark).empty());
  }
  // The platform ends the connection; the handler neither sends nor closes.
  EXPECT_TRUE(FCtx->Out.empty());
  EXPECT_FALSE(FCtx->DisconnectCalled);
  // Later frames are appended and logged as usual.
  size_t mark = Mark();
  Reply(S(), "L");
  EXPECT_EQ(FCtx->Out, Bytes({'L', 0, 0}));
  EXPECT_EQ(LinesSince(mark), std::vector<std::string>{P("127.0.0.1") + "Sent 'L' plus 0 byte(s)"});
}

TEST_F(SendTest, NothingIsLoggedWithDebugOff) {
  // Turned off only after SetUp, whose own check of the log is done by then.
  FServer.Log()->SetDebugEnabled(false);
  const size_t mark = Mark();
  Reply(S(), "O");
  // 6 is the leading byte plus the five letters of "short"; the escape ends at 's', which is no
  // hex digit.
  Say(S(), 'P', 6, "\x02short");
  FServer.Connections().ServerWriteFailure(FCtx, FCtx->Out, 0);
  // The switch silences the lines only: both frames are still written in full.
  EXPECT_EQ(FCtx->Out, Bytes({'O', 0, 0, 'P', 6, 0, 2}) + "short");
  EXPECT_TRUE(LinesSince(mark).empty());
}

}  // namespace
}  // namespace moxf
