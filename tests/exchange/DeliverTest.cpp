// Deliveries through the handlers: blocks under the window of eight, the
// home directory and "command.upd" as the source of the list, and what is
// deleted afterwards (only home files read whole, confirmed and unchanged
// since, and only the command file the scan read); files that are not
// regular, still being written or too large to announce are left alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>

#include "BackOfficeWriter.h"
#include "ExchangeFixture.h"
#include "log/TransferLog.h"

namespace moxf::test {
namespace {

class DeliverBase : public TExchangeFixture {};
// Every delivery test runs with its disk work inline and on the pool.
class DeliverTest : public TExchangePathFixture {};
INSTANTIATE_TEST_SUITE_P(Paths, DeliverTest, kDiskPaths, PathParamName);

class DeliverBlockTest : public TExchangeBlockFixture {};

// One file of each size around the block boundaries, for each block size:
// announced with its size and name, sent as blocks 0, 1, 2, ... (mod 256),
// every block full but the last, which is short (possibly only its sequence
// byte); confirmed, it is deleted and the delivery ends with 'X'.
TEST_P(DeliverBlockTest, FileArrivesWholeInBlocks) {
  const size_t b = static_cast<size_t>(BlockSize());
  for (size_t len : {size_t{0}, size_t{1}, b - 1, b, b + 1, 2 * b, 20 * b + 3, 300 * b + 1}) {
    SCOPED_TRACE(len);
    const std::string data = RandomBytes(len, static_cast<unsigned>(len) + 5);
    WriteFile(Home + "f.bin", data);
    ASSERT_EQ(Outbox(), "");
    const auto first = SplitFrames(Out);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].Cmd, 'L');
    EXPECT_EQ(first[0].Payload, Int32(static_cast<int32_t>(len)) + "f.bin");
    // Before any acknowledgement: blocks 0 to 7 at most.
    size_t expectFirst = std::min<size_t>(8, len / b + 1);
    EXPECT_EQ(first.size(), 1 + expectFirst);
    if (len == 0) {
      ASSERT_EQ(first.size(), 2u);
      EXPECT_EQ(first[1].Cmd, 'P');
      EXPECT_EQ(first[1].Payload, std::string(1, '\0'));  // sequence byte 0, no data
    }

    TReceivedFile got = ReceiveFile();  // checks the sequence bytes
    EXPECT_TRUE(got.Ended);
    EXPECT_EQ(got.Name, "f.bin");
    EXPECT_EQ(got.AnnouncedSize, static_cast<int32_t>(len));
    EXPECT_EQ(got.Data, data);
    EXPECT_EQ(OpenFd(), -1);
    EXPECT_TRUE(PathExists(Home + "f.bin"));  // not before the confirmation
    EXPECT_EQ(Confirm(static_cast<int32_t>(len)), "X");
    EXPECT_FALSE(PathExists(Home + "f.bin"));
    EXPECT_EQ(Out, "");  // the 'X' is the reply
  }
}

// A file of 20 full blocks and a short one: eight go at once, each
// acknowledgement k lets the sender go up to k + 8.
TEST_P(DeliverBlockTest, WindowOfEightBeyondTheLastAck) {
  const size_t b = static_cast<size_t>(BlockSize());
  const std::string data = RandomBytes(20 * b + 100, 9);
  WriteFile(Home + "w.bin", data);
  ASSERT_EQ(Outbox(), "");
  auto frames = TakeFrames();
  ASSERT_EQ(frames.size(), 9u);
  EXPECT_EQ(frames[0].Cmd, 'L');
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(frames[static_cast<size_t>(i)].Payload[0], i - 1);

  EXPECT_EQ(Ack(0), "");
  EXPECT_EQ(TakeBlocks().Seqs, Range(8, 8));
  EXPECT_EQ(Ack(5), "");
  EXPECT_EQ(TakeBlocks().Seqs, Range(9, 13));
  EXPECT_EQ(Ack(5), "");  // the same again: nothing new
  EXPECT_TRUE(TakeBlocks().Seqs.empty());
  EXPECT_EQ(Ack(13), "");
  auto last = TakeBlocks();
  EXPECT_EQ(last.Seqs, Range(14, 20));
  EXPECT_EQ(last.Data.back(), data.substr(20 * b));
  EXPECT_EQ(OpenFd(), -1);
  // Acknowledgements after the end are kept quiet.
  EXPECT_EQ(Ack(20), "");
  EXPECT_EQ(Out, "");
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, DeliverBlockTest,
                         ::testing::Combine(::testing::Values(512, 1456, 8192), kDiskPaths),
                         BlockParamName);

// Block numbers count on past 32 bits; only their low byte is compared.
TEST_P(DeliverTest, SeqDiffMeasuresAcrossTheWrap) {
  struct TCase {
    int64_t A;
    int32_t B, Diff;
  };
  constexpr int64_t k32 = int64_t{1} << 32;
  for (const TCase& c : std::vector<TCase>{{0, -1, 1},    {7, -1, 8},   {8, -1, 9},
                                           {255, -1, 256}, {256, -1, 1}, {5, 5, 0},
                                           {9, 8, 1},      {0, 255, 1},  {3, 250, 9},
                                           {256, 0, 0},    {264, 0, 8},  {265, 0, 9},
                                           {300, 40, 4},   {2, 4, 254},  {8, 9, 255},
                                           {k32 + 3, 250, 9}, {k32 - 1, 255, 0},
                                           {3 * k32 + 264, 0, 8}}) {
    EXPECT_EQ(TSession::SeqDiff(c.A, c.B), c.Diff) << c.A << " beyond " << c.B;
  }
}

// An acknowledgement ahead of the sender does not open the window; a later
// one that brings the distance back to 8 or less does.
TEST_P(DeliverTest, AckAheadOfTheSenderStopsIt) {
  WriteFile(Home + "w.bin", RandomBytes(20 * 512 + 1, 2));
  ASSERT_EQ(Outbox(), "");
  ASSERT_EQ(TakeFrames().size(), 9u);  // announcement and blocks 0..7
  EXPECT_EQ(Ack(9), "");               // the one after the next to send
  EXPECT_TRUE(TakeBlocks().Seqs.empty());
  EXPECT_EQ(Ack(200), "");
  EXPECT_TRUE(TakeBlocks().Seqs.empty());
  EXPECT_EQ(Ack(2), "");
  EXPECT_EQ(TakeBlocks().Seqs, Range(8, 10));
}

// Only the last acknowledgement taken out of the ring decides, not the highest.
TEST_P(DeliverTest, OnlyTheLastPendingAckCounts) {
  WriteFile(Home + "w.bin", RandomBytes(40 * 512 + 1, 3));
  ASSERT_EQ(Outbox(), "");
  ASSERT_EQ(TakeFrames().size(), 9u);
  // Two acknowledgements still in the ring, then a third arrives.
  ASSERT_NE(Del(), nullptr);
  Del()->AckRing[0] = 7;
  Del()->AckRing[1] = 6;
  Del()->AckIn = 2;
  EXPECT_EQ(Ack(1), "");
  EXPECT_EQ(TakeBlocks().Seqs, Range(8, 9));
  EXPECT_EQ(Del()->LastAck, 1);
  EXPECT_EQ(Del()->AckOut, Del()->AckIn);

  // The same through the handler: a stale acknowledgement after a newer one.
  EXPECT_EQ(Ack(9), "");
  EXPECT_EQ(TakeBlocks().Seqs, Range(10, 17));
  EXPECT_EQ(Ack(3), "");
  EXPECT_TRUE(TakeBlocks().Seqs.empty());
  EXPECT_EQ(Ack(10), "");
  EXPECT_EQ(TakeBlocks().Seqs, Range(18, 18));
}

// A file of more than 256 blocks under the window: sequence bytes wrap and
// acknowledgements carrying wrapped numbers still move the window.
TEST_P(DeliverTest, WindowMovesAcrossTheWrap) {
  const std::string data = RandomBytes(270 * 512 + 7, 4);
  WriteFile(Home + "big.bin", data);
  ASSERT_EQ(Outbox(), "");
  TakeFrames();
  // Acknowledge one block at a time: each releases the one eight beyond it.
  for (int ack = 0; ack < 262; ++ack) EXPECT_EQ(Ack(ack & 0xFF), "");
  auto blocks = TakeBlocks();
  ASSERT_EQ(blocks.Seqs.size(), 262u);  // 8 .. 269
  EXPECT_EQ(blocks.Seqs.front(), 8);
  EXPECT_EQ(blocks.Seqs[247], 255);
  EXPECT_EQ(blocks.Seqs[248], 0);
  EXPECT_EQ(blocks.Seqs.back(), 269 & 0xFF);
  EXPECT_EQ(Ack(262 & 0xFF), "");
  auto end = TakeBlocks();
  EXPECT_EQ(end.Seqs, std::vector<int>{270 & 0xFF});
  EXPECT_EQ(end.Data.at(0), data.substr(270 * 512));
}

// Frames too short to act on change nothing; a confirmation of 2 or 3 bytes
// counts like one of 4.
TEST_P(DeliverTest, ShortAckAndConfirmationAreIgnored) {
  for (int len : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(len);
    WriteFile(Home + "a.txt", "abc");
    ASSERT_EQ(Outbox(), "");
    TakeFrames();
    EXPECT_EQ(Finish(Sess->HandleDataAck(TRequest{'Z', nullptr, 0})), "");
    ASSERT_NE(Del(), nullptr);
    EXPECT_EQ(Del()->AckIn, 0);
    const std::string p = Int32(3);
    std::string reply = Finish(Sess->HandleFileConfirm(TRequest{'C', Data(p), len}));
    if (len <= 1) {
      EXPECT_EQ(reply, "");
      EXPECT_TRUE(PathExists(Home + "a.txt"));
      EXPECT_EQ(Confirm(3), "X");  // the delivery still waits for it
    } else {
      EXPECT_EQ(reply, "X");
    }
    EXPECT_EQ(Out, "");
    EXPECT_FALSE(PathExists(Home + "a.txt"));
  }
}

