// The frame reader and dispatcher against scripted connections: login
// variants, the gate before login, split, joined, empty and bad frames,
// frames held behind disk work, read failures, what reaches the log, and
// LastActive.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// Log lines about a connection are expected with this prefix before their text. Read-failure lines
// are the exception: they begin with "Exception - ReadBytes" and carry no address.
const std::string kPeer = P("127.0.0.1");
// Builds the login payload, account and password joined by '@'. The header is not part of it, so a
// frame made from it is three bytes longer than this string.
std::string Good(const std::string& AAccount = "john") { return AAccount + "@" + kPassword; }

// A connection whose disk work waits until the test runs it, as it waits for
// the disk pool in the server.
class TDeferredContext : public TFakeContext {
 public:
  using TFakeContext::TFakeContext;
  // Queues both halves without running either. The counter goes up at the request, so a test can
  // tell how many jobs were asked for even while some of them are still waiting.
  void RunBlocking(std::function<void()> AWork, std::function<void()> ADone) override {
    ++BlockingRuns;
    FWork.push_back(std::move(AWork));
    FDone.push_back(std::move(ADone));
  }
  // Counts done steps, not work. A job whose work has run but whose done step has not is still
  // counted, so the number drops in RunDone and not in RunWork.
  size_t Waiting() const { return FDone.size(); }
  // Runs the oldest work and then its done step; both are dropped first, with
  // the reference to this context that the done step holds.
  void RunWork() { Take(FWork)(); }
  // Must follow RunWork for the same job: the two queues are emptied independently and nothing
  // here checks the order. Either call needs a waiting entry, since taking the front of an empty
  // vector is undefined.
  void RunDone() { Take(FDone)(); }

 private:
  // Moves the oldest entry out and shortens the queue before the caller invokes it. A done step
  // may handle further frames and so call RunBlocking again, which appends to these same vectors;
  // running an element in place would leave it exposed to that reallocation.
  static std::function<void()> Take(std::vector<std::function<void()>>& AQueue) {
    auto f = std::move(AQueue.front());
    AQueue.erase(AQueue.begin());
    return f;
  }
  // Two parallel queues, filled together by RunBlocking, so the same position in both belongs to
  // the same job as long as work and done steps are run in pairs.
  std::vector<std::function<void()>> FWork, FDone;
};

// Fixture for the cases below, which are run once per disk thread setting. It turns written frames
// into short strings, the letter followed by the payload, so that a reply can be compared with
// plain text such as "L" or "Ga.txt".
class DispatcherTest : public test::ProtocolPathFixture {
 protected:
  // The account "john" exists before each test body starts. Other accounts, such as "mary", are
  // unknown until a test adds them.
  void SetUp() override {
    ProtocolFixture::SetUp();
    AddAccount("john");
  }
  // Every case refuses logins from the one address; the penalties that
  // would follow are LimitsTest's and PenaltiesTest's.
  void Configure(TSettings& ASettings) override { ASettings.PenaltyExempt = "127.0.0.1"; }
  // The one reply of one call, checked to be the only frame written.
  static std::string OnlyReply(const std::shared_ptr<TFakeContext>& AContext) {
    auto frames = TakeReplies(AContext);
    // This expectation does not stop the function, and the fatal form cannot be used where a value
    // is returned. The early return below keeps frames[0] from being read when there is no frame,
    // and its "?" makes the caller's comparison fail too.
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1) return "?";
    return std::string(1, frames[0].Cmd) + frames[0].Payload;
  }
  // Every reply written since the last call, each as its letter and payload.
  static std::vector<std::string> Replies(const std::shared_ptr<TFakeContext>& AContext) {
    std::vector<std::string> out;
    for (const auto& f : TakeReplies(AContext)) out.push_back(std::string(1, f.Cmd) + f.Payload);
    return out;
  }
};
// Every test runs with the disk work inline and on the server's default pool.
INSTANTIATE_TEST_SUITE_P(Disk, DispatcherTest, test::kDiskThreadCounts, test::DiskThreadsName);

// The prompt is the letter 'O' with a zero length, three bytes in all. The expected string needs
// its explicit size because the literal would otherwise end at the first zero byte.
TEST_P(DispatcherTest, ConnectSendsThePrompt) {
  auto ctx = Connect();
  EXPECT_EQ(ctx->Out, std::string("O\0\0", 3));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{kPeer + "Connection",
                                                  kPeer + "Sent 'O' plus 0 byte(s)"}));
}

