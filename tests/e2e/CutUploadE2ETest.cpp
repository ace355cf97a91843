// Uploads cut short against the real program: closed, reset, cut after
// several pieces (written behind on the disk pool) and stopped with the
// server. Every block answered with BlockAck is in the ".rcv" once the
// connection has ended, and the transfer log's upload-failed line says as
// many bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "TestUtil.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;

// The bytes and temporary name of each upload-failed line.
struct TFailedLine {
  std::string Temp;
  long long Bytes = -1;
  std::string Reason;
};
std::vector<TFailedLine> FailedLines(const std::string& ALog) {
  static const std::regex line(
      R"re(event=upload-failed .*temp="([^"]*)" bytes=(\d+) reason="([^"]*)")re");
  std::vector<TFailedLine> out;
  for (std::sregex_iterator it(ALog.begin(), ALog.end(), line), end; it != end; ++it)
    out.push_back({(*it)[1], std::stoll((*it)[2]), (*it)[3]});
  return out;
}

// The ".rcv" files in ADir.
std::vector<std::string> RcvNames(const std::string& ADir) {
  std::vector<std::string> out;
  for (const auto& n : ListNames(ADir))
    if (n.ends_with(".rcv")) out.push_back(n);
  return out;
}

enum class TCut { Close, Reset, Stop };

struct TCutCase {
  const char* Label;
  int BlockSize;
  int Blocks;  // full blocks sent, each answered with BlockAck
  TCut How;
  friend void PrintTo(const TCutCase& AC, std::ostream* AOut) { *AOut << AC.Label; }
};

class CutUploadE2E : public ::testing::TestWithParam<TCutCase> {};

TEST_P(CutUploadE2E, AcknowledgedBlocksAreInTheRcvAndTheLogSaysSo) {
  const TCutCase& c = GetParam();
  TServerProcess server("[Setup]\r\nPassword=secret\r\nStopGraceSeconds=0\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  const std::string data =
      RandomBytes(static_cast<size_t>(c.BlockSize) * static_cast<size_t>(c.Blocks), 7);
  {
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(server.Port()));
    ASSERT_TRUE(conn.LoginJohn(LetterFor(c.BlockSize)));
    ASSERT_TRUE(conn.StartUpload("cut.bin", static_cast<int32_t>(data.size()) + 100));
    for (int i = 0; i < c.Blocks; ++i) {
      const TFrame ack = conn.SendBlock(
          static_cast<uint8_t>(i & 0xFF),
          data.substr(static_cast<size_t>(i) * static_cast<size_t>(c.BlockSize),
                      static_cast<size_t>(c.BlockSize)));
      ASSERT_EQ(ack.Cmd, kBlockAck) << "block " << i;
    }
    switch (c.How) {
      case TCut::Close: conn.Close(); break;
      case TCut::Reset: conn.Conn().AbortiveClose(); break;
      case TCut::Stop:
        // The stop ends the connection; the program may exit only once the
        // blocks are in the file.
        ASSERT_EQ(server.Stop(), 0);
        break;
    }
    if (c.How != TCut::Stop) {
      for (int i = 0; i < 500 && FailedLines(server.TransferLogText()).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    }
  }
  const auto failed = FailedLines(server.TransferLogText());
  ASSERT_EQ(failed.size(), 1u) << server.TransferLogText();
  EXPECT_EQ(failed[0].Reason, "connection closed");
  ASSERT_EQ(RcvNames(server.RecvDir()), std::vector<std::string>{failed[0].Temp});
  const std::string kept = ReadFile(server.RecvDir() + failed[0].Temp);
  EXPECT_EQ(kept.size(), data.size());
  EXPECT_TRUE(kept == data) << "the .rcv is not what was acknowledged";
  EXPECT_EQ(failed[0].Bytes, static_cast<long long>(kept.size()));
  if (c.How != TCut::Stop) {
    EXPECT_EQ(server.Stop(), 0);
  }
}

// 100 blocks of 8 KiB are several pieces of the disk pool, written behind.
INSTANTIATE_TEST_SUITE_P(
    Cuts, CutUploadE2E,
    ::testing::Values(TCutCase{"OneBlockThenClose", 512, 1, TCut::Close},
                      TCutCase{"OneBlockThenReset", 512, 1, TCut::Reset},
                      TCutCase{"SeveralPiecesThenClose", 8192, 100, TCut::Close},
                      TCutCase{"SeveralPiecesThenReset", 8192, 100, TCut::Reset},
                      TCutCase{"OneBlockThenStop", 512, 1, TCut::Stop},
                      TCutCase{"SeveralPiecesThenStop", 8192, 100, TCut::Stop}),
    [](const ::testing::TestParamInfo<TCutCase>& AInfo) { return std::string(AInfo.param.Label); });

}  // namespace
}  // namespace moxf::test