TEST_P(DeliverTest, NothingToDeliverEndsAtOnce) {
  struct TCase {
    const char* Label;
    bool UploadOnly;
    bool RemoveHome;
    std::vector<std::string> Dirs;   // inside home
    std::vector<std::string> Files;  // inside home
  };
  const std::vector<TCase> cases = {
      {"EmptyHome", false, false, {}, {}},
      {"NoHome", false, true, {}, {}},
      {"OnlyDirectories", false, false, {"sub", ".hid"}, {}},
      {"UploadOnly", true, false, {}, {"a.txt", "command.upd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    ASSERT_EQ(std::system(("rm -rf '" + Home + "'").c_str()), 0);
    if (!c.RemoveHome) MakeDirs(Home);
    for (const auto& d : c.Dirs) MakeDirs(Home + d);
    WriteFile(Outside + "x.txt", "x");
    for (const auto& f : c.Files)
      WriteFile(Home + f, f == "command.upd" ? Outside + "x.txt\r\n" : "data");
    Login(512, "john", c.UploadOnly);
    const int lists = Fs.Calls(TFaultFileSystem::kList);
    EXPECT_EQ(Outbox(), "X");
    EXPECT_EQ(Out, "");
    EXPECT_EQ(Del(), nullptr);
    if (c.UploadOnly) {
      EXPECT_EQ(Fs.Calls(TFaultFileSystem::kList), lists) << "scanned";
    }
    for (const auto& f : c.Files) EXPECT_TRUE(PathExists(Home + f)) << f;
    EXPECT_TRUE(PathExists(Outside + "x.txt"));
    EXPECT_EQ(Confirm(), "");  // no delivery under way
    for (const auto& f : c.Files) EXPECT_TRUE(PathExists(Home + f)) << f;
  }
}

// The home directory in name order, hidden files included, directories
// never; everything delivered is deleted after the last confirmation.
TEST_P(DeliverTest, HomeFilesInNameOrderWithoutDirectories) {
  for (const char* n : {"b.txt", ".hidden", "a.txt", "A.txt", "noext"}) WriteFile(Home + n, n);
  MakeDirs(Home + "sub");
  WriteFile(Home + "sub/inner.txt", "inner");
  std::string final;
  auto files = DeliverAll(&final);
  EXPECT_EQ(final, "X");
  EXPECT_EQ(Names(files),
            (std::vector<std::string>{".hidden", "A.txt", "a.txt", "b.txt", "noext"}));
  for (const auto& f : files) {
    EXPECT_EQ(f.Data, f.Name);
    EXPECT_EQ(f.AnnouncedSize, static_cast<int32_t>(f.Name.size()));
  }
  EXPECT_EQ(ListNames(Home), std::vector<std::string>{"sub"});
  EXPECT_EQ(ReadFile(Home + "sub/inner.txt"), "inner");
}

// The size announced is the one the file has when it opens, which is what
// its blocks carry, also when it grew after the scan; the short block marks
// the end.
TEST_P(DeliverTest, AnnouncedSizeIsWhatIsSent) {
  WriteFile(Home + "a.txt", "0123456789");
  WriteFile(Home + "b.txt", "0123456789");
  WriteFile(Outside + "c.txt", "0123456789");
  WriteFile(Home + "command.upd", Outside + "c.txt\r\n");
  ASSERT_EQ(Outbox(), "");
  auto a = ReceiveFile();
  const std::string grown = RandomBytes(5000, 8);
  WriteFile(Home + "b.txt", grown);
  WriteFile(Outside + "c.txt", grown);
  ASSERT_EQ(Confirm(10), "");
  for (const char* name : {"b.txt", "c.txt"}) {
    SCOPED_TRACE(name);
    auto f = ReceiveFile();
    EXPECT_EQ(f.Name, name);
    EXPECT_EQ(f.AnnouncedSize, 5000);
    EXPECT_EQ(f.Data, grown);
    EXPECT_TRUE(f.Ended);
    Confirm(5000);
  }
}

// One line of "command.upd" each; "@" stands for the directory outside home.
struct TCommandCase {
  const char* Label;
  std::string Line;
  std::string Delivered;  // the announced name, "" for nothing
  std::string Logged;     // "Found '...'" or "NOT Found '...'"
  friend void PrintTo(const TCommandCase& AC, std::ostream* AOut) { *AOut << AC.Label; }
};

class DeliverCommandLineTest : public DeliverBase,
                               public ::testing::WithParamInterface<TCommandCase> {
 protected:
  std::string Expand(const std::string& AText) {
    std::string s;
    for (char ch : AText) s += ch == '@' ? Outside : std::string(1, ch);
    return s;
  }
};

TEST_P(DeliverCommandLineTest, FirstFieldNamesTheFile) {
  const TCommandCase& c = GetParam();
  MakeDirs(Outside + "My Dir");
  MakeDirs(Outside + "adir");
  WriteFile(Outside + "My Dir/My File.txt", "spaced");
  WriteFile(Outside + "say \"hi\".txt", "quoted");
  WriteFile(Outside + "plain.txt", "plain");
  WriteFile(Home + "command.upd", Expand(c.Line) + "\r\n");
  std::string final;
  auto files = DeliverAll(&final);
  EXPECT_EQ(final, "X");
  if (c.Delivered.empty()) {
    EXPECT_TRUE(files.empty());
  } else {
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Name, c.Delivered);
    EXPECT_FALSE(files[0].Data.empty());
    EXPECT_FALSE(PathExists(Home + "command.upd"));
  }
  EXPECT_NE(LogText().find("127.0.0.1: " + Expand(c.Logged)), std::string::npos) << LogText();
  // Files outside home stay where they are.
  EXPECT_TRUE(PathExists(Outside + "My Dir/My File.txt"));
  EXPECT_TRUE(PathExists(Outside + "say \"hi\".txt"));
  EXPECT_TRUE(PathExists(Outside + "plain.txt"));
  EXPECT_TRUE(PathExists(Outside + "adir"));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DeliverCommandLineTest,
    ::testing::Values(
        TCommandCase{"QuotedWithBlanksAndMoreFields", "\"@My Dir/My File.txt\",2,\"three\"",
                     "My File.txt", "Found '@My Dir/My File.txt'"},
        TCommandCase{"UnquotedIsCutAtTheBlank", "@My Dir/My File.txt,2", "",
                     "NOT Found '@My'"},
        TCommandCase{"LeadingComma", ",@plain.txt", "", "NOT Found ''"},
        TCommandCase{"DoubledQuotes", "\"@say \"\"hi\"\".txt\",x", "say \"hi\".txt",
                     "Found '@say \"hi\".txt'"},
        TCommandCase{"LeadingBlanksSkipped", " \t @plain.txt , more", "plain.txt",
                     "Found '@plain.txt'"},
        TCommandCase{"Missing", "@nothing.txt", "", "NOT Found '@nothing.txt'"},
        TCommandCase{"DirectoryCannotBeOpened", "@adir", "", "Found '@adir'"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Label); });

TEST_P(DeliverTest, CommandFileLinesTakeItsPlaceAndBlankLinesAreQuiet) {
  WriteFile(Home + "a.txt", "a");
  WriteFile(Home + "z.txt", "z");
  WriteFile(Outside + "x.txt", "x");
  WriteFile(Outside + "y.txt", "y");
  // CR LF and LF line ends, blank lines, a last line without its end.
  WriteFile(Home + "command.upd",
            "\r\n   \r\n\t\n" + Outside + "x.txt\n\n" + Outside + "y.txt");
  std::string final;
  auto files = DeliverAll(&final);
  EXPECT_EQ(final, "X");
  EXPECT_EQ(Names(files), (std::vector<std::string>{"a.txt", "x.txt", "y.txt", "z.txt"}));
  const std::string log = LogText();
  EXPECT_EQ(CountOf(log, ": Found '"), 2u);
  EXPECT_EQ(CountOf(log, "NOT Found"), 0u);
  EXPECT_TRUE(ListNames(Home).empty());
  EXPECT_TRUE(PathExists(Outside + "x.txt"));
  EXPECT_TRUE(PathExists(Outside + "y.txt"));
}

TEST_P(DeliverTest, CommandFileNameMatchedWithoutRegardToCase) {
  for (const char* name : {"COMMAND.UPD", "Command.Upd"}) {
    SCOPED_TRACE(name);
    WriteFile(Outside + "x.txt", "x");
    WriteFile(Home + name, Outside + "x.txt\r\n");
    std::string final;
    auto files = DeliverAll(&final);
    EXPECT_EQ(final, "X");
    EXPECT_EQ(Names(files), std::vector<std::string>{"x.txt"});
    EXPECT_FALSE(PathExists(Home + name));
    EXPECT_TRUE(PathExists(Outside + "x.txt"));
  }
}

// Names differing only in case are two files here: both are read, so both
// go once their lines were delivered; the next request finds nothing.
TEST_P(DeliverTest, TwoCommandFilesDifferingInCaseAreBothDeleted) {
  WriteFile(Outside + "x.txt", "x");
  WriteFile(Outside + "y.txt", "y");
  WriteFile(Home + "COMMAND.UPD", Outside + "x.txt\r\n");
  WriteFile(Home + "command.upd", Outside + "y.txt\r\n");
  std::string final;
  EXPECT_EQ(Names(DeliverAll(&final)), (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_EQ(final, "X");
  EXPECT_TRUE(ListNames(Home).empty()) << "a command file that was read and delivered stays";
  EXPECT_TRUE(DeliverAll(&final).empty()) << "delivered a second time";
}

// After the last confirmation: home files delivered are deleted (once, even
// when named twice), files elsewhere stay, and so does a file whose
// directory only looks like home; the command file goes.
TEST_P(DeliverTest, DeletesOnlyDeliveredHomeFiles) {
  MakeDirs(UsersDir + "JOHN");  // another account's home on this file system
  WriteFile(UsersDir + "JOHN/j.txt", "J");
  WriteFile(Home + "a.txt", "a");
  WriteFile(Outside + "x.txt", "x");
  WriteFile(Home + "command.upd", Home + "a.txt\r\n" + Outside + "x.txt\r\n" + UsersDir +
                                      "JOHN/j.txt\r\n");
  ASSERT_EQ(Outbox(), "");
  std::vector<std::string> names;
  std::string reply;
  do {
    auto f = ReceiveFile();
    names.push_back(f.Name);
    // Nothing is deleted before the last confirmation.
    EXPECT_TRUE(PathExists(Home + "a.txt"));
    EXPECT_TRUE(PathExists(Home + "command.upd"));
    reply = Confirm(static_cast<int32_t>(f.Data.size()));
  } while (reply.empty() && names.size() < 10);
  EXPECT_EQ(reply, "X");
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a.txt", "x.txt", "j.txt"}));
  EXPECT_TRUE(ListNames(Home).empty());
  EXPECT_TRUE(PathExists(Outside + "x.txt"));
  EXPECT_TRUE(PathExists(UsersDir + "JOHN/j.txt"));
}

// After the last confirmation the deletions are disk work: nothing is gone
// and nothing is sent until it has run, and a request arriving meanwhile
// waits for it, so it cannot deliver the same files again.
TEST_P(DeliverTest, DeletionsRunAsDiskWorkBeforeTheEnd) {
  WriteFile(Home + "a.txt", "a");
  WriteFile(Outside + "x.txt", "x");
  WriteFile(Home + "command.upd", Outside + "x.txt\r\n");
  ASSERT_EQ(Outbox(), "");
  ASSERT_TRUE(ReceiveFile().Ended);
  ASSERT_EQ(Confirm(1), "");
  ASSERT_TRUE(ReceiveFile().Ended);
  const std::string p = Int32(1);
  Runner->Hold = true;
  EXPECT_EQ(Put(*Sess, Sess->HandleFileConfirm(Req('C', p))), "");
  ASSERT_TRUE(Sess->DiskWorkPending());
  const std::string again = Frame('L');
  AsLoop([&] { Sess->Receive(again.data(), again.size()); });
  auto work = Runner->TakeWork();
  EXPECT_EQ(ListNames(Home), (std::vector<std::string>{"a.txt", "command.upd"}));
  EXPECT_EQ(Out, "");

  std::thread(work).join();  // as on the disk pool
  EXPECT_TRUE(ListNames(Home).empty());
  EXPECT_TRUE(PathExists(Outside + "x.txt"));
  EXPECT_EQ(Out, "");
  Runner->Hold = false;
  AsLoop([&] { Runner->Done(); });
  EXPECT_EQ(Text(TakeFrames()), "X|X");  // the end, then the request that waited finds nothing
}

// Files and a command file that arrive after the scan wait for the next request.
TEST_P(DeliverTest, WhatArrivesAfterTheScanStays) {
  WriteFile(Home + "a.txt", "a");
  WriteFile(Outside + "x.txt", "x");
  ASSERT_EQ(Outbox(), "");
  ReceiveFile();
  WriteFile(Home + "command.upd", Outside + "x.txt\r\n");
  WriteFile(Home + "late.txt", "late");
  EXPECT_EQ(Confirm(1), "X");
  EXPECT_EQ(ListNames(Home), (std::vector<std::string>{"command.upd", "late.txt"}));
  std::string final;
  EXPECT_EQ(Names(DeliverAll(&final)), (std::vector<std::string>{"x.txt", "late.txt"}));
  EXPECT_TRUE(ListNames(Home).empty());
}

TEST_P(DeliverTest, UnreadableCommandFileIsKept) {
  WriteFile(Home + "a.txt", "a");
  WriteFile(Outside + "x.txt", "x");
  WriteFile(Home + "command.upd", Outside + "x.txt\r\n");
  Fs.FailAt(TFaultFileSystem::kReadWhole, 1);
  std::string final;
  EXPECT_EQ(Names(DeliverAll(&final)), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(final, "X");
  EXPECT_EQ(ListNames(Home), std::vector<std::string>{"command.upd"});
}

// More than 32 files: the first 32 in name order go, the rest stay and are
// delivered by the next request.
TEST_P(DeliverTest, MoreThan32FilesWaitForTheNextRequest) {
  for (int i = 0; i < 40; ++i) WriteFile(Home + Format("f%02d", i), Format("data %d", i));
  std::string final;
  auto files = DeliverAll(&final);
  EXPECT_EQ(final, "X");
  ASSERT_EQ(files.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(files[static_cast<size_t>(i)].Name, Format("f%02d", i));
  EXPECT_NE(LogText().find("8 more file(s) wait for the next request"), std::string::npos);
  std::vector<std::string> rest;
  for (int i = 32; i < 40; ++i) rest.push_back(Format("f%02d", i));
  EXPECT_EQ(ListNames(Home), rest);
  EXPECT_EQ(Names(DeliverAll(&final)), rest);
  EXPECT_TRUE(ListNames(Home).empty());
}

// Lines of "command.upd" that did not fit in the list of 32 are not lost:
// the next request still delivers what they name.
TEST_P(DeliverTest, CommandLinesBeyond32WaitForTheNextRequest) {
  for (int i = 0; i < 31; ++i) WriteFile(Home + Format("a%02d", i), "h");
  for (const char* n : {"x1", "x2", "x3"}) WriteFile(Outside + n, n);
  WriteFile(Home + "command.upd", Outside + "x1\r\n" + Outside + "x2\r\n" + Outside + "x3\r\n");
  std::string final;
  auto files = DeliverAll(&final);
  ASSERT_EQ(files.size(), 32u);
  EXPECT_EQ(files.back().Name, "x1");
  EXPECT_NE(LogText().find("2 more file(s) wait for the next request"), std::string::npos);
  EXPECT_EQ(Names(DeliverAll(&final)), (std::vector<std::string>{"x2", "x3"}))
      << "lines of command.upd beyond the 32nd file were dropped";
}

// A queued file that cannot be opened is skipped without an announcement
// and is not deleted.
TEST_P(DeliverTest, FileThatCannotBeOpenedIsSkipped) {
  struct TCase {
    int FailingOpen;
    std::vector<std::string> Delivered;
  };
  for (const TCase& c : {TCase{1, {"b.txt", "c.txt"}}, TCase{2, {"a.txt", "c.txt"}},
                         TCase{3, {"a.txt", "b.txt"}}}) {
    SCOPED_TRACE(c.FailingOpen);
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) WriteFile(Home + n, n);
    Fs.FailAt(TFaultFileSystem::kOpenRead, c.FailingOpen, EACCES);
    std::string final;
    auto files = DeliverAll(&final);
    EXPECT_EQ(final, "X");
    EXPECT_EQ(Names(files), c.Delivered);
    EXPECT_EQ(ListNames(Home).size(), 1u);
    for (const auto& n : c.Delivered) EXPECT_FALSE(PathExists(Home + n));
    for (const auto& n : ListNames(Home)) ::unlink((Home + n).c_str());
  }
  // None can be opened: nothing to deliver, nothing deleted.
  WriteFile(Home + "a.txt", "a");
  Fs.FailAt(TFaultFileSystem::kOpenRead, 1, EACCES, true);
  EXPECT_EQ(Outbox(), "X");
  EXPECT_EQ(Out, "");
  Fs.Reset();
  EXPECT_TRUE(PathExists(Home + "a.txt"));
}

// ---- the delivery on the wire: every window is read with one vectored read
// straight into the frames that leave

// The client's side of a delivery: the frames the session sent are split
// from its output, each block's data is kept and each full block is
// acknowledged with a 'Z' frame of its own, fed back through Receive; in
// batches, the blocks of one read are acknowledged with one Receive.
class DeliverWireTest : public TExchangeBlockFixture {
 protected:

  struct TOnWire {
    TReceivedFile File;
    int Blocks = 0;          // data blocks received
    int MaxOutstanding = 0;  // blocks sent beyond the last acknowledgement, at most
    bool ShortBlockSeen = false;
  };
  // Takes AFrames (the first ones the session sent for the file), then
  // acknowledges until the short block arrives or the session sends no more.
  TOnWire ReceiveOnWire(std::vector<TOutFrame> AFrames, bool ABatched) {
    TOnWire w;
    const auto b = static_cast<size_t>(BlockSize());
    int acked = 0;
    for (int rounds = 0; rounds < 100000 && !AFrames.empty(); ++rounds) {
      // Every frame of AFrames was sent before the session saw the
      // acknowledgements this round sends.
      const int ackedBefore = acked;
      std::string acks;
      std::vector<TOutFrame> next;
      for (const auto& f : AFrames) {
        if (f.Cmd == 'L' && w.Blocks == 0 && w.File.Name.empty()) {
          w.File.AnnouncedSize = GetInt32(f.Payload, 0);
          w.File.Name = f.Payload.substr(4);
          continue;
        }
        EXPECT_EQ(f.Cmd, 'P');
        if (f.Cmd != 'P' || f.Payload.empty() || w.ShortBlockSeen) {
          ADD_FAILURE() << "frame '" << f.Cmd << "' of " << f.Payload.size() << " bytes";
          return w;
        }
        EXPECT_EQ(static_cast<uint8_t>(f.Payload[0]), w.Blocks & 0xFF);
        ++w.Blocks;
        w.MaxOutstanding = std::max(w.MaxOutstanding, w.Blocks - ackedBefore);
        w.File.Data += f.Payload.substr(1);
        if (f.Payload.size() - 1 < b) {
          w.ShortBlockSeen = w.File.Ended = true;
          continue;
        }
        ++acked;
        if (!ABatched) {
          auto sent = Feed(Frame('Z', f.Payload.substr(0, 1)));
          next.insert(next.end(), sent.begin(), sent.end());
        } else {
          acks += Frame('Z', f.Payload.substr(0, 1));
        }
      }
      if (!acks.empty()) next = Feed(acks);
      AFrames = std::move(next);
    }
    return w;
  }
};

// Sizes around the block size and past several windows; every byte the
// client puts together equals the file, never more than eight blocks wait
// for their acknowledgement, and the confirmation ends with 'X' and the
// file gone. The same with the blocks read ahead while the client is busy,
// taken whole or one by one.
TEST_P(DeliverWireTest, ClientReceivesTheFileAsItIsOnDisk) {
  const size_t b = static_cast<size_t>(BlockSize());
  for (bool ahead : {false, true})
    for (bool batched : {false, true}) {
      ReadAheadAfterSend = ahead;
      for (size_t len : {size_t{0}, b, 24 * b, 24 * b + 1, 300 * b + 1}) {
        SCOPED_TRACE(Format("%zu bytes, acknowledgements %s%s", len,
                            batched ? "batched" : "one by one", ahead ? ", read ahead" : ""));
        const std::string data = RandomBytes(len, static_cast<unsigned>(len + b));
        WriteFile(Home + "f.bin", data);
        auto w = ReceiveOnWire(Feed(Frame('L')), batched);
        EXPECT_EQ(w.File.Name, "f.bin");
        EXPECT_EQ(w.File.AnnouncedSize, static_cast<int32_t>(len));
        EXPECT_TRUE(w.File.Ended);
        EXPECT_TRUE(w.File.Data == data) << "received " << w.File.Data.size() << " bytes";
        EXPECT_EQ(w.Blocks, static_cast<int>(len / b) + 1);
        EXPECT_LE(w.MaxOutstanding, 8);
        EXPECT_TRUE(PathExists(Home + "f.bin"));
        EXPECT_EQ(Text(Feed(Frame('C', Int32(static_cast<int32_t>(len))))), "X");
        EXPECT_FALSE(PathExists(Home + "f.bin"));
        EXPECT_FALSE(Sess->CloseRequested());
      }
    }
}

// Acknowledgements that arrive together, more of them than the ring holds,
// let one burst go: one read of the file and the whole window refilled.
// One without a sequence byte ends a run like any other frame.
TEST_P(DeliverWireTest, RunOfAcknowledgementsLetsOneBurstGo) {
  const size_t b = static_cast<size_t>(BlockSize());
  WriteFile(Home + "f.bin", RandomBytes(40 * b + 1, 3));
  auto first = Feed(Frame('L'));
  ASSERT_EQ(first.size(), 9u);  // the announcement and the window of 8
  for (const std::string last : {"", "\x07"}) {
    SCOPED_TRACE(last.empty() ? "ended by an empty acknowledgement" : "eight");
    const int base = Fs.Calls(TFaultFileSystem::kRead);
    const int from = last.empty() ? 0 : 8;
    std::string acks;
    for (int i = 0; i < 8; ++i) acks += Frame('Z', Bytes({from + i}));
    if (last.empty()) acks += Frame('Z');
    auto burst = Feed(acks);
    EXPECT_EQ(burst.size(), 8u);
    EXPECT_EQ(Fs.Calls(TFaultFileSystem::kRead) - base, 1);
  }
}

// Blocks read ahead while the client was busy go on its acknowledgements
// without a read of their own; a new request drops them, and its delivery
// starts from the file's first byte.
TEST_P(DeliverWireTest, BlocksReadAheadGoWithoutAReadAndNeverAfterTheirTurn) {
  const size_t b = static_cast<size_t>(BlockSize());
  const std::string data = RandomBytes(40 * b + 1, 9);
  WriteFile(Home + "f.bin", data);
  ASSERT_EQ(Feed(Frame('L')).size(), 9u);
  Sess->ReadAhead();
  std::string acks;
  for (int i = 0; i < 8; ++i) acks += Frame('Z', Bytes({i}));
  const int reads = Fs.Calls(TFaultFileSystem::kRead);
  auto burst = Feed(acks);
  EXPECT_EQ(Fs.Calls(TFaultFileSystem::kRead), reads);
  ASSERT_EQ(burst.size(), 8u);
  for (size_t i = 0; i < burst.size(); ++i) {
    EXPECT_EQ(static_cast<uint8_t>(burst[i].Payload[0]), 8 + i);
    EXPECT_TRUE(burst[i].Payload.substr(1) == data.substr((8 + i) * b, b));
  }
  Sess->ReadAhead();
  auto again = Feed(Frame('L'));
  ASSERT_EQ(again.size(), 9u);
  EXPECT_EQ(again[0].Payload.substr(4), "f.bin");
  EXPECT_EQ(static_cast<uint8_t>(again[1].Payload[0]), 0);
  EXPECT_TRUE(again[1].Payload.substr(1) == data.substr(0, b));
}

// The next file is opened and its first burst read while the client
// confirms the one before: the confirmation finds it ready, small or large,
// and every file arrives as it was when opened.
TEST_P(DeliverWireTest, NextFileIsPreparedWhileTheOneBeforeIsConfirmed) {
  const size_t b = static_cast<size_t>(BlockSize());
  const std::vector<std::pair<std::string, size_t>> files = {
      {"a.txt", 10}, {"b.bin", 20 * b + 3}, {"c.bin", 8 * b}, {"d.txt", 0}, {"e.txt", 7 * b}};
  std::vector<std::string> data;
  for (const auto& [name, len] : files) {
    data.push_back(RandomBytes(len, static_cast<unsigned>(len + 1)));
    WriteFile(Home + name, data.back());
  }
  ReadAheadAfterSend = true;
  auto frames = Feed(Frame('L'));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    auto w = ReceiveOnWire(frames, true);
    EXPECT_EQ(w.File.Name, files[i].first);
    EXPECT_EQ(w.File.AnnouncedSize, static_cast<int32_t>(files[i].second));
    EXPECT_TRUE(w.File.Data == data[i]);
    // Once the file went, the one after it is ready before it is confirmed.
    ReadAheadAfterSend = false;
    Sess->ReadAhead();
    const int opens = Fs.Calls(TFaultFileSystem::kOpenRead);
    const int reads = Fs.Calls(TFaultFileSystem::kRead);
    frames = Feed(Frame('C', Int32(static_cast<int32_t>(files[i].second))));
    ReadAheadAfterSend = true;
    if (i + 1 < files.size()) {
      EXPECT_EQ(Fs.Calls(TFaultFileSystem::kOpenRead), opens);
      EXPECT_EQ(Fs.Calls(TFaultFileSystem::kRead), reads);
      Sess->ReadAhead();  // what Feed would have done
    }
  }
  EXPECT_EQ(Text(frames), "X");
  EXPECT_TRUE(ListNames(Home).empty());
}

// A file that changes or goes after it was prepared and before its turn:
// what was read goes, and nothing that changed is deleted; one that cannot
// be prepared is tried again in its turn.
TEST_P(DeliverWireTest, FileChangedAfterItWasPreparedIsNotDeleted) {
  WriteFile(Home + "a.txt", "first");
  WriteFile(Home + "b.txt", "old");
  WriteFile(Home + "c.txt", "third");
  WriteFile(Home + "d.txt", "fourth");
  auto frames = Feed(Frame('L'));
  ASSERT_EQ(Text(frames), "L" + Int32(5) + "a.txt|P" + Bytes({0}) + "first");
  Sess->ReadAhead();
  WriteFile(Home + "b.txt", "newer");
  frames = Feed(Frame('C', Int32(5)));
  EXPECT_EQ(Text(frames), "L" + Int32(3) + "b.txt|P" + Bytes({0}) + "old");
  // c.txt cannot be prepared: it is a directory for the moment.
  ASSERT_EQ(::unlink((Home + "c.txt").c_str()), 0);
  ASSERT_EQ(::mkdir((Home + "c.txt").c_str(), 0700), 0);
  Sess->ReadAhead();
  ASSERT_EQ(::rmdir((Home + "c.txt").c_str()), 0);
  WriteFile(Home + "c.txt", "third");
  frames = Feed(Frame('C', Int32(3)));
  EXPECT_EQ(Text(frames), "L" + Int32(5) + "c.txt|P" + Bytes({0}) + "third");
  // d.txt goes after it was prepared: what was read still goes.
  Sess->ReadAhead();
  ASSERT_EQ(::unlink((Home + "d.txt").c_str()), 0);
  frames = Feed(Frame('C', Int32(5)));
  EXPECT_EQ(Text(frames), "L" + Int32(6) + "d.txt|P" + Bytes({0}) + "fourth");
  EXPECT_EQ(Text(Feed(Frame('C', Int32(6)))), "X");
  EXPECT_EQ((std::vector<std::string>{"b.txt"}), ListNames(Home));
  EXPECT_EQ(ReadFile(Home + "b.txt"), "newer");
}

// A read that fails part way (the k-th read of the file): no short block
// passes the file off as whole, the blocks sent before are the file's own,
// the connection is to be closed, and nothing is deleted, not even the file
// delivered whole and confirmed before it, nor the command file.
TEST_P(DeliverWireTest, ReadFailurePartWayClosesAndDeletesNothing) {
  const size_t b = static_cast<size_t>(BlockSize());
  const std::string big = RandomBytes(40 * b + 1, 5);
  for (int k : {1, 2, 3, 7}) {
    SCOPED_TRACE(k);
    Login(static_cast<int>(b));
    WriteFile(Home + "a.txt", "small");
    WriteFile(Home + "b.bin", big);
    WriteFile(Outside + "x.txt", "x");
    WriteFile(Home + "command.upd", Outside + "x.txt\r\n");
    auto a = ReceiveOnWire(Feed(Frame('L')), false);
    ASSERT_TRUE(a.File.Ended);
    ASSERT_EQ(a.File.Data, "small");
    // b.bin: the first read fills the window of 8; each acknowledgement
    // then lets one more block go, read on its own.
    Fs.FailAt(TFaultFileSystem::kRead, k);
    auto w = ReceiveOnWire(Feed(Frame('C', Int32(5))), false);
    Fs.Reset();
    EXPECT_EQ(w.File.Name, "b.bin");
    EXPECT_FALSE(w.ShortBlockSeen) << "a short block was sent";
    EXPECT_EQ(w.Blocks, k == 1 ? 0 : 8 + (k - 2));
    EXPECT_EQ(w.File.Data, big.substr(0, w.File.Data.size()));
    EXPECT_TRUE(Sess->CloseRequested());
    EXPECT_EQ(OpenFd(), -1);
    // Whatever still arrives is not acted on.
    EXPECT_TRUE(Feed(Frame('Z', Bytes({w.Blocks & 0xFF})) + Frame('C', Int32(1))).empty());
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.bin", "command.upd"}), ListNames(Home));
    EXPECT_EQ(ReadFile(Home + "command.upd"), Outside + "x.txt\r\n");
    EXPECT_TRUE(PathExists(Outside + "x.txt"));
    EXPECT_NE(LogText().find("Cannot read 'b.bin'"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, DeliverWireTest,
                         ::testing::Combine(::testing::Values(512, 1456, 8192), kDiskPaths),
                         BlockParamName);

TEST_P(DeliverTest, ConfirmationWithoutDeliveryIsIgnored) {
  WriteFile(Home + "a.txt", "a");
  WriteFile(Outside + "x.txt", "x");
  WriteFile(Home + "command.upd", Outside + "x.txt\r\n");
  EXPECT_EQ(Confirm(1), "");
  EXPECT_EQ(Out, "");
  EXPECT_EQ(ListNames(Home), (std::vector<std::string>{"a.txt", "command.upd"}));

  // Nor once a delivery has ended.
  std::string final;
  EXPECT_EQ(DeliverAll(&final).size(), 2u);
  EXPECT_EQ(final, "X");
  WriteFile(Home + "b.txt", "b");
  WriteFile(Home + "command.upd", Outside + "x.txt\r\n");
  EXPECT_EQ(Confirm(1), "");
  EXPECT_EQ(Out, "");
  EXPECT_EQ(ListNames(Home), (std::vector<std::string>{"b.txt", "command.upd"}));
}

// A new request, or a confirmation before the file was read to its end,
// closes the file being sent; such a file is not deleted.
TEST_P(DeliverTest, OpenFileClosedByNextRequestOrEarlyConfirmation) {
  WriteFile(Home + "big.bin", RandomBytes(20 * 512, 6));
  ASSERT_EQ(Outbox(), "");
  int fd = OpenFd();
  ASSERT_TRUE(FdOpen(fd));
  ::unlink((Home + "big.bin").c_str());  // the next scan finds nothing to open
  EXPECT_EQ(Outbox(), "X");
  EXPECT_FALSE(FdOpen(fd)) << "descriptor " << fd << " still open";
  EXPECT_EQ(OpenFd(), -1);

  WriteFile(Home + "big.bin", RandomBytes(20 * 512, 6));
  WriteFile(Home + "small.txt", "s");
  Out.clear();
  ASSERT_EQ(Outbox(), "");
  fd = OpenFd();
  ASSERT_TRUE(FdOpen(fd));
  TakeFrames();
  EXPECT_EQ(Confirm(4096), "");  // before big.bin was read to its end
  auto small = ReceiveFile();
  EXPECT_EQ(small.Name, "small.txt");
  EXPECT_EQ(OpenFd(), -1);
  // Its number may be small.txt's now, kept open until its deletion.
  EXPECT_FALSE(FdOpenOn(fd, Home + "big.bin")) << "descriptor " << fd << " still open";
  EXPECT_EQ(Confirm(1), "X");
  EXPECT_EQ(ListNames(Home), std::vector<std::string>{"big.bin"});
}

// ---- only what can be delivered whole

// Something other than a regular file at APath.
enum class TSpecial { Fifo, Socket, LinkToDevZero, LinkToDirectory, DanglingLink };

void MakeSpecial(TSpecial AKind, const std::string& APath, const std::string& ADir) {
  switch (AKind) {
    case TSpecial::Fifo:
      ASSERT_EQ(::mkfifo(APath.c_str(), 0600), 0) << APath;
      break;
    case TSpecial::Socket: {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      ASSERT_LT(APath.size(), sizeof a.sun_path);
      std::memcpy(a.sun_path, APath.data(), APath.size());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << APath;
      ::close(fd);  // the socket's entry stays
      break;
    }
    case TSpecial::LinkToDevZero:
      ASSERT_EQ(::symlink("/dev/zero", APath.c_str()), 0);
      break;
    case TSpecial::LinkToDirectory:
      ASSERT_EQ(::symlink(ADir.c_str(), APath.c_str()), 0);
      break;
    case TSpecial::DanglingLink:
      ASSERT_EQ(::symlink((ADir + "nothing here").c_str(), APath.c_str()), 0);
      break;
  }
}

void SetModified(const std::string& APath, int64_t ANs) {
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ANs / 1000000000), ANs % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, APath.c_str(), times, 0), 0) << APath;
}

int64_t ModifiedNs(const std::string& APath) {
  struct stat st {};
  EXPECT_EQ(::stat(APath.c_str(), &st), 0) << APath;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A sparse file of ASize bytes.
void SparseFile(const std::string& APath, int64_t ASize) {
  int fd = ::open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, ASize), 0);
  ::close(fd);
}

// A file held open for writing by another party (this process: the lease
// check sees every writer alike), closed when it goes.
class TWriter {
 public:
  explicit TWriter(const std::string& APath)
      : FFd(::open(APath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    EXPECT_GE(FFd, 0) << APath;
  }
  ~TWriter() { Close(); }
  void Append(const std::string& AData) {
    EXPECT_EQ(::write(FFd, AData.data(), AData.size()), static_cast<ssize_t>(AData.size()));
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd;
};

struct TSpecialCase {
  const char* Label;
  TSpecial Kind;
  bool Named;          // named in "command.upd" (lying outside home), else lying in home
  const char* Logged;  // after the path in quotes; "" for none (a subdirectory)
  friend void PrintTo(const TSpecialCase& AC, std::ostream* AOut) { *AOut << AC.Label; }
};

class DeliverSpecialTest : public DeliverBase,
                           public ::testing::WithParamInterface<TSpecialCase> {};

// Neither delivered nor waited for: the regular file beside it goes, the
// special entry stays where it is, and its command line is dropped, so the
// command file is deleted. (A FIFO would block an open, /dev/zero would
// never end.)
TEST_P(DeliverSpecialTest, NotARegularFileIsSkipped) {
  const TSpecialCase& c = GetParam();
  const std::string special = (c.Named ? Outside : Home) + "special";
  MakeSpecial(c.Kind, special, Outside);
  WriteFile(Home + "a.txt", "a");
  if (c.Named) WriteFile(Home + "command.upd", special + "\r\n");
  std::string final;
  auto files = DeliverAll(&final);
  EXPECT_EQ(final, "X");
  EXPECT_EQ(Names(files), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(ListNames(Home),
            c.Named ? std::vector<std::string>{} : std::vector<std::string>{"special"});
  if (*c.Logged) {
    EXPECT_NE(LogText().find("127.0.0.1: '" + special + "' " + c.Logged), std::string::npos)
        << LogText();
  } else {
    EXPECT_EQ(LogText().find("'" + special + "'"), std::string::npos) << LogText();
  }
  struct stat st {};
  EXPECT_EQ(::lstat(special.c_str(), &st), 0) << "the special entry was removed";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DeliverSpecialTest,
    ::testing::Values(
        TSpecialCase{"FifoInHome", TSpecial::Fifo, false, "is not a regular file - skipped"},
        TSpecialCase{"SocketInHome", TSpecial::Socket, false, "is not a regular file - skipped"},
        TSpecialCase{"LinkToDevZeroInHome", TSpecial::LinkToDevZero, false,
                     "is not a regular file - skipped"},
        TSpecialCase{"LinkToDirectoryInHome", TSpecial::LinkToDirectory, false, ""},
        TSpecialCase{"DanglingLinkInHome", TSpecial::DanglingLink, false,
                     "is not a regular file - skipped"},
        TSpecialCase{"FifoNamed", TSpecial::Fifo, true, "is not a regular file - skipped"},
        TSpecialCase{"SocketNamed", TSpecial::Socket, true, "is not a regular file - skipped"},
        TSpecialCase{"LinkToDevZeroNamed", TSpecial::LinkToDevZero, true,
                     "is not a regular file - skipped"},
        TSpecialCase{"LinkToDirectoryNamed", TSpecial::LinkToDirectory, true,
                     "is not a regular file - skipped"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Label); });

// Devices named by their own path go the same way.
TEST_P(DeliverTest, DevicesNamedInTheCommandFileAreDropped) {
  WriteFile(Outside + "x.txt", "x");
  WriteFile(Home + "command.upd", "/dev/zero\r\n/dev/null\r\n" + Outside + "x.txt\r\n");
  std::string final;
  EXPECT_EQ(Names(DeliverAll(&final)), std::vector<std::string>{"x.txt"});
  EXPECT_EQ(final, "X");
  EXPECT_TRUE(ListNames(Home).empty());
  const std::string log = LogText();
  EXPECT_NE(log.find("'/dev/zero' is not a regular file - skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("'/dev/null' is not a regular file - skipped"), std::string::npos) << log;
}

// A regular file at the scan that is something else at its turn is checked
// again on the descriptor: skipped without an announcement, its line dropped.
TEST_P(DeliverTest, TurnedSpecialAfterTheScanIsSkippedAtItsTurn) {
  for (bool named : {false, true}) {
    for (TSpecial kind : {TSpecial::Fifo, TSpecial::LinkToDevZero}) {
      SCOPED_TRACE(Format("%s, kind %d", named ? "named" : "in home", static_cast<int>(kind)));
      for (const auto& n : ListNames(Home)) ::unlink((Home + n).c_str());
      for (const auto& n : ListNames(Outside)) ::unlink((Outside + n).c_str());
      const std::string later = (named ? Outside : Home) + "b.txt";
      WriteFile(Home + "a.txt", "a");
      WriteFile(later, "b");
      if (named) WriteFile(Home + "command.upd", later + "\r\n");
      ASSERT_EQ(Outbox(), "");
      auto a = ReceiveFile();
      ASSERT_EQ(a.Name, "a.txt");
      ASSERT_EQ(::unlink(later.c_str()), 0);
      MakeSpecial(kind, later, Outside);
      EXPECT_EQ(Confirm(1), "X");
      EXPECT_EQ(Out, "") << "announced";
      EXPECT_EQ(ListNames(Home),
                named ? std::vector<std::string>{} : std::vector<std::string>{"b.txt"});
      EXPECT_NE(LogText().find("'" + later + "' is not a regular file - skipped"),
                std::string::npos);
    }
  }
}

// A command file that is not a regular file, too large, or still being
// written is not read and stays as it is; the home files still go. One of
// exactly the limit is read.
TEST_P(DeliverTest, CommandFileIsReadOnlyWhenRegularSmallAndWhole) {
  constexpr size_t kLimit = size_t{1} << 20;
  WriteFile(Outside + "x.txt", "x");
  const std::string line = Outside + "x.txt\r\n";
  struct TCase {
    const char* Label;
    std::function<void(const std::string&)> Make;
    bool Read;
    const char* Logged;
  };
  std::unique_ptr<TWriter> writer;
  const std::vector<TCase> cases = {
      {"Fifo", [&](const std::string& APath) { MakeSpecial(TSpecial::Fifo, APath, Outside); },
       false, "is not a regular file - skipped"},
      {"LinkToDevZero",
       [&](const std::string& APath) { MakeSpecial(TSpecial::LinkToDevZero, APath, Outside); },
       false, "is not a regular file - skipped"},
      {"OneByteTooLarge",
       [&](const std::string& APath) {
         WriteFile(APath, line + std::string(kLimit + 1 - line.size(), ' '));
       },
       false, "is larger than 1048576 bytes - not read"},
      {"BeingWritten",
       [&](const std::string& APath) {
         WriteFile(APath, line);
         writer = std::make_unique<TWriter>(APath);
       },
       false, "is being written - left for the next request"},
      {"ExactlyTheLimit",
       [&](const std::string& APath) {
         WriteFile(APath, line + std::string(kLimit - line.size(), ' '));
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string command = Home + "command.upd";
    WriteFile(Home + "a.txt", "a");
    c.Make(command);
    struct stat before {};
    ASSERT_EQ(::lstat(command.c_str(), &before), 0);
    std::string final;
    auto files = DeliverAll(&final);
    EXPECT_EQ(final, "X");
    if (c.Read) {
      EXPECT_EQ(Names(files), (std::vector<std::string>{"a.txt", "x.txt"}));
      EXPECT_TRUE(ListNames(Home).empty());
      continue;
    }
    EXPECT_EQ(Names(files), std::vector<std::string>{"a.txt"});
    struct stat after {};
    ASSERT_EQ(::lstat(command.c_str(), &after), 0) << "the command file was deleted";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_NE(LogText().find("'" + command + "' " + c.Logged), std::string::npos) << LogText();
    writer.reset();
    ASSERT_EQ(::unlink(command.c_str()), 0);
  }
}

// A file some process holds open for writing is left for the next request,
// whether it lies in home or is named in the command file (whose line then
// stays), and whether or not anything has been written yet; once the writer
// is done it goes whole.
TEST_P(DeliverTest, FileBeingWrittenWaitsForTheNextRequest) {
  for (bool named : {false, true}) {
    for (size_t first : {size_t{0}, size_t{384 * 1024}}) {
      SCOPED_TRACE(Format("%s, %zu bytes so far", named ? "named" : "in home", first));
      const std::string path = (named ? Outside : Home) + "growing.bin";
      const std::string data = RandomBytes(1024 * 1024, static_cast<unsigned>(first) + 1);
      WriteFile(Home + "a.txt", "a");
      if (named) WriteFile(Home + "command.upd", "\"" + path + "\",more\r\n");
      auto writer = std::make_unique<TWriter>(path);
      writer->Append(data.substr(0, first));
      std::string final;
      EXPECT_EQ(Names(DeliverAll(&final)), std::vector<std::string>{"a.txt"});
      EXPECT_EQ(final, "X");
      EXPECT_EQ(ListNames(Home), named ? std::vector<std::string>{"command.upd"}
                                       : std::vector<std::string>{"growing.bin"});
      if (named) {
        EXPECT_EQ(ReadFile(Home + "command.upd"), "\"" + path + "\",more\r\n");
      }
      EXPECT_NE(LogText().find("'" + path + "' is being written - left for the next request"),
                std::string::npos);

      writer->Append(data.substr(first));
      writer.reset();
      auto files = DeliverAll(&final);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].Name, "growing.bin");
      EXPECT_TRUE(files[0].Data == data) << files[0].Data.size() << " bytes";
      EXPECT_TRUE(ListNames(Home).empty());
      EXPECT_EQ(PathExists(path), named);
      ::unlink(path.c_str());
    }
  }
}

// Where no lease can be had, a file modified within ten seconds of now (either
// way) waits, and so does one whose size is no longer what the scan found.
TEST_P(DeliverTest, SettleRuleWhereNoLeaseCanBeHad) {
  Fs.NoLeases = true;
  Fs.ClockNs = int64_t{1700000000} * 1000000000;
  struct TCase {
    int64_t AgeMs;
    bool Goes;
  };
  for (const TCase& c : std::vector<TCase>{{0, false},
                                           {9999, false},
                                           {-9999, false},
                                           {10000, true},
                                           {-10000, true},
                                           {3600000, true}}) {
    SCOPED_TRACE(c.AgeMs);
    WriteFile(Home + "f.txt", "data");
    SetModified(Home + "f.txt", Fs.ClockNs - c.AgeMs * 1000000);
    std::string final;
    auto files = DeliverAll(&final);
    EXPECT_EQ(final, "X");
    EXPECT_EQ(files.size(), c.Goes ? 1u : 0u);
    EXPECT_EQ(PathExists(Home + "f.txt"), !c.Goes);
    if (!c.Goes) {
      EXPECT_NE(LogText().find("'" + Home + "f.txt' is being written - left for the next request"),
                std::string::npos);
    }
    ::unlink((Home + "f.txt").c_str());
  }

  // Grown between the scan that took its size (a file the command file
  // names) and its turn, its time set back: it waits, and so does its line.
  const int64_t old = Fs.ClockNs - int64_t{60} * 1000000000;
  WriteFile(Home + "a.txt", "a");
  WriteFile(Outside + "b.txt", "b");
  WriteFile(Home + "command.upd", Outside + "b.txt\r\n");
  SetModified(Home + "a.txt", old);
  SetModified(Home + "command.upd", old);
  SetModified(Outside + "b.txt", old);
  ASSERT_EQ(Outbox(), "");
  ASSERT_EQ(ReceiveFile().Name, "a.txt");
  WriteFile(Outside + "b.txt", "bigger");
  SetModified(Outside + "b.txt", old);
  EXPECT_EQ(Confirm(1), "X");
  EXPECT_EQ(Out, "");
  EXPECT_EQ(ReadFile(Home + "command.upd"), Outside + "b.txt\r\n");
  std::string final;
  auto files = DeliverAll(&final);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Data, "bigger");
  EXPECT_TRUE(ListNames(Home).empty());
}

// On storage other machines share, a lease sees only this machine's
// writers: every outbox file (in home, the command file, a file it names)
// goes only once it has not been modified for the settle time, and a lease
// that sees a writer still holds it back. On local storage a lease that
// sees no writer lets a file go at once, as before. The clock is moved on
// instead of waiting.
TEST_P(DeliverTest, OnSharedStorageAFileGoesOnlyOnceItHasSettled) {
  enum TWhere { InHome, CommandFile, Named };
  struct TCase {
    const char* Label;
    bool Shared;
    bool NoLeases;
    TWhere Where;
    bool Writer;       // a writer keeps the file open, writing, until the third request
    int64_t AgeMs;     // of the file (or the command file) when first asked for
    bool GoesAtOnce;   // at the first request
    bool GoesSettled;  // at the second, the clock moved on past the settle time
  };
  const std::vector<TCase> cases = {
      {"LocalJustModified", false, false, InHome, false, 0, true, true},
      {"LocalWriterOpen", false, false, InHome, true, 0, false, false},
      {"SharedJustModified", true, false, InHome, false, 0, false, true},
      {"SharedJustModifiedNoLease", true, true, InHome, false, 0, false, true},
      {"SharedWriterOpen", true, false, InHome, true, 0, false, false},
      {"SharedSettled", true, false, InHome, false, 10000, true, true},
      {"SharedCommandFileJustWritten", true, false, CommandFile, false, 0, false, true},
      {"SharedNamedFileJustWritten", true, false, Named, false, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    Env.Live.Update([&c](TSessionTunables& ALive) { ALive.SharedStorage = c.Shared; });
    Fs.NoLeases = c.NoLeases;
    Fs.ClockNs = int64_t{1800000000} * 1000000000;
    const int64_t old = Fs.ClockNs - int64_t{60} * 1000000000;
    const std::string path = (c.Where == InHome ? Home : Outside) + "f.bin";
    const std::string command = Home + "command.upd";
    std::unique_ptr<TWriter> writer;
    if (c.Writer) {
      writer = std::make_unique<TWriter>(path);
      writer->Append(RandomBytes(1000, 21));
    } else {
      WriteFile(path, RandomBytes(1000, 21));
    }
    if (c.Where != InHome) WriteFile(command, "\"" + path + "\"\r\n");
    // What the case is about was modified AgeMs ago, the rest long ago.
    const std::string young = c.Where == CommandFile ? command : path;
    SetModified(young, Fs.ClockNs - c.AgeMs * 1000000);
    if (c.Where != InHome) SetModified(young == path ? command : path, old);
    const std::string held = c.Where == CommandFile ? command : path;

    for (int request = 0; request < 3; ++request) {
      SCOPED_TRACE(request);
      if (request == 1) Fs.ClockNs += kOutboxSettleNs + 1000000000;
      if (request == 2) {
        if (!writer) break;
        writer->Append(RandomBytes(500, 22));
        writer.reset();
        SetModified(path, Fs.ClockNs - kOutboxSettleNs - 1000000000);
      }
      const std::string content = ReadFile(path);
      const bool goes = request == 0 ? c.GoesAtOnce : request == 1 ? c.GoesSettled : true;
      std::string final;
      auto files = DeliverAll(&final);
      EXPECT_EQ(final, "X");
      if (!goes) {
        if (writer) writer->Append(RandomBytes(100, 23 + request));  // still writing
        EXPECT_TRUE(files.empty());
        EXPECT_TRUE(PathExists(path));
        if (c.Where != InHome) {
          EXPECT_EQ(ReadFile(command), "\"" + path + "\"\r\n");
        }
        EXPECT_NE(LogText().find("'" + held + "' is being written - left for the next request"),
                  std::string::npos)
            << LogText();
        continue;
      }
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].Name, "f.bin");
      EXPECT_TRUE(files[0].Data == content) << files[0].Data.size() << " bytes";
      EXPECT_TRUE(ListNames(Home).empty());
      break;
    }
    writer.reset();
    ::unlink(path.c_str());
    ::unlink(command.c_str());
  }
  Fs.NoLeases = false;
}

// A file held back is told in the transfer log once per wait, with its
// reason and the connection's fields: not again while it waits for the same
// reason, again once it went (or stopped waiting) and is held back anew, or
// when it waits for another reason. The clock is moved on instead of waiting.
TEST_P(DeliverTest, HeldBackFilesAreToldOncePerWait) {
  Env.Live.Update([](TSessionTunables& ALive) { ALive.SharedStorage = true; });
  Fs.ClockNs = int64_t{1800000000} * 1000000000;
  const int64_t old = Fs.ClockNs - int64_t{60} * 1000000000;
  const auto told = [this] {
    std::vector<std::string> out;
    const std::string text = ReadFile(TransferDir() + "Transfer.log");
    for (size_t at = 0; (at = text.find(" event=held-back ", at)) != std::string::npos;) {
      const size_t from = text.find(" file=", at) + 1;
      out.push_back(text.substr(from, text.find('\n', at) - from));
      at = from;
    }
    return out;
  };
  auto writer = std::make_unique<TWriter>(Home + "b.bin");
  writer->Append("b");
  WriteFile(Home + "a.txt", "a");
  SetModified(Home + "a.txt", Fs.ClockNs);  // just written: settling
  WriteFile(Home + "c.txt", "c");
  SetModified(Home + "c.txt", old);
  const auto request = [this](std::vector<std::string> AExpected) {
    std::string final;
    EXPECT_EQ(Names(DeliverAll(&final)), AExpected);
    EXPECT_EQ(final, "X");
  };
  const std::vector<std::string> first = {"file=\"a.txt\" reason=settling",
                                          "file=\"b.bin\" reason=writer"};
  request({"c.txt"});
  EXPECT_EQ(told(), first);
  const std::string line = ReadFile(TransferDir() + "Transfer.log");
  EXPECT_NE(line.find(" sess=" + Sess->Peer.Session + " peer=" + Sess->Peer.Address +
                      " port=" + std::to_string(Sess->Peer.Port) +
                      " event=held-back account=\"john\" file=\"a.txt\" reason=settling\n"),
            std::string::npos)
      << line;
  request({});
  EXPECT_EQ(told(), first) << "told again while the same wait goes on";
  Fs.ClockNs += kOutboxSettleNs;  // a.txt has settled and goes; b.bin is still written
  request({"a.txt"});
  EXPECT_EQ(told(), first);
  WriteFile(Home + "a.txt", "again");  // a new wait of the same name
  SetModified(Home + "a.txt", Fs.ClockNs);
  Fs.FailAt(TFaultFileSystem::kOpenRead, 2, EMFILE);  // and no descriptor for b.bin
  request({});
  auto expected = first;
  expected.push_back("file=\"a.txt\" reason=settling");
  expected.push_back("file=\"b.bin\" reason=no-descriptor");
  EXPECT_EQ(told(), expected);
  EXPECT_EQ(Metrics.DescriptorShortages.load(), 1);
  Fs.Reset();
  writer.reset();
  Fs.ClockNs += kOutboxSettleNs;
  SetModified(Home + "b.bin", old);
  request({"a.txt", "b.bin"});
  // A command file still being written holds back the lines it has.
  WriteFile(Outside + "d.txt", "d");
  SetModified(Outside + "d.txt", old);
  WriteFile(Home + "command.upd", Outside + "d.txt\r\n");
  SetModified(Home + "command.upd", Fs.ClockNs);
  request({});
  expected.push_back("file=\"command.upd\" reason=settling");
  EXPECT_EQ(told(), expected);
}

// A delivered home file is opened once: it stays open from its read to its
// deletion, which looks at it through that descriptor instead of opening
// it again.
TEST_P(DeliverTest, DeliveredFileIsOpenedOnceFromItsReadToItsDeletion) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) WriteFile(Home + n, n);
  const int opens = Fs.Calls(TFaultFileSystem::kOpenRead);
  std::string final;
  EXPECT_EQ(Names(DeliverAll(&final)), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(final, "X");
  EXPECT_EQ(Fs.Calls(TFaultFileSystem::kOpenRead) - opens, 3);
  EXPECT_TRUE(ListNames(Home).empty());
}

// Out of descriptors, a delivery gives back those of the files it keeps
// open for their deletion: the next file still goes, and those files are
// still deleted (opened again to be looked at).
TEST_P(DeliverTest, FilesKeptForTheirDeletionGiveWayToTheNextOpen) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) WriteFile(Home + n, n);
  // The open of c.txt, the third, finds no descriptor left.
  Fs.FailAt(TFaultFileSystem::kOpenRead, 3, EMFILE);
  std::string final;
  EXPECT_EQ(Names(DeliverAll(&final)), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  Fs.Reset();
  EXPECT_EQ(final, "X");
  EXPECT_TRUE(ListNames(Home).empty());
}

// A file that went whole waits, open, for its confirmation, but lets
// writers in meanwhile, whether it was read at its turn or ahead of it: a
// writer's open neither waits for the client nor is refused, and the file
// it holds is not deleted.
TEST_P(DeliverTest, WriterGetsInWhileTheConfirmationIsAwaited) {
  for (const char* n : {"a.bin", "b.bin"}) WriteFile(Home + n, RandomBytes(100, 7));
  std::vector<int> writers;
  auto openWriter = [&](const std::string& APath) {
    // A lease still held would make this open wait; without waiting it fails.
    const int fd = ::open(APath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << APath << ": " << std::strerror(errno);
    if (fd >= 0) writers.push_back(fd);
  };
  ASSERT_EQ(Outbox(), "");
  ASSERT_TRUE(ReceiveFile().Ended);  // a.bin, read at its turn
  openWriter(Home + "a.bin");
  Sess->ReadAhead();  // b.bin, read whole ahead of its turn
  ASSERT_EQ(Confirm(100), "");
  ASSERT_TRUE(ReceiveFile().Ended);
  openWriter(Home + "b.bin");
  EXPECT_EQ(Confirm(100), "X");
  for (const char* n : {"a.bin", "b.bin"}) {
    EXPECT_TRUE(PathExists(Home + n)) << n;
    EXPECT_NE(LogText().find("'" + Home + n + "' is being written - not deleted"),
              std::string::npos)
        << LogText();
  }
  for (int fd : writers) ::close(fd);
}

// A home file changed in any way between its reading and the last
// confirmation, or held open for writing then, is not deleted; on shared
// storage neither is one the clock says was modified within the settle
// time (a lease there says nothing of other machines' writers).
TEST_P(DeliverTest, FileChangedSinceItWasReadIsNotDeleted) {
  struct TCase {
    const char* Label;
    std::function<void(const std::string&)> Change;
    const char* Logged;  // "" when it is deleted
    const char* LoggedShared = nullptr;  // on shared storage, where it differs
  };
  std::unique_ptr<TWriter> writer;
  const int64_t now = int64_t{1700000000} * 1000000000;
  const std::vector<TCase> cases = {
      {"Unchanged", [](const std::string&) {}, ""},
      // Other bytes, the same size, the time set back: as a coarse clock
      // leaves a quick rewrite. Only the change time tells.
      {"RewrittenKeepingSizeAndTime",
       [](const std::string& APath) {
         struct stat before {};
         ASSERT_EQ(::stat(APath.c_str(), &before), 0);
         const int64_t t = ModifiedNs(APath);
         for (int tries = 0; tries < 500; ++tries) {
           const int fd = ::open(APath.c_str(), O_WRONLY | O_CLOEXEC);
           ASSERT_GE(fd, 0);
           EXPECT_EQ(::pwrite(fd, "XYZ", 3, 10), 3);
           ::close(fd);
           SetModified(APath, t);
           struct stat after {};
           ASSERT_EQ(::stat(APath.c_str(), &after), 0);
           if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
               after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
             return;
           std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the next clock tick
         }
         FAIL() << "the change time never moved";
       },
       "changed since it was sent - not deleted"},
      // Unchanged, but by the clock modified a moment ago (the clock was
      // set back since it was sent).
      {"ModifiedWithinTheSettleTime",
       [&](const std::string& APath) { Fs.ClockNs = ModifiedNs(APath) + 1000000000; }, "",
       "is being written - not deleted"},
      {"Appended", [](const std::string& APath) { TWriter(APath).Append("more"); },
       "changed since it was sent - not deleted"},
      {"SizeOnly",
       [](const std::string& APath) {
         int64_t t = ModifiedNs(APath);
         ASSERT_EQ(::truncate(APath.c_str(), 3), 0);
         SetModified(APath, t);
       },
       "changed since it was sent - not deleted"},
      {"ModifiedTimeOnly",
       [](const std::string& APath) { SetModified(APath, ModifiedNs(APath) + 1); },
       "changed since it was sent - not deleted"},
      {"ReplacedBySameBytes",
       [](const std::string& APath) {
         const std::string data = ReadFile(APath);
         int64_t t = ModifiedNs(APath);
         WriteFile(APath + ".new", data);
         SetModified(APath + ".new", t);
         ASSERT_EQ(::rename((APath + ".new").c_str(), APath.c_str()), 0);
       },
       "changed since it was sent - not deleted"},
      {"HeldOpenForWriting",
       [&](const std::string& APath) { writer = std::make_unique<TWriter>(APath); },
       "is being written - not deleted"},
  };
  for (bool shared : {false, true}) {
    Env.Live.Update([shared](TSessionTunables& ALive) { ALive.SharedStorage = shared; });
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Label) + (shared ? " on shared storage" : ""));
      const std::string path = Home + "f.bin";
      const std::string data = RandomBytes(3000, 12);
      // Settled long before it is sent.
      Fs.ClockNs = now;
      WriteFile(path, data);
      SetModified(path, now - int64_t{60} * 1000000000);
      ASSERT_EQ(Outbox(), "");
      auto got = ReceiveFile();
      ASSERT_TRUE(got.Ended);
      ASSERT_TRUE(got.Data == data);
      c.Change(path);
      const char* logged = shared && c.LoggedShared ? c.LoggedShared : c.Logged;
      EXPECT_EQ(Confirm(3000), "X");
      EXPECT_EQ(PathExists(path), *logged != '\0');
      if (*logged) {
        EXPECT_NE(LogText().find("'" + path + "' " + logged), std::string::npos) << LogText();
      }
      writer.reset();
      ::unlink(path.c_str());
    }
  }
}

// A writer that adds to a file while it is being sent: what went is the
// file as it was when opened, but the delivery ends before the last block
// (the client cannot tell an append from a rewrite it must not complete),
// the file stays, and the next request delivers it whole.
TEST_P(DeliverTest, FileGrowingWhileSentEndsBeforeItsLastBlockAndStays) {
  const std::string data = RandomBytes(20 * 512 + 7, 13), more = RandomBytes(5000, 14);
  WriteFile(Home + "g.bin", data);
  ASSERT_EQ(Outbox(), "");
  TWriter(Home + "g.bin").Append(more);
  auto got = ReceiveFile();
  EXPECT_FALSE(got.Ended);
  EXPECT_TRUE(data.starts_with(got.Data)) << got.Data.size() << " bytes";
  EXPECT_EQ(got.Data.size(), 20u * 512);
  EXPECT_TRUE(Sess->CloseRequested());
  EXPECT_TRUE(PathExists(Home + "g.bin"));
  Login(512);  // the client's next connection
  std::string final;
  auto files = DeliverAll(&final);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].Data == data + more);
  EXPECT_TRUE(ListNames(Home).empty());
}