// What a login letter is expected to set on the client record, and which reply it earns when the
// login is accepted.
struct TLetterCase {
  char Letter;
  int BlockSize;
  bool UploadOnly;
  // When true, an accepted login is answered with 'T' and a 14-digit stamp instead of an empty
  // 'L'. A refused one gets the plain prompt either way.
  bool TimeStamp;
};
// Letters are case-sensitive: 'A' and 'a' share the block size 1456 and differ in the time stamp.
// Time stamps occur with that size alone, which is why there are eight rows and not twelve.
const TLetterCase kLetters[] = {
    {'O', 512, true, false},   {'U', 512, false, false},  {'A', 1456, false, false},
    {'E', 1456, true, false},  {'a', 1456, false, true},  {'e', 1456, true, true},
    {'D', 8192, false, false}, {'N', 8192, true, false},
};

// Uses a fresh connection per letter, so that a block size or upload flag left by the previous
// letter cannot make the next one pass.
TEST_P(DispatcherTest, EachLoginLetterAcceptedSetsItsVariant) {
  for (const auto& c : kLetters) {
    SCOPED_TRACE(c.Letter);
    auto ctx = Connect();
    // Removes the prompt sent at connect. Without this the login's reply would be the second frame
    // and OnlyReply would fail.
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
    // The first line counts raw bytes and so includes the three header bytes, while the size in
    // the next two lines is the payload alone. The account is shown without its password.
    std::vector<std::string> expected = {
        kPeer + "Got " + std::to_string(Good().size() + 3) + " bytes",
        kPeer + "Got Cmd - '" + letter + "' and Size - " + len,
        kPeer + "Read '" + letter + "' plus " + len + " byte(s) - john",
    };
    // The warning belongs before the 'T' line, because the zone is looked up while the reply is
    // still being made. The whole list is compared, so an extra or misplaced line fails the test.
    if (c.TimeStamp) expected.push_back(kPeer + "Warning!! No time zone info for user john");
    expected.push_back(kPeer + (c.TimeStamp ? "Sent 'T' plus 14 byte(s)" : "Sent 'L' plus 0 byte(s)"));
    EXPECT_EQ(LinesSince(mark), expected);
    // The transfer log names the letter the client sent.
    const std::string told = TransferLines().back();
    EXPECT_NE(told.find(" event=login-accepted account=\"john\" variant=\"" + letter + "\""),
              std::string::npos)
        << told;
  }
}

// The variant is taken from the letter before the password decides anything. With 'D' and a wrong
// password, for example, the record ends up with block size 8192 but an empty user name.
TEST_P(DispatcherTest, EachLoginLetterRefusedStillSetsItsVariant) {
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
    const std::string told = TransferLines().back();
    EXPECT_NE(told.find(" event=login-refused account=\"john\" variant=\"" +
                        std::string(1, c.Letter) + "\""),
              std::string::npos)
        << told;
  }
}

// The password is right here and the account is not, so the refusal comes from the missing home
// directory and not from the password check. The effect on the record is the same: 'N' still sets
// 8192 and upload-only.
TEST_P(DispatcherTest, RefusedLoginBeforeLoginOnlySetsTheVariant) {
  auto ctx = Connect();
  TakeReplies(ctx);
  Send(ctx, EncodeFrame('N', "nobody@" + std::string(kPassword)));
  EXPECT_EQ(OnlyReply(ctx), "O");
  EXPECT_EQ(Record(ctx).UserName, "");
  EXPECT_EQ(Record(ctx).BlockSize, 8192);
  EXPECT_TRUE(Record(ctx).UploadOnly);
  EXPECT_TRUE(Logged(kPeer + "Access denied nobody - No Home Directory"));
}

