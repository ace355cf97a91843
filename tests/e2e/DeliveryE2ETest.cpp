// Deliveries from the real program: every home file byte for byte at each
// block size, the window of eight, sequence bytes past 256, "command.upd",
// upload-only logins, and what is deleted after the last confirmation.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "RawClient.h"
#include "TestUtil.h"

namespace moxf::test {
namespace {

class DeliveryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.AddAccount("john");
    ASSERT_TRUE(Server.Start()) << Server.StdErr();
  }
  std::string Home() const { return Server.Home("john"); }
  TServerProcess Server;
};

// The delivered files by name; a name delivered twice fails the test.
std::map<std::string, TDelivered> ByName(const std::vector<TDelivered>& AFiles) {
  std::map<std::string, TDelivered> out;
  for (const auto& f : AFiles) EXPECT_TRUE(out.emplace(f.Name, f).second) << "twice: " << f.Name;
  return out;
}

TEST_F(DeliveryE2E, EveryHomeFileArrivesWholeAtEachBlockSize) {
  for (int bs : {512, 1456, 8192}) {
    SCOPED_TRACE("block size " + std::to_string(bs));
    const size_t b = static_cast<size_t>(bs);
    const std::map<std::string, std::string> files = {
        {"empty.dat", ""},
        {"short.dat", RandomBytes(b / 2 + 3, 1)},
        {"exact.dat", RandomBytes(2 * b, 2)},
        {"long.dat", RandomBytes(3 * b + 17, 3)},
        {".hidden", "hidden files go too"},
    };
    for (const auto& [name, data] : files) WriteFile(Home() + name, data);
    MakeDirs(Home() + "sub");
    WriteFile(Home() + "sub/inner.txt", "never delivered");

    TRawClient conn;
    ASSERT_TRUE(conn.Connect(Server.Port()));
    ASSERT_TRUE(conn.LoginJohn(LetterFor(bs)));
    std::vector<TDelivered> got;
    std::string why;
    ASSERT_TRUE(conn.ReceiveOutbox(bs, got, why)) << why;
    auto byName = ByName(got);
    EXPECT_EQ(byName.size(), files.size());
    for (const auto& [name, data] : files) {
      SCOPED_TRACE(name);
      ASSERT_EQ(byName.count(name), 1u);
      const TDelivered& d = byName[name];
      EXPECT_EQ(d.Announced, static_cast<int32_t>(data.size()));
      EXPECT_TRUE(d.Data == data);
      EXPECT_EQ(d.BlockLens.size(), data.size() / b + 1);  // a short block always ends it
    }
    // The empty file is one block holding its sequence byte 0 alone; the
    // exact multiple ends with such a block.
    EXPECT_EQ(byName["empty.dat"].BlockLens, std::vector<size_t>{0});
    EXPECT_EQ(byName["exact.dat"].BlockLens, (std::vector<size_t>{b, b, 0}));
    // Delivered files are gone; the subdirectory stays.
    EXPECT_EQ(ListNames(Home()), std::vector<std::string>{"sub"});
    EXPECT_EQ(ReadFile(Home() + "sub/inner.txt"), "never delivered");
    EXPECT_TRUE(conn.Quiet());
  }
}