// Lines added to the command file during the delivery are not lost: the
// command file that changed since it was read is left as it is.
TEST_P(DeliverTest, CommandFileChangedSinceItWasReadIsLeftAsItIs) {
  WriteFile(Outside + "x.txt", "x");
  WriteFile(Outside + "y.txt", "y");
  WriteFile(Home + "command.upd", Outside + "x.txt\r\n");
  ASSERT_EQ(Outbox(), "");
  ASSERT_EQ(ReceiveFile().Name, "x.txt");
  TWriter(Home + "command.upd").Append(Outside + "y.txt\r\n");
  EXPECT_EQ(Confirm(1), "X");
  EXPECT_EQ(ReadFile(Home + "command.upd"), Outside + "x.txt\r\n" + Outside + "y.txt\r\n");
  EXPECT_NE(LogText().find("'" + Home + "command.upd' changed since it was read - left as it is"),
            std::string::npos);
  std::string final;
  EXPECT_EQ(Names(DeliverAll(&final)), (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_TRUE(ListNames(Home).empty());
}

// The command file keeps only the lines that wait (for a writer, for the
// list's limit); lines that can never be delivered are dropped, and a
// command file left without lines is deleted, even when nothing was sent.
TEST_P(DeliverTest, CommandFileKeepsOnlyTheLinesThatWait) {
  MakeDirs(Outside + "adir");
  MakeSpecial(TSpecial::Fifo, Outside + "pipe", Outside);
  SparseFile(Outside + "huge.bin", int64_t{1} << 31);
  WriteFile(Outside + "good.txt", "good");
  const std::string busyLine = "\"" + Outside + "busy.txt\",kept as written";
  auto writer = std::make_unique<TWriter>(Outside + "busy.txt");
  writer->Append("busy");
  WriteFile(Home + "command.upd", Outside + "missing.txt\r\n" + Outside + "adir\r\n" + Outside +
                                      "pipe\r\n/dev/zero\r\n" + busyLine + "\r\n" + Outside +
                                      "huge.bin\r\n" + Outside + "good.txt\r\n");
  std::string final;
  EXPECT_EQ(Names(DeliverAll(&final)), std::vector<std::string>{"good.txt"});
  EXPECT_EQ(final, "X");
  EXPECT_EQ(ReadFile(Home + "command.upd"), busyLine + "\r\n");

  writer.reset();
  EXPECT_EQ(Names(DeliverAll(&final)), std::vector<std::string>{"busy.txt"});
  EXPECT_TRUE(ListNames(Home).empty());

  // Nothing but lines that can never go: the end comes after the command
  // file was deleted.
  WriteFile(Home + "command.upd", Outside + "missing.txt\r\n" + Outside + "adir\r\n");
  const int runs = DiskWorkRuns;
  EXPECT_EQ(Outbox(), "X");
  EXPECT_EQ(DiskWorkRuns, runs + 1);
  EXPECT_EQ(Out, "");
  EXPECT_TRUE(ListNames(Home).empty());
  for (const char* n : {"adir", "pipe", "huge.bin", "good.txt", "busy.txt"})
    EXPECT_TRUE(PathExists(Outside + n)) << n;
}

// A named file that cannot be opened for a passing reason keeps its line;
// one that cannot be opened for good loses it.
TEST_P(DeliverTest, OpenFailureDropsTheLineUnlessItPasses) {
  struct TCase {
    int Errno;
    bool Kept;
  };
  for (const TCase& c : {TCase{EMFILE, true}, TCase{ENFILE, true}, TCase{ENOMEM, true},
                         TCase{EACCES, false}, TCase{ENOENT, false}, TCase{ELOOP, false}}) {
    SCOPED_TRACE(c.Errno);
    WriteFile(Outside + "x.txt", "x");
    WriteFile(Home + "command.upd", Outside + "x.txt\r\n");
    // Opens: the command file at the scan, then x.txt at its turn.
    Fs.FailAt(TFaultFileSystem::kOpenRead, 2, c.Errno);
    EXPECT_EQ(Outbox(), "X");
    EXPECT_EQ(Out, "");
    Fs.Reset();
    EXPECT_EQ(PathExists(Home + "command.upd"), c.Kept);
    if (c.Kept) {
      EXPECT_EQ(ReadFile(Home + "command.upd"), Outside + "x.txt\r\n");
    }
    ::unlink((Home + "command.upd").c_str());
  }
}

// The announcement carries the size in 32 signed bits: a file of 2 GiB or
// more is skipped (at the scan, or at its turn when it grew since) and
// stays; its command line is dropped. One byte less is announced.
TEST_P(DeliverTest, FileOf2GiBOrMoreIsSkipped) {
  const int64_t k2GiB = int64_t{1} << 31;
  WriteFile(Home + "a.txt", "a");
  SparseFile(Home + "big.bin", k2GiB);
  SparseFile(Outside + "big.bin", k2GiB + 12345);
  WriteFile(Home + "command.upd", Outside + "big.bin\r\n");
  std::string final;
  EXPECT_EQ(Names(DeliverAll(&final)), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(final, "X");
  EXPECT_EQ(ListNames(Home), std::vector<std::string>{"big.bin"});
  const std::string log = LogText();
  EXPECT_NE(log.find("'" + Home + "big.bin' has 2147483648 bytes, 2 GiB or more - skipped"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("'" + Outside + "big.bin' has 2147495993 bytes, 2 GiB or more - skipped"),
            std::string::npos);

  // Grown past the limit between the scan and its turn.
  WriteFile(Home + "a.txt", "a");
  SparseFile(Home + "big.bin", 1000);
  ASSERT_EQ(Outbox(), "");
  ASSERT_EQ(ReceiveFile().Name, "a.txt");
  SparseFile(Home + "big.bin", k2GiB);
  EXPECT_EQ(Confirm(1), "X");
  EXPECT_EQ(Out, "");
  EXPECT_EQ(ListNames(Home), std::vector<std::string>{"big.bin"});

  // The largest size that fits is announced.
  SparseFile(Home + "big.bin", INT32_MAX);
  ASSERT_EQ(Outbox(), "");
  auto frames = TakeFrames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].Cmd, 'L');
  EXPECT_EQ(frames[0].Payload, Int32(INT32_MAX) + "big.bin");
  Login(512);  // the connection goes; nothing is deleted
  EXPECT_EQ(ListNames(Home), std::vector<std::string>{"big.bin"});
}

// A lease that a writer breaks signals its holder; the check's leases must
// never end the process that way (SIGIO's default action).
TEST_P(DeliverTest, LeaseBreakDoesNotEndTheProcess) {
  const std::string path = Home + "a.txt";
  WriteFile(path, "a");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Fs.Writers(fd), TWriters::None);
  // Hold a lease as the check does for a moment, and let a writer open the file.
  ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_RDLCK), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int w = ::open(path.c_str(), O_WRONLY);
    ::_exit(w >= 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  // The break shows in the lease's type; by then the signal has been sent.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::fcntl(fd, F_GETLEASE) == F_RDLCK && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_NE(::fcntl(fd, F_GETLEASE), F_RDLCK) << "the writer did not break the lease";
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fd);
  // Still here; and the file is told as written no more once the writer is gone.
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(Fs.Writers(fd), TWriters::None);
  ::close(fd);
}