// Account and variant are tracked separately. The logins go 'U' accepted, 'N' refused, 'A'
// refused, 'D' accepted: the block size follows each letter checked here, while the account stays
// "john" until the last one succeeds.
TEST_P(DispatcherTest, RefusedLoginAfterAcceptedKeepsTheAccount) {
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

// Before login a frame is answered by its letter alone: login letters are tried, and the rest get
// the prompt whether or not their payload is well formed.
TEST_P(DispatcherTest, EveryOtherFrameBeforeLoginGetsThePrompt) {
  std::string request;
  // An upload request is a 32-bit size followed by the file name. An 'L' without payload is a
  // different request, so both forms are in the table.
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
    // Taken after the refused login, whose own log lines would otherwise be searched along with
    // those of the frame under test.
    size_t mark = Mark();
    Send(ctx, EncodeFrame(c.Cmd, c.Payload));
    EXPECT_EQ(OnlyReply(ctx), "O");
    EXPECT_EQ(Record(ctx).UserName, "");
    // 1456 comes from the refused 'A' above. A lowercase 'n' mistaken for 'N' would turn it into
    // 8192, and 'u' mistaken for 'U' into 512.
    EXPECT_EQ(Record(ctx).BlockSize, 1456);
    EXPECT_FALSE(Record(ctx).UploadOnly);
    EXPECT_TRUE(Record(ctx).AwaitingLogin());
    auto lines = LinesSince(mark);
    // Before login the log shows \x00 as the command whatever letter was sent, even for 'Q'. After
    // login the letter itself is shown.
    EXPECT_NE(std::find(lines.begin(), lines.end(), kPeer + "Unknown Cmd - \\x00"), lines.end());
    EXPECT_EQ(lines.back(), kPeer + "Sent 'O' plus 0 byte(s)");
    bool readLine = false;
    for (const auto& l : lines) readLine = readLine || l.starts_with(kPeer + "Read '");
    // A "Read" line is expected for each case except 'G' and 'Z', the upload block and the data
    // acknowledgement, even though the frame is turned away.
    EXPECT_EQ(readLine, c.Cmd != 'G' && c.Cmd != 'Z');
  }
  // No upload was started, no file created.
  EXPECT_TRUE(test::ListNames(RecvDir()).empty());
}

// After login an unknown letter no longer brings the prompt: it leaves a log line and no reply.
// 'M' and 'X' are known and leave neither a reply nor an "Unknown Cmd" line.
TEST_P(DispatcherTest, MAndXAfterLoginAreNotAnsweredOtherLettersAreUnknown) {
  auto ctx = LoggedIn();
  for (char cmd : {'M', 'X'}) {
    size_t mark = Mark();
    Send(ctx, EncodeFrame(cmd, "anything"));
    EXPECT_TRUE(ctx->Out.empty()) << cmd;
    for (const auto& l : LinesSince(mark)) EXPECT_EQ(l.find("Unknown Cmd"), std::string::npos) << l;
  }
  // Unprintable letters are logged as an escape, so the byte 0x1B is expected as the four
  // characters \x1B.
  const struct {
    char Cmd;
    const char* Shown;
  } unknown[] = {{'Q', "Q"}, {'T', "T"}, {'\x1B', "\\x1B"}, {'\0', "\\x00"}};
  for (const auto& u : unknown) {
    size_t mark = Mark();
    Send(ctx, EncodeFrame(u.Cmd, ""));
    EXPECT_TRUE(ctx->Out.empty()) << u.Shown;
    auto lines = LinesSince(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kPeer + "Unknown Cmd - " + u.Shown);
  }
  EXPECT_EQ(Record(ctx).UserName, "john");
}

// Checks the log, the output and the receive buffer after each byte, so that a frame handled too
// early, twice or not at all shows up at the exact byte.
TEST_P(DispatcherTest, FrameFedByteByByteIsHandledOnceComplete) {
  auto ctx = Connect();
  TakeReplies(ctx);
  const std::string frame = EncodeFrame('U', Good());
  const size_t total = frame.size();
  for (size_t i = 1; i <= total; ++i) {
    SCOPED_TRACE(i);
    size_t mark = Mark();
    Send(ctx, frame.substr(i - 1, 1));
    std::vector<std::string> expected = {kPeer + "Got 1 bytes"};
    // The length sits in the second and third bytes, so no missing count can be given before the
    // third. From then on it shrinks by one per byte, starting at the payload size when i is 3.
    if (i >= 3 && i < total)
      expected.push_back(kPeer + "Need " + std::to_string(total - i) +
                         " more bytes to complete message");
    if (i == total) {
      expected.push_back(kPeer + "Got Cmd - 'U' and Size - " + std::to_string(total - 3));
      expected.push_back(kPeer + "Read 'U' plus " + std::to_string(total - 3) + " byte(s) - john");
      expected.push_back(kPeer + "Sent 'L' plus 0 byte(s)");
    }
    EXPECT_EQ(LinesSince(mark), expected);
    EXPECT_EQ(ctx->Out.empty(), i < total);
    // The buffer holds exactly what has arrived so far and is emptied by the byte that completes
    // the frame.
    EXPECT_EQ(Record(ctx).RxBuffer, frame.substr(0, i < total ? i : 0));
  }
  EXPECT_EQ(OnlyReply(ctx), "L");
  EXPECT_TRUE(Record(ctx).RxBuffer.empty());
}