TEST_F(DeliveryE2E, EightBlocksGoBeforeAnyAcknowledgementAndAcksMoveTheWindow) {
  const std::string data = RandomBytes(19 * 512 + 100, 4);  // 20 blocks
  WriteFile(Home() + "big.bin", data);
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(Server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  conn.Send('L');
  TFrame f = conn.Next();
  ASSERT_EQ(f.Cmd, 'L');
  EXPECT_EQ(f.Payload, Int32Bytes(static_cast<int32_t>(data.size())) + "big.bin");

  std::string received;
  size_t next = 0;
  auto take = [&](size_t AUpTo) {  // reads blocks next .. AUpTo
    for (; next <= AUpTo; ++next) {
      TFrame b = conn.Next();
      ASSERT_EQ(b.Cmd, 'P') << "block " << next;
      ASSERT_FALSE(b.Payload.empty());
      EXPECT_EQ(static_cast<uint8_t>(b.Payload[0]), next);
      received.append(b.Payload, 1);
    }
  };
  take(7);
  EXPECT_TRUE(conn.Quiet()) << "more than eight blocks before an acknowledgement";
  // An acknowledgement without a sequence byte and a confirmation too short
  // to count move nothing.
  conn.Send('Z');
  conn.Send('C', "\x01");
  EXPECT_TRUE(conn.Quiet());
  conn.Send('Z', std::string(1, '\0'));
  take(8);
  EXPECT_TRUE(conn.Quiet()) << "an acknowledgement of 0 releases block 8 only";
  conn.Send('Z', "\x05");
  take(13);
  EXPECT_TRUE(conn.Quiet()) << "an acknowledgement of 5 releases up to 13";
  conn.Send('Z', "\x0D");
  take(19);
  EXPECT_TRUE(conn.Quiet());
  EXPECT_TRUE(received == data);
  EXPECT_TRUE(PathExists(Home() + "big.bin"));  // not before the confirmation
  conn.Send('C', Int32Bytes(static_cast<int32_t>(received.size())));
  EXPECT_EQ(conn.Next().Cmd, 'X');
  EXPECT_FALSE(PathExists(Home() + "big.bin"));
}

TEST_F(DeliveryE2E, MoreThan256BlocksWrapTheSequenceByte) {
  const std::string data = RandomBytes(300 * 512 + 10, 5);
  for (int ackEvery : {1, 8}) {  // every block, or only when the window is full
    SCOPED_TRACE("acknowledging every " + std::to_string(ackEvery));
    WriteFile(Home() + "wrap.bin", data);
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(Server.Port()));
    ASSERT_TRUE(conn.LoginJohn('U'));
    std::vector<TDelivered> got;
    std::string why;
    ASSERT_TRUE(conn.ReceiveOutbox(512, got, why, ackEvery)) << why;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].BlockLens.size(), 301u);
    EXPECT_TRUE(got[0].Data == data);
  }
}

TEST_F(DeliveryE2E, CommandFileQueuesQuotedPathsAndKeepsWhatLiesOutside) {
  const std::string outsideDir = Server.Dir() + "outside dir/";
  MakeDirs(outsideDir);
  const std::string outside = RandomBytes(2000, 6), own = RandomBytes(700, 7),
                    twice = RandomBytes(1300, 8);
  WriteFile(outsideDir + "My File.txt", outside);
  WriteFile(Home() + "own.txt", own);
  WriteFile(Home() + "twice.txt", twice);
  WriteFile(Home() + "command.upd",
            "\"" + outsideDir + "My File.txt\",17,further fields\r\n" +  // quoted: found
                outsideDir + "My File.txt,17\r\n" +  // unquoted: cut at the blank
                "\r\n   \r\n" +                      // no field
                Home() + "twice.txt\n");             // a home file named again
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(Server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  // A file that arrives after the scan is neither delivered nor deleted.
  std::vector<TDelivered> got;
  std::string why;
  TRawClient::TChecks checks;
  checks.OnAnnounce = [&](const TDelivered&, std::string&) {
    if (got.empty())  // during the first file
      WriteFile(Home() + "late.txt", "arrived during the delivery");
    return true;
  };
  ASSERT_TRUE(conn.ReceiveOutbox(512, got, why, 1, checks)) << why;
  std::map<std::string, int> count;
  for (const auto& g : got) {
    ++count[g.Name];
    const std::string& want = g.Name == "My File.txt" ? outside : g.Name == "own.txt" ? own : twice;
    EXPECT_TRUE(g.Data == want) << g.Name;
    EXPECT_EQ(g.Announced, static_cast<int32_t>(want.size())) << g.Name;
  }
  EXPECT_EQ(count,
            (std::map<std::string, int>{{"My File.txt", 1}, {"own.txt", 1}, {"twice.txt", 2}}));
  // Home files and the command file are gone; the outside file and the late one stay.
  EXPECT_EQ(ListNames(Home()), std::vector<std::string>{"late.txt"});
  EXPECT_EQ(ReadFile(outsideDir + "My File.txt"), outside);
  EXPECT_TRUE(conn.Quiet());
  ASSERT_EQ(Server.Stop(), 0);
  std::string log = Server.LogText();
  EXPECT_NE(log.find("      127.0.0.1: NOT Found '" + Server.Dir() + "outside'"), std::string::npos)
      << log;
  EXPECT_NE(log.find("      127.0.0.1: Found '" + outsideDir + "My File.txt'"), std::string::npos);
}

TEST_F(DeliveryE2E, CommandFileNameIsMatchedWithoutRegardToCase) {
  const std::string outside = Server.Dir() + "elsewhere.txt";
  WriteFile(outside, "from elsewhere");
  WriteFile(Home() + "COMMAND.UPD", outside + "\r\n");
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(Server.Port()));
  ASSERT_TRUE(conn.LoginJohn('A'));
  std::vector<TDelivered> got;
  std::string why;
  ASSERT_TRUE(conn.ReceiveOutbox(1456, got, why)) << why;
  ASSERT_EQ(got.size(), 1u);  // the command file itself is not delivered
  EXPECT_EQ(got[0].Name, "elsewhere.txt");
  EXPECT_EQ(got[0].Data, "from elsewhere");
  EXPECT_TRUE(ListNames(Home()).empty());
  EXPECT_EQ(ReadFile(outside), "from elsewhere");
}