// A back office that changes a file in place while it is sent (after block
// 40 of 2 MiB): the client never gets the short block that would let it take
// the file as whole, the connection ends, and the file stays with its
// command line; the next request sends the file as it is then, whole.
TEST_P(DeliverTest, FileChangedWhileSentNeverArrivesAsComplete) {
  const std::string old = RandomBytes(size_t{2} << 20, 31), fresh = RandomBytes(size_t{2} << 20, 32);
  struct TCase {
    const char* Label;
    bool Named;  // in "command.upd" rather than in home
    std::function<void(TBackOfficeWriter&)> Change;
    std::string After;  // the file once changed
  };
  const std::vector<TCase> cases = {
      {"RewrittenSameSize", false, [&](TBackOfficeWriter& W) { W.Rewrite(fresh); }, fresh},
      {"CutTo512KiB", true, [](TBackOfficeWriter& W) { W.TruncateTo(512 << 10); },
       old.substr(0, 512 << 10)},
      {"CutAndRewrittenShorter", false,
       [&](TBackOfficeWriter& W) { W.Rewrite(fresh.substr(0, 1 << 20)); }, fresh.substr(0, 1 << 20)},
      {"Appended", true, [](TBackOfficeWriter& W) { W.Append("more"); }, old + "more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    Login(512);
    const std::string path = (c.Named ? Outside : Home) + "r.bin";
    const std::string command = path + "\r\n";
    WriteFile(path, old);
    // Written long ago: a change now shows in the modification time.
    SetModified(path, ModifiedNs(path) - int64_t{60} * 1000000000);
    if (c.Named) WriteFile(Home + "command.upd", command);
    TBackOfficeWriter writer(path);
    ASSERT_EQ(Outbox(), "");
    size_t blocks = 0;
    bool changed = false, ended = false;
    std::string got;
    for (int rounds = 0; rounds < 100000; ++rounds) {
      auto frames = TakeFrames();
      if (frames.empty()) break;
      std::vector<int> acks;
      for (const auto& f : frames) {
        if (f.Cmd != 'P') continue;
        ++blocks;
        got += f.Payload.substr(1);
        if (f.Payload.size() - 1 < 512) ended = true;
        else acks.push_back(static_cast<uint8_t>(f.Payload[0]));
      }
      if (blocks >= 40 && !changed) {
        c.Change(writer);
        changed = true;
      }
      if (Sess->CloseRequested()) break;
      for (int a : acks) Ack(a);
    }
    ASSERT_TRUE(changed);
    EXPECT_FALSE(ended) << got.size() << " bytes arrived as a whole file";
    EXPECT_TRUE(Sess->CloseRequested());
    EXPECT_EQ(ReadFile(path), c.After);
    if (c.Named) {
      EXPECT_EQ(ReadFile(Home + "command.upd"), command);
    }
    EXPECT_NE(LogText().find("'" + path + "' changed while it was sent"), std::string::npos);

    Login(512);
    std::string final;
    auto files = DeliverAll(&final);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].Ended);
    EXPECT_TRUE(files[0].Data == c.After) << files[0].Data.size() << " bytes";
    EXPECT_EQ(final, "X");
    EXPECT_FALSE(PathExists(Home + "r.bin"));
    EXPECT_FALSE(PathExists(Home + "command.upd"));
    ::unlink(path.c_str());
  }
}