// The missing count is worked out from the total buffered, not from the latest read. Of 43 bytes,
// 2 give no count, 3 leave 40 missing, 33 leave 10, and the last 10 complete the frame.
TEST_P(DispatcherTest, UnevenSplitsNeedTheRightCount) {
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
  EXPECT_TRUE(ctx->Out.empty());
}

// "Unused - 3" is what remains behind the first frame, namely the whole second frame. Each frame
// is logged, handled and answered before the next one is cut.
TEST_P(DispatcherTest, TwoFramesInOneReadAreBothHandledInOrderInOneCall) {
  auto ctx = Connect();
  TakeReplies(ctx);
  // An accepted login and a 3-byte login without '@' (refused, no line).
  const std::string bytes = EncodeFrame('U', Good()) + EncodeFrame('O', "");
  const std::string len = std::to_string(Good().size());
  size_t mark = Mark();
  Send(ctx, bytes);
  EXPECT_EQ(Replies(ctx), (std::vector<std::string>{"L", "O"}));
  EXPECT_EQ(LinesSince(mark),
            (std::vector<std::string>{kPeer + "Got " + std::to_string(bytes.size()) + " bytes",
                                      kPeer + "Got Cmd - 'U' and Size - " + len,
                                      kPeer + "Unused - 3",
                                      kPeer + "Read 'U' plus " + len + " byte(s) - john",
                                      kPeer + "Sent 'L' plus 0 byte(s)",
                                      kPeer + "Got Cmd - 'O' and Size - 0",
                                      kPeer + "Read 'O' plus 0 byte(s) - ",
                                      kPeer + "Sent 'O' plus 0 byte(s)"}));
  EXPECT_EQ(Record(ctx).UserName, "john");
  // Shows that the second frame was applied after the first: 'U' clears the flag and the refused
  // 'O' sets it again, while "john" stays logged in.
  EXPECT_TRUE(Record(ctx).UploadOnly);
  EXPECT_TRUE(Record(ctx).RxBuffer.empty());
}

// The first read is 4 + 3 + 4 = 11 bytes. The first frame leaves 7 unused, the second leaves 4,
// and the 6-byte tail then lacks 2. The missing count is logged once, after the complete frames
// are done.
TEST_P(DispatcherTest, JoinedFramesWithAPartialTailKeepOnlyTheTail) {
  auto ctx = LoggedIn();
  const std::string tail = EncodeFrame('M', "xyz");
  size_t mark = Mark();
  Send(ctx, EncodeFrame('M', "a") + EncodeFrame('M', "") + tail.substr(0, 4));
  EXPECT_EQ(LinesSince(mark),
            (std::vector<std::string>{kPeer + "Got 11 bytes",
                                      kPeer + "Got Cmd - 'M' and Size - 1", kPeer + "Unused - 7",
                                      kPeer + "Read 'M' plus 1 byte(s) - a",
                                      kPeer + "Got Cmd - 'M' and Size - 0", kPeer + "Unused - 4",
                                      kPeer + "Read 'M' plus 0 byte(s) - ",
                                      kPeer + "Need 2 more bytes to complete message"}));
  EXPECT_EQ(Record(ctx).RxBuffer, tail.substr(0, 4));
  // The rest completes the buffered frame; a frame behind it in the same
  // read is handled in the same call.
  mark = Mark();
  Send(ctx, tail.substr(4) + EncodeFrame('A', "john@wrong"));
  EXPECT_EQ(Replies(ctx), std::vector<std::string>{"O"});
  auto lines = LinesSince(mark);
  ASSERT_GE(lines.size(), 4u);
  // "Got 15 bytes" counts the new bytes alone: 2 that finish the tail and 13 for the login. The 4
  // bytes already buffered are not counted again. Just the first four lines are compared, as the
  // login's own lines are covered elsewhere.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{kPeer + "Got 15 bytes",
                                      kPeer + "Got Cmd - 'M' and Size - 3", kPeer + "Unused - 13",
                                      kPeer + "Read 'M' plus 3 byte(s) - xyz"}));
  EXPECT_TRUE(Record(ctx).RxBuffer.empty());
}