// A file that another process is still writing is held back, and the
// transfer log says so once for the wait, not at every request.
TEST_F(DeliveryE2E, AFileBeingWrittenIsToldOnceInTheTransferLog) {
  const std::string path = Home() + "growing.bin";
  const int writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "part", 4), 4);
  for (int request = 0; request < 2; ++request) {
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(Server.Port()));
    ASSERT_TRUE(conn.LoginJohn('U'));
    conn.Send('L');
    EXPECT_EQ(conn.Next().Cmd, 'X');
  }
  ::close(writer);
  std::vector<std::string> told;
  const std::string log = Server.TransferLogText();
  for (size_t at = 0; (at = log.find(" event=held-back ", at)) != std::string::npos; ++at)
    told.push_back(log.substr(at + 1, log.find('\n', at) - at - 1));
  ASSERT_EQ(told.size(), 1u) << log;
  // A lease tells the writer where the system gives one; else the file is
  // too fresh to go.
  const std::string head = "event=held-back account=\"john\" file=\"growing.bin\" reason=";
  EXPECT_TRUE(told[0] == head + "writer" || told[0] == head + "settling") << told[0];
  EXPECT_TRUE(PathExists(path));
}

TEST_F(DeliveryE2E, UploadOnlyLoginsAndEmptyHomesGetTransferEndAtOnce) {
  const std::string outside = Server.Dir() + "elsewhere.txt";
  struct Case {
    char Letter;
    bool Files;  // home holds a file and a command file; otherwise only an empty subdirectory
  } cases[] = {{'O', true}, {'E', true}, {'e', true}, {'N', true}, {'U', false}, {'D', false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("letter ") + c.Letter);
    WriteFile(outside, "stays");
    if (c.Files) {
      WriteFile(Home() + "keep.txt", "stays");
      WriteFile(Home() + "command.upd", outside + "\r\n");
    } else {
      for (const auto& n : ListNames(Home())) std::remove((Home() + n).c_str());
      MakeDirs(Home() + "empty sub");
    }
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(Server.Port()));
    ASSERT_TRUE(conn.LoginJohn(c.Letter));
    conn.Send('L');
    TFrame f = conn.Next();
    EXPECT_EQ(f.Cmd, 'X');
    EXPECT_EQ(f.Payload, "");
    EXPECT_TRUE(conn.Probe(c.Letter));  // nothing followed the end
    // A confirmation now finds no delivery and deletes nothing either.
    conn.Send('C', Int32Bytes(0));
    EXPECT_TRUE(conn.Probe(c.Letter));
    if (c.Files) {
      EXPECT_EQ(ReadFile(Home() + "keep.txt"), "stays");
      EXPECT_TRUE(PathExists(Home() + "command.upd"));
    }
    EXPECT_EQ(ReadFile(outside), "stays");
  }
}

}  // namespace
}  // namespace moxf::test