// "command.upd" is rewritten under the server's own temporary name, never
// one the back office may use, and keeps its line ends; that name is never
// delivered, and a rewrite's leftover under it is removed.
TEST_P(DeliverTest, CommandFileRewriteKeepsItsLineEndsAndTouchesNoOtherFile) {
  Env.LockDir = Tmp / "locks/";  // leftovers go under the outbox lock only
  WriteFile(Outside + "x.txt", "x");
  WriteFile(Outside + "y.txt", "y");
  for (const std::string end : {"\r\n", "\n"}) {
    SCOPED_TRACE(end == "\n" ? "LF" : "CR LF");
    // 32 home files fill the delivery: the command file's lines wait.
    for (int i = 10; i < 42; ++i) WriteFile(Home + "a" + std::to_string(i) + ".bin", "a");
    const std::string lines = Outside + "x.txt" + end + "\"" + Outside + "y.txt\",two" + end;
    WriteFile(Home + "command.upd", lines);
    WriteFile(Home + "command.upd.new", "the back office's own");
    WriteFile(Home + ".moxfserv-rewrite.tmp", "left by a crash");
    std::string final;
    auto files = DeliverAll(&final);
    EXPECT_EQ(final, "X");
    EXPECT_EQ(files.size(), 32u);
    for (const auto& f : files) EXPECT_NE(f.Name, ".moxfserv-rewrite.tmp");
    EXPECT_EQ(ReadFile(Home + "command.upd"), lines);
    EXPECT_EQ(ReadFile(Home + "command.upd.new"), "the back office's own");
    EXPECT_FALSE(PathExists(Home + ".moxfserv-rewrite.tmp"));
    for (const auto& n : ListNames(Home)) ::unlink((Home + n).c_str());
  }
}