// The third byte both completes the header and ends the frame, so no "Need" line may appear. The
// explicit sizes keep the zero bytes in the strings.
TEST_P(DispatcherTest, LengthZeroFrameIsCompleteWithItsHeader) {
  auto ctx = LoggedIn();
  Send(ctx, std::string("M\0", 2));
  EXPECT_EQ(Record(ctx).RxBuffer.size(), 2u);
  size_t mark = Mark();
  Send(ctx, std::string(1, '\0'));
  EXPECT_EQ(LinesSince(mark),
            (std::vector<std::string>{kPeer + "Got 1 bytes", kPeer + "Got Cmd - 'M' and Size - 0",
                                      kPeer + "Read 'M' plus 0 byte(s) - "}));
  EXPECT_TRUE(Record(ctx).RxBuffer.empty());
  EXPECT_TRUE(ctx->Out.empty());
}

// The length is a signed 16-bit number, so 32767 is the largest payload and 32770 bytes the
// largest frame. The splits put the cut just before the end, right after the header and inside the
// header.
TEST_P(DispatcherTest, LargestFrameIsHandledWholeOrAcrossReads) {
  const std::string payload = test::RandomBytes(32767, 7);
  const std::string frame = EncodeFrame('M', payload);  // 32770 bytes
  const std::vector<std::vector<size_t>> splits = {{32770}, {32768, 2}, {3, 32767}, {2, 32768}};
  for (const auto& split : splits) {
    SCOPED_TRACE(split.front());
    auto ctx = LoggedIn();
    size_t at = 0;
    for (size_t part : split) {
      size_t mark = Mark();
      Send(ctx, frame.substr(at, part));
      at += part;
      std::vector<std::string> expected = {kPeer + "Got " + std::to_string(part) + " bytes"};
      if (at == frame.size()) {
        expected.push_back(kPeer + "Got Cmd - 'M' and Size - 32767");
        // The random payload is logged in full, and LogSafe gives the form in which its
        // unprintable bytes are expected.
        expected.push_back(kPeer + "Read 'M' plus 32767 byte(s) - " + LogSafe(payload));
      } else if (at >= 3) {
        // For the 32768 + 2 split this gives 2 missing, for 3 + 32767 it gives 32767. The split
        // that starts with 2 bytes has no such line, as the length is still incomplete.
        expected.push_back(kPeer + "Need " + std::to_string(frame.size() - at) +
                           " more bytes to complete message");
      }
      EXPECT_EQ(LinesSince(mark), expected) << at;
    }
    EXPECT_TRUE(Record(ctx).RxBuffer.empty());
    EXPECT_TRUE(ctx->Out.empty());
  }
}

// The length bytes are little-endian and signed: 0x10 0xF0 reads as 0xF010, which is 61456 - 65536
// = -4080. A negative length gives no way to find the next frame, so the connection is closed
// without a reply.
TEST_P(DispatcherTest, NegativeLengthClosesTheConnectionAndNothingAfterItIsHandled) {
  const struct {
    std::string Bytes;
    int Length;
  } cases[] = {
      {std::string("U\xFF\xFF", 3), -1},
      {std::string("L\x00\x80", 3), -32768},
      {std::string("G\x10\xF0", 3) + "payload", -4080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Length);
    auto ctx = LoggedIn();
    size_t mark = Mark();
    Send(ctx, c.Bytes);
    EXPECT_TRUE(ctx->DisconnectCalled);
    EXPECT_TRUE(ctx->Out.empty());
    // The buffer is emptied, bad header included. In the last case that also covers the "payload"
    // bytes which came in the same read.
    EXPECT_TRUE(Record(ctx).RxBuffer.empty());
    EXPECT_EQ(LinesSince(mark),
              (std::vector<std::string>{
                  kPeer + "Got " + std::to_string(c.Bytes.size()) + " bytes",
                  kPeer + "Invalid length " + std::to_string(c.Length) + " - closing"}));
    // Bytes that still reach the session are neither buffered nor handled,
    // even a whole frame that would be answered.
    mark = Mark();
    Send(ctx, EncodeFrame('A', "john@wrong") + EncodeFrame('M', ""));
    EXPECT_TRUE(ctx->Out.empty());
    EXPECT_TRUE(Record(ctx).RxBuffer.empty());
    for (const auto& l : LinesSince(mark)) {
      EXPECT_EQ(l.find("Got Cmd"), std::string::npos) << l;
      EXPECT_EQ(l.find("Invalid length"), std::string::npos) << l;
    }
    // The login before it left 512, and the 'A' frame sent after the bad length would have set
    // 1456 even though its password is wrong.
    EXPECT_EQ(Record(ctx).BlockSize, 512) << "a login frame after the bad length was handled";
  }
}

