// Frames out: the bytes SendMsg and SendStr write, the lines they log, and a
// write that fails.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/ProtocolFixture.h"

namespace moxf {
namespace {

using test::P;

std::string Bytes(std::initializer_list<int> AValues) {
  std::string s;
  for (int v : AValues) s += static_cast<char>(v);
  return s;
}

class SendTest : public test::ProtocolFixture {
 protected:
  void SetUp() override {
    ProtocolFixture::SetUp();
    FCtx = std::make_shared<test::TFakeContext>("127.0.0.1");
  }
  std::shared_ptr<test::TFakeContext> FCtx;
};

TEST_F(SendTest, SendStrWritesOneFrameFromTheText) {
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
    FCtx->Written.clear();
    size_t mark = Mark();
    FServer.SendStr(*FCtx, c.Text);
    EXPECT_EQ(FCtx->Written, c.Wire);
    if (c.Line)
      EXPECT_EQ(LinesSince(mark), std::vector<std::string>{P("127.0.0.1") + *c.Line});
    else
      EXPECT_TRUE(LinesSince(mark).empty());
  }
}

TEST_F(SendTest, SendMsgFramesAndLogsEveryBlockButFull512ByteDataBlocks) {
  std::string announce;
  PutInt32(announce, 1456);
  announce += "a.txt";
  std::string done;
  PutInt32(done, 1000);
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
    FCtx->Written.clear();
    size_t mark = Mark();
    FServer.SendMsg(*FCtx, c.Cmd, static_cast<int16_t>(c.Data.size()), c.Data.data());
    std::string expected =
        c.Wire.empty() ? EncodeFrame(c.Cmd, c.Data) : c.Wire;
    EXPECT_EQ(FCtx->Written, expected);
    std::vector<std::string> lines;
    if (c.Logged)
      lines.push_back(P("127.0.0.1") + "Sent '" + LogSafe(std::string(1, c.Cmd)) + "' plus " +
                      std::to_string(c.Data.size()) + " byte(s)");
    EXPECT_EQ(LinesSince(mark), lines);
  }
}

TEST_F(SendTest, SendMsgSendsOnlyLenBytesOfData) {
  const std::string data = "abcdefghij";
  FServer.SendMsg(*FCtx, 'G', 4, data.data());
  EXPECT_EQ(FCtx->Written, Bytes({'G', 4, 0}) + "abcd");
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
    auto ctx = std::make_shared<test::TFakeContext>(c.Peer);
    size_t mark = Mark();
    FServer.SendStr(*ctx, "X");
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{c.Prefix + "Sent 'X' plus 0 byte(s)"});
  }
}

TEST_F(SendTest, FailedWriteLogsOneLineAndGoesNoFurther) {
  const struct {
    char Cmd;
    std::string Data;
  } cases[] = {
      {'X', ""}, {'O', ""}, {'Y', Bytes({9})}, {'P', std::string(513, 'd')}, {'P', "\x02short"},
  };
  FCtx->FailWrites = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Cmd);
    size_t mark = Mark();
    FServer.SendMsg(*FCtx, c.Cmd, static_cast<int16_t>(c.Data.size()), c.Data.data());
    EXPECT_EQ(FCtx->Written, "");
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{P("127.0.0.1") + "Exception writing - '" +
                                                         std::string(1, c.Cmd) + "'"});
  }
  EXPECT_FALSE(FCtx->DisconnectCalled);
  // The caller carries on; a later write that succeeds is sent and logged as usual.
  FCtx->FailWrites = false;
  size_t mark = Mark();
  FServer.SendStr(*FCtx, "L");
  EXPECT_EQ(FCtx->Written, Bytes({'L', 0, 0}));
  EXPECT_EQ(LinesSince(mark), std::vector<std::string>{P("127.0.0.1") + "Sent 'L' plus 0 byte(s)"});
}

TEST_F(SendTest, WriteToAClosedConnectionIsLoggedNotRaised) {
  FCtx->IsConnected = false;
  size_t mark = Mark();
  EXPECT_NO_THROW(FServer.SendStr(*FCtx, "L"));
  EXPECT_EQ(LinesSince(mark), std::vector<std::string>{P("127.0.0.1") + "Exception writing - 'L'"});
}

TEST_F(SendTest, NothingIsLoggedWithDebugOff) {
  FServer.FLog->SetDebugEnabled(false);
  FServer.SendStr(*FCtx, "O");
  FCtx->FailWrites = true;
  FServer.SendStr(*FCtx, "O");
  EXPECT_EQ(FCtx->Written, Bytes({'O', 0, 0}));
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace
}  // namespace moxf