// Every "command.upd" line that can never go is in the transfer log with its
// reason, with debug logging off, once the command file has lost it.
TEST_P(DeliverTest, DroppedCommandLinesAreInTheTransferLog) {
  Log->SetDebugEnabled(false);
  MakeDirs(AppDir + "transfers/");
  TTransferLog transfers(AppDir + "transfers/");
  Env.Events.Transfers = &transfers;
  MakeDirs(Outside + "adir");
  SparseFile(Outside + "huge.bin", int64_t{1} << 31);
  WriteFile(Outside + "closed.txt", "c");
  WriteFile(Outside + "good.txt", "good");
  WriteFile(Home + "command.upd", Outside + "missing.txt\r\n" + Outside + "adir\r\n" + Outside +
                                      "huge.bin\r\n" + Outside + "closed.txt\r\n" + Outside +
                                      "good.txt\r\n");
  // Opens: the command file at the scan, then closed.txt at its turn.
  Fs.FailAt(TFaultFileSystem::kOpenRead, 2, EACCES);
  std::string final;
  EXPECT_EQ(Names(DeliverAll(&final)), std::vector<std::string>{"good.txt"});
  Fs.Reset();
  EXPECT_FALSE(PathExists(Home + "command.upd"));
  const std::string text = ReadFile(transfers.CurrentName());
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"missing.txt", "not found"},
           {"adir", "not a regular file"},
           {"huge.bin", "too big"},
           {"closed.txt", "cannot be opened"}})
    EXPECT_NE(text.find("event=command-line-dropped account=\"john\" path=\"" + Outside + name +
                        "\" reason=\"" + why + "\""),
              std::string::npos)
        << name << "\n"
        << text;
  EXPECT_EQ(LogText().find("missing.txt"), std::string::npos);
  Env.Events.Transfers = nullptr;
}

}  // namespace
}  // namespace moxf::test