// Joined frames are judged one at a time, so a bad length does not undo the frame in front of it.
// The block size 512 is from the good 'U'; the trailing 'A' would have changed it to 1456.
TEST_P(DispatcherTest, NegativeLengthAfterAGoodFrameInTheSameRead) {
  auto ctx = Connect();
  TakeReplies(ctx);
  Send(ctx, EncodeFrame('U', Good()) + std::string("M\xFF\xFF", 3) + EncodeFrame('A', "x@y"));
  // The good frame is answered, then the bad length closes the connection in
  // the same call; nothing behind it is handled.
  EXPECT_EQ(Replies(ctx), std::vector<std::string>{"L"});
  EXPECT_TRUE(ctx->DisconnectCalled);
  EXPECT_TRUE(Logged(kPeer + "Invalid length -1 - closing"));
  EXPECT_EQ(Record(ctx).BlockSize, 512);
  EXPECT_TRUE(Record(ctx).RxBuffer.empty());
}

// The five bytes hold a full header and two payload bytes, so the login was never tried and the
// disconnect line shows an empty account. Dropping the partial frame leaves no line of its own.
TEST_P(DispatcherTest, PartialFrameLeftAtTheDisconnectIsDropped) {
  auto ctx = Connect();
  TakeReplies(ctx);
  Send(ctx, EncodeFrame('U', Good()).substr(0, 5));
  size_t mark = Mark();
  FServer.Connections().ServerDisconnect(ctx);
  EXPECT_EQ(LinesSince(mark), std::vector<std::string>{kPeer + "Disconnect from \"\""});
  EXPECT_TRUE(ctx->Out.empty());
  EXPECT_EQ(ctx->Registered, nullptr);
  EXPECT_TRUE(Registered().empty());
}

// Follows one connection through an upload whose disk work is held back by hand. While a job that
// blocks the reader is pending, later frames stay uncut in the receive buffer; its done step sends
// the upload's reply and then resumes with those frames.
TEST_P(DispatcherTest, FramesBehindDiskWorkWaitForItAndFollowItsReply) {
  auto ctx = Connect<TDeferredContext>();
  Send(ctx, EncodeFrame('U', Good()));
  ctx->RunWork();  // the look at the home directory
  ctx->RunDone();
  TakeReplies(ctx);
  const TDateTime t0 = FClock;
  std::string first, second;
  PutInt32(first, 5);
  first += "a.txt";
  PutInt32(second, 3);
  second += "b.txt";
  // The short first block completes the upload: its store waits for the disk.
  const std::string held = EncodeFrame('M', "") + EncodeFrame('L', second);
  // The request's file is made first, in a job of its own.
  Send(ctx, EncodeFrame('L', first));
  // The reply comes at once, while the job that makes the file is still waiting. That job is then
  // run, so the next one in the queue is the store.
  EXPECT_EQ(Replies(ctx), std::vector<std::string>{"Ga.txt"});
  ASSERT_EQ(ctx->Waiting(), 1u);
  ctx->RunWork();
  ctx->RunDone();
  FClock = t0 + 10 * kOneSecond;
  size_t mark = Mark();
  // The payload is one zero byte and five data bytes, hence the logged size 6. Those five bytes
  // match the size given in the request, so the block finishes the file.
  Send(ctx, EncodeFrame('G', std::string(1, '\0') + "hello") + held);
  EXPECT_EQ(Replies(ctx), std::vector<std::string>{});
  ASSERT_EQ(ctx->Waiting(), 1u);
  // The held frames are kept as raw bytes: no log line for them and no effect until the store is
  // done.
  EXPECT_EQ(Record(ctx).RxBuffer, held);
  auto lines = LinesSince(mark);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], kPeer + "Got Cmd - 'G' and Size - 6");
  EXPECT_EQ(lines.back(), kPeer + "Unused - " + std::to_string(held.size()));

  ctx->RunWork();
  EXPECT_TRUE(ctx->Out.empty()) << "the reply waits for the done step";
  FClock = t0 + 20 * kOneSecond;
  mark = Mark();
  ctx->RunDone();
  EXPECT_EQ(ctx->Waiting(), 1u) << "the held frames asked for more than the new file";
  // The upload's reply first, then the held frames, in order.
  std::string count;
  PutInt32(count, 5);
  // Two frames answer the upload, the confirmation with its count of 5 and an 'L'. The held 'M'
  // has no reply, so the next frame is the answer to the second request.
  EXPECT_EQ(Replies(ctx), (std::vector<std::string>{"C" + count, "L", "Gb.txt"}));
  lines = LinesSince(mark);
  const std::vector<std::string> order = {
      kPeer + "Sent 'C' plus 4 byte(s)",
      kPeer + "Confirm 'a.txt' - size 5",
      kPeer + "Sent 'L' plus 0 byte(s)",
      kPeer + "Got Cmd - 'M' and Size - 0",
      kPeer + "Unused - " + std::to_string(EncodeFrame('L', second).size()),
      kPeer + "Read 'M' plus 0 byte(s) - ",
      kPeer + "Got Cmd - 'L' and Size - 9",
      kPeer + "Request 'b.txt' - size 3",
      kPeer + "Sent 'G' plus 5 byte(s)",
  };
  // Each search starts behind the previous hit, so the lines must appear in this order but other
  // lines may stand between them. The break avoids stepping past the end when one is missing.
  auto at = lines.begin();
  for (const auto& want : order) {
    at = std::find(at, lines.end(), want);
    EXPECT_NE(at, lines.end()) << "missing or out of order: " << want;
    if (at == lines.end()) break;
    ++at;
  }
  // A "Got ... bytes" line belongs to a network read. None took place here, so the lines that
  // start with "Got" must be about cut commands.
  for (const auto& l : lines)
    EXPECT_FALSE(l.starts_with(kPeer + "Got ") && !l.starts_with(kPeer + "Got Cmd")) << l;
  EXPECT_TRUE(Record(ctx).RxBuffer.empty());
  EXPECT_NE(Record(ctx).Upload(), nullptr) << "the second upload is under way";
  EXPECT_EQ(ctx->BlockingRuns, 4);  // the login, a.txt made and stored, b.txt made
  // Handled without new bytes, the held frames still count as activity.
  EXPECT_EQ(Record(ctx).LastActive.load(), t0 + 20 * kOneSecond);
  // b.txt's file is made: nothing is left waiting on the connection.
  ctx->RunWork();
  ctx->RunDone();
}

// An ordinary read failure is written whatever the debug setting, while a reset by the peer is
// written with debug on only.
TEST_P(DispatcherTest, ReadFailureIsFlushedEvenWithDebugOffUnlessThePeerResetIt) {
  FServer.Log()->SetDebugEnabled(false);
  auto ctx = Connect();
  TakeReplies(ctx);
  Send(ctx, EncodeFrame('U', Good()).substr(0, 4));
  // Any peer can reset its connection: with debug off that leaves no line.
  FServer.Connections().ServerReadFailure(ctx, TTcpServer::kPeerReset);
  FServer.Connections().ServerReadFailure(ctx, "bad\r\n12:00:00.000 01/01/24 - forged");
  // This is the whole log: the connection's other lines are absent with debug off. The line break
  // in the error text is shown as \x0D\x0A, so the text stays one line and cannot pass for a log
  // entry of its own.
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"Exception - ReadBytes: bad\\x0D\\x0A12:00:00.000 01/01/24 - forged"}));
  FServer.Log()->SetDebugEnabled(true);
  FServer.Connections().ServerReadFailure(ctx, TTcpServer::kPeerReset);
  EXPECT_EQ(LogLines().back(), "Exception - ReadBytes: Connection reset by peer");
  // The platform ends the connection; the handler sends nothing and leaves
  // the record to the disconnect handler.
  EXPECT_FALSE(ctx->DisconnectCalled);
  EXPECT_TRUE(ctx->Out.empty());
  // The record is still registered after three reported failures, so the disconnect handler can
  // still find it.
  EXPECT_EQ(Registered(), std::vector<PClientInfo>{&Record(ctx)});
}

// With a threshold of 250 the connection's two lines stay in memory. The failure line forces them
// out ahead of itself, which keeps the log in the order of events.
TEST_P(DispatcherTest, ReadFailureWritesTheLinesWaitingBeforeIt) {
  FServer.Log()->SetMaxLines(250);
  const size_t before = Mark();
  auto ctx = Connect("10.0.0.1");
  EXPECT_TRUE(LinesSince(before).empty()) << "the threshold holds the lines back";
  FServer.Connections().ServerReadFailure(ctx, "Connection timed out");
  EXPECT_EQ(LinesSince(before),
            (std::vector<std::string>{P("10.0.0.1") + "Connection",
                                      P("10.0.0.1") + "Sent 'O' plus 0 byte(s)",
                                      "Exception - ReadBytes: Connection timed out"}));
}

// The account ends at the first '@', so a password that contains '@' must not leak its first part
// into the line. The cases cover right and wrong passwords, an empty account and an unknown one.
TEST_P(DispatcherTest, LoginReadLineShowsOnlyTheAccount) {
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
    // A session of its own carries the password setting of the case.
    TSessionEnv env = SessionEnv();
    env.Live.Update([&c](TSessionTunables& ALive) { ALive.AccessPassword = c.Setting; });
    std::string out;
    // Drives a session directly, without a connection: replies are appended to the string, and the
    // inline runner takes the place of the disk pool.
    TSession session(env, "127.0.0.1", out);
    session.Runner = std::make_shared<TInlineRunner>();
    const std::string frame = EncodeFrame(c.Letter, c.Payload);
    session.Receive(frame.data(), frame.size());
    EXPECT_FALSE(out.empty());
    EXPECT_TRUE(Logged(kPeer + "Read '" + std::string(1, c.Letter) + "' plus " +
                       std::to_string(c.Payload.size()) + " byte(s) - " + c.Shown));
    // Cut at the first '@', as the account is, so this is the full password tried, including a
    // second '@'. It is searched for in the whole log text and not just in the "Read" line, as is
    // the configured password.
    const std::string tried = c.Payload.substr(c.Payload.find('@') + 1);
    EXPECT_EQ(LogText().find(tried), std::string::npos) << "the password reached the log";
    EXPECT_EQ(LogText().find(c.Setting), std::string::npos) << "the setting reached the log";
  }
}

// The clock is moved by hand before each step, so the expected value tells which event last
// touched the record. Two bytes of an unfinished header are enough to count.
TEST_P(DispatcherTest, LastActiveFollowsArrivingBytesAndFrames) {
  const TDateTime t0 = FClock;
  auto ctx = Connect();
  EXPECT_EQ(Record(ctx).LastActive.load(), t0);
  // Part of a frame arrives.
  FClock = t0 + 100 * kOneSecond;
  const std::string frame = EncodeFrame('U', Good());
  Send(ctx, frame.substr(0, 2));
  EXPECT_EQ(Record(ctx).LastActive.load(), t0 + 100 * kOneSecond);
  // The rest completes it.
  FClock = t0 + 250 * kOneSecond;
  Send(ctx, frame.substr(2));
  EXPECT_EQ(Record(ctx).LastActive.load(), t0 + 250 * kOneSecond);
  // Several frames in one read.
  FClock = t0 + 400 * kOneSecond;
  Send(ctx, EncodeFrame('M', "") + EncodeFrame('X', ""));
  EXPECT_EQ(Record(ctx).LastActive.load(), t0 + 400 * kOneSecond);
  // Other connections leave it alone.
  FClock = t0 + 500 * kOneSecond;
  auto other = Connect("10.0.0.2");
  Send(other, EncodeFrame('M', ""));
  // The clock stands at 500 seconds here, but the last bytes on this connection arrived at 400.
  EXPECT_EQ(Record(ctx).LastActive.load(), t0 + 400 * kOneSecond);
  EXPECT_EQ(Record(other).LastActive.load(), t0 + 500 * kOneSecond);
}

TEST_P(DispatcherTest, TimeVariantRepliesWithTheAccountsZone) {
  test::WriteFile(AppDir() + "TimeZone.ini",
                  "[AccountTimeZones]\r\njohn=EST\r\n[TimeZones]\r\nEST=-5\r\n");
  auto ctx = Connect();
  TakeReplies(ctx);
  Send(ctx, EncodeFrame('e', Good()));
  // The clock's 03:30:15 on 10 March less five hours is 22:30:15 on 9 March, so the shift has to
  // carry into the date as well as the hour.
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
