// Uploads through the handlers: blocks and their answers, stored names, the
// sequence counter in FServer.ini, and what a failing disk leaves behind
// (never a stored file the client was not told of, never a 'C' for data
// that is not on disk).
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "ExchangeFixture.h"

namespace moxf::test {
namespace {

class ReceiveBase : public TExchangeFixture {
 protected:
  using TExchangeFixture::TExchangeFixture;
  // Names in the receive directory that are not ".rcv" files.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (const auto& n : ListNames(RecvDir))
      if (n.size() < 4 || n.compare(n.size() - 4, 4, ".rcv") != 0) out.push_back(n);
    return out;
  }
  std::string IniText() { return ReadFile(AppDir + "FServer.ini"); }
};

// Every upload test runs on each write path.
class ReceiveTest : public ReceiveBase, public ::testing::WithParamInterface<TWritePath> {
 protected:
  ReceiveTest() : ReceiveBase(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Paths, ReceiveTest, kAllWritePaths, PathParamName);

class ReceiveBlockTest : public TExchangeBlockFixture {};

TEST_P(ReceiveTest, ThousandBytesAt512AckThenDoneThenReady) {
  SetSequence("10");
  const std::string data = RandomBytes(1000, 1);
  EXPECT_EQ(Request("a.txt", 1000), "Ga.txt");
  EXPECT_TRUE(PathExists(RecvDir + "0A_john_a.txt.rcv"));  // the go-ahead follows the file
  const int fd = OpenFd();
  ASSERT_TRUE(FdOpen(fd));

  EXPECT_EQ(Block(0, data.substr(0, 512)), Bytes({'Y', 1}));
  EXPECT_EQ(Out, "");
  EXPECT_FALSE(PathExists(RecvDir + "0A_john_a.txt"));

  EXPECT_EQ(Block(1, data.substr(512)), "L");
  EXPECT_EQ(Out, Bytes({'C', 4, 0, 232, 3, 0, 0}));  // UploadDone before Ready
  EXPECT_EQ(ReadFile(RecvDir + "0A_john_a.txt"), data);
  EXPECT_EQ(ListNames(RecvDir), std::vector<std::string>{"0A_john_a.txt"});
  EXPECT_EQ(Up(), nullptr);
  // (Its number may belong to the transfer log's file by now.)
  EXPECT_FALSE(FdOpenOn(fd, RecvDir + "0A_john_a.txt")) << "descriptor " << fd << " still open";
  EXPECT_NE(LogText().find("Confirm 'a.txt' - size 1000"), std::string::npos);
}

// The handler of the last block only asks for the completion: nothing is
// flushed, renamed or answered before that disk work has run, frames that
// arrive meanwhile wait for it, and 'C' and 'L' go out before their replies.
TEST_P(ReceiveTest, CompletionRunsAsDiskWorkBeforeAnyReply) {
  SetSequence("10");
  ASSERT_EQ(Request("a.txt"), "Ga.txt");
  const int syncs = Fs.Calls(TFaultFileSystem::kSync);
  const int renames = Fs.Calls(TFaultFileSystem::kRename);
  const int dirSyncs = Fs.Calls(TFaultFileSystem::kSyncDir);
  const std::string last = std::string(1, '\0') + "tail";
  Runner->Hold = true;
  EXPECT_EQ(Put(*Sess, Sess->HandleUploadBlock(Req('G', last))), "");
  ASSERT_TRUE(Sess->DiskWorkPending());
  const std::string next = Frame('L', Int32(0) + "b.txt") + Frame('G', Bytes({0}));
  AsLoop([&] { Sess->Receive(next.data(), next.size()); });
  auto work = Runner->TakeWork();
  EXPECT_EQ(Out, "");
  EXPECT_EQ(Fs.Calls(TFaultFileSystem::kSync), syncs);
  EXPECT_EQ(Fs.Calls(TFaultFileSystem::kRename), renames);
  EXPECT_EQ(Fs.Calls(TFaultFileSystem::kSyncDir), dirSyncs);
  EXPECT_EQ(ListNames(RecvDir), std::vector<std::string>{"0A_john_a.txt.rcv"});

  std::thread(work).join();  // as on the disk pool
  EXPECT_GT(Fs.Calls(TFaultFileSystem::kSync), syncs);
  EXPECT_GT(Fs.Calls(TFaultFileSystem::kRename), renames);
  EXPECT_GT(Fs.Calls(TFaultFileSystem::kSyncDir), dirSyncs);
  EXPECT_EQ(ReadFile(RecvDir + "0A_john_a.txt"), "tail");
  EXPECT_EQ(Out, "") << "a reply before the completion was handed back";

  AsLoop([&] { Runner->Done(); });
  ASSERT_TRUE(Sess->DiskWorkPending()) << "the empty upload that waited did not complete";
  AsLoop([&] { Runner->Release(); });
  EXPECT_EQ(Text(TakeFrames()), "C" + Int32(4) + "|L|Gb.txt|C" + Int32(0) + "|L");
  EXPECT_EQ(ListNames(RecvDir), (std::vector<std::string>{"0A_john_a.txt", "0B_john_b.txt"}));
}

// Every size around the block boundaries, for each block size: every full
// block is acknowledged with the next sequence byte, only a short block
// (possibly empty) ends the file, and the bytes stored are the bytes sent.
TEST_P(ReceiveBlockTest, StoredBytesEqualSentBytes) {
  const size_t b = static_cast<size_t>(BlockSize());
  for (size_t len : {size_t{0}, size_t{1}, b - 1, b, b + 1, 2 * b, 3 * b + 17}) {
    SCOPED_TRACE(len);
    const std::string data = RandomBytes(len, static_cast<unsigned>(len));
    ASSERT_EQ(Request("f.bin", static_cast<int32_t>(len)), "Gf.bin");
    const std::string stored = Up()->FilePath;
    size_t full = len / b;
    for (size_t i = 0; i < full; ++i) {
      EXPECT_EQ(Block(static_cast<int>(i), data.substr(i * b, b)),
                Bytes({'Y', static_cast<int>(i + 1)}));
      EXPECT_FALSE(PathExists(RecvDir + stored)) << "a full block ended the file";
    }
    EXPECT_EQ(Out, "");
    EXPECT_EQ(Block(static_cast<int>(full), data.substr(full * b)), "L");
    auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Cmd, 'C');
    EXPECT_EQ(frames[0].Payload, Int32(static_cast<int32_t>(len)));
    EXPECT_EQ(ReadFile(RecvDir + stored), data);
    EXPECT_FALSE(PathExists(RecvDir + stored + ".rcv"));
  }
}

TEST_P(ReceiveBlockTest, SequenceByteWrapsAfter256Blocks) {
  const size_t b = static_cast<size_t>(BlockSize());
  const std::string data = RandomBytes(300 * b + 5, 7);
  ASSERT_EQ(Request("big.bin"), "Gbig.bin");
  const std::string stored = Up()->FilePath;
  for (size_t i = 0; i < 300; ++i) {
    std::string reply = Block(static_cast<int>(i & 0xFF), data.substr(i * b, b));
    ASSERT_EQ(reply, Bytes({'Y', static_cast<int>((i + 1) & 0xFF)})) << "block " << i;
  }
  EXPECT_EQ(Block(300 & 0xFF, data.substr(300 * b)), "L");
  EXPECT_EQ(TakeFrames().at(0).Payload, Int32(static_cast<int32_t>(data.size())));
  EXPECT_EQ(ReadFile(RecvDir + stored), data);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, ReceiveBlockTest,
                         ::testing::Combine(::testing::Values(512, 1456, 8192), kAllWritePaths),
                         BlockParamName);

TEST_P(ReceiveTest, WrongSequenceByteIsDiscardedAndTheRightOneContinues) {
  const std::string a(512, 'a'), b(100, 'b');
  ASSERT_EQ(Request("s.txt"), "Gs.txt");
  const std::string stored = Up()->FilePath;
  EXPECT_EQ(Block(0, a), Bytes({'Y', 1}));
  EXPECT_EQ(Block(5, std::string(512, 'z')), "X");
  EXPECT_EQ(Block(0, std::string(512, 'z')), "X");  // the same block twice
  EXPECT_EQ(Block(2, std::string(10, 'z')), "X");   // a short one too: does not end the file
  EXPECT_EQ(Out, "");
  // On the pool paths the block is staged until the file is written whole.
  if (Path == TWritePath::Inline) {
    EXPECT_EQ(ReadFile(RecvDir + stored + ".rcv"), a);
  }
  ASSERT_NE(Up(), nullptr);
  EXPECT_EQ(Up()->BlockNo, 1);
  EXPECT_EQ(Up()->ByteCount, 512);
  EXPECT_EQ(Block(1, b), "L");
  EXPECT_EQ(TakeFrames().at(0).Payload, Int32(612));
  EXPECT_EQ(ReadFile(RecvDir + stored), a + b);
}

TEST_P(ReceiveTest, BlockLongerThanBlockSizeContinuesTheFile) {
  const std::string a = RandomBytes(600, 3), b = RandomBytes(100, 4);
  ASSERT_EQ(Request("l.bin"), "Gl.bin");
  const std::string stored = Up()->FilePath;
  EXPECT_EQ(Block(0, a), Bytes({'Y', 1}));
  EXPECT_FALSE(PathExists(RecvDir + stored));
  EXPECT_EQ(Block(1, b), "L");
  EXPECT_EQ(TakeFrames().at(0).Payload, Int32(700));
  EXPECT_EQ(ReadFile(RecvDir + stored), a + b);
}

TEST_P(ReceiveTest, BlockWithoutSequenceByteGetsNoReply) {
  ASSERT_EQ(Request("e.txt"), "Ge.txt");
  const std::string stored = Up()->FilePath;
  EXPECT_EQ(Finish(Sess->HandleUploadBlock(TRequest{'G', nullptr, 0})), "");
  EXPECT_EQ(Out, "");
  ASSERT_NE(Up(), nullptr);
  EXPECT_EQ(Up()->BlockNo, 0);
  EXPECT_EQ(Block(0, "abc"), "L");
  EXPECT_EQ(ReadFile(RecvDir + stored), "abc");
}

TEST_P(ReceiveTest, BlockWithoutRequestGetsTransferEnd) {
  EXPECT_EQ(Block(0, "abc"), "X");
  EXPECT_EQ(Block(0, ""), "X");
  EXPECT_EQ(Out, "");
  EXPECT_TRUE(ListNames(RecvDir).empty());

  // Nor after an upload has been completed.
  ASSERT_EQ(Upload("a.txt", "abc"), "01_john_a.txt");
  EXPECT_EQ(Block(1, "more"), "X");
  EXPECT_EQ(Block(0, "more"), "X");
  EXPECT_EQ(Out, "");
  EXPECT_EQ(ReadFile(RecvDir + "01_john_a.txt"), "abc");
}

// What the go-ahead carries and which name the file is stored under.
struct TNameCase {
  const char* Label;
  std::string Payload;   // the request's name field as sent
  std::string UploadGo;  // the reply's name
  std::string Stored;    // with sequence 10 and account john
  friend void PrintTo(const TNameCase& AC, std::ostream* AOut) { *AOut << AC.Label; }
};

class ReceiveRequestNameTest : public ReceiveBase,
                               public ::testing::WithParamInterface<TNameCase> {};

TEST_P(ReceiveRequestNameTest, GoAheadAndStoredName) {
  const TNameCase& c = GetParam();
  SetSequence("10");
  EXPECT_EQ(Request(c.Payload), "G" + c.UploadGo);
  ASSERT_NE(Up(), nullptr);
  EXPECT_EQ(Up()->FileName, c.UploadGo);
  ASSERT_EQ(Block(0, "data"), "L");
  EXPECT_EQ(Stored(), std::vector<std::string>{c.Stored});
  EXPECT_EQ(ReadFile(RecvDir + c.Stored), "data");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReceiveRequestNameTest,
    ::testing::Values(
        TNameCase{"Backslashes", "\\My Documents\\a.txt", "\\My Documents\\a.txt",
                  "0A_john_a.txt"},
        TNameCase{"Slashes", "Docs/report.doc", "Docs/report.doc", "0A_john_report.doc"},
        TNameCase{"DriveColon", "C:report.doc", "C:report.doc", "0A_john_report.doc"},
        TNameCase{"LastOfAnySeparator", "\\Storage/x:y\\z.txt", "\\Storage/x:y\\z.txt",
                  "0A_john_z.txt"},
        TNameCase{"ParentDirectory", "../../etc/passwd", "../../etc/passwd", "0A_john_passwd"},
        TNameCase{"NothingAfterSeparator", "dir/", "dir/", "0A_john_"},
        TNameCase{"Empty", "", "", "0A_john_"},
        TNameCase{"NulEndsTheName", std::string("ab.txt\0/../x", 12), "ab.txt",
                  "0A_john_ab.txt"},
        TNameCase{"HighBytesKeptControlBytesReplaced", "\xE4\xF6\x7F\r.txt",
                  "\xE4\xF6\x7F\r.txt", "0A_john_\xE4\xF6__.txt"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Label); });

// The 300-character name: the go-ahead carries its first 254 characters; the
// stored name (shortened to fit) still begins with the sequence and account.
TEST_P(ReceiveTest, NameOf300CharactersIsCutTo254) {
  SetSequence("10");
  const std::string name = std::string(296, 'n') + ".txt";
  EXPECT_EQ(Request(name), "G" + std::string(254, 'n'));
  ASSERT_EQ(Block(0, "x"), "L");
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].rfind("0A_john_nnn", 0), 0u) << stored[0];
  EXPECT_LE(stored[0].size() + 4, 255u);
}

// A request of 1 to 3 bytes: the size bytes present count, the name is empty.
TEST_P(ReceiveTest, RequestShorterThanItsSizeField) {
  struct TCase {
    std::string Payload;
    int Size;
  };
  SetSequence("10");
  int seq = 10;
  for (const TCase& c : {TCase{Bytes({5}), 5}, TCase{Bytes({1, 2}), 513},
                         TCase{Bytes({1, 2, 3}), 0x030201}}) {
    SCOPED_TRACE(c.Size);
    EXPECT_EQ(RequestRaw(c.Payload), "G");
    ASSERT_NE(Up(), nullptr);
    EXPECT_EQ(Up()->FileName, "");
    const std::string expected = Format("%.2X_john_", static_cast<unsigned>(seq++));
    EXPECT_EQ(Up()->FilePath, expected);
    EXPECT_NE(LogText().find(Format("Request '' - size %d", c.Size)), std::string::npos);
    EXPECT_EQ(Block(0, "z"), "L");
    EXPECT_EQ(ReadFile(RecvDir + expected), "z");
  }
}

// Names already taken when the upload starts: a number before the extension.
struct TCollisionCase {
  const char* Label;
  std::string User;
  std::string ClientName;
  std::vector<std::string> Existing;
  std::string Stored;
  friend void PrintTo(const TCollisionCase& AC, std::ostream* AOut) { *AOut << AC.Label; }
};

class ReceiveCollisionTest : public ReceiveBase,
                             public ::testing::WithParamInterface<TCollisionCase> {};

TEST_P(ReceiveCollisionTest, TakenNameGetsANumber) {
  const TCollisionCase& c = GetParam();
  Login(512, c.User);
  SetSequence("10");
  for (const auto& e : c.Existing) WriteFile(RecvDir + e, "old " + e);
  ASSERT_EQ(Upload(c.ClientName, "new"), c.Stored);
  EXPECT_EQ(ReadFile(RecvDir + c.Stored), "new");
  for (const auto& e : c.Existing) {
    if (e != c.Stored + ".rcv") {
      EXPECT_EQ(ReadFile(RecvDir + e), "old " + e) << e;
    }
  }
  EXPECT_FALSE(PathExists(RecvDir + c.Stored + ".rcv"));
}

INSTANTIATE_TEST_SUITE_P(
    Collisions, ReceiveCollisionTest,
    ::testing::Values(
        TCollisionCase{"Free", "john", "a.txt", {}, "0A_john_a.txt"},
        TCollisionCase{"First", "john", "a.txt", {"0A_john_a.txt"}, "0A_john_a_1.txt"},
        TCollisionCase{"Second", "john", "a.txt", {"0A_john_a.txt", "0A_john_a_1.txt"},
                       "0A_john_a_2.txt"},
        TCollisionCase{"NoDot", "john", "readme", {"0A_john_readme"}, "0A_john_readme_1"},
        TCollisionCase{"DotInAccount", "j.doe", "readme", {"0A_j.doe_readme"},
                       "0A_j_1.doe_readme"},
        TCollisionCase{"EmptyName", "john", "", {"0A_john_"}, "0A_john__1"},
        TCollisionCase{"CaseCounts", "john", "a.txt", {"0a_john_a.txt", "0A_JOHN_A.TXT"},
                       "0A_john_a.txt"},
        // Only the stored name is tested; a leftover temporary file is replaced.
        TCollisionCase{"LeftoverRcv", "john", "a.txt", {"0A_john_a.txt.rcv"},
                       "0A_john_a.txt"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Label); });

TEST_P(ReceiveTest, LeftoverRcvIsCreatedAnew) {
  SetSequence("10");
  WriteFile(RecvDir + "0A_john_a.txt.rcv", std::string(5000, 'j'));
  ASSERT_EQ(Request("a.txt"), "Ga.txt");
  EXPECT_EQ(ReadFile(RecvDir + "0A_john_a.txt.rcv"), "");
  ASSERT_EQ(Block(0, "fresh"), "L");
  EXPECT_EQ(ReadFile(RecvDir + "0A_john_a.txt"), "fresh");
  EXPECT_EQ(ListNames(RecvDir), std::vector<std::string>{"0A_john_a.txt"});
}

// The stored name was taken while the file was being received: letters go
// before the extension and accumulate; nothing that was there is replaced.
TEST_P(ReceiveTest, NameTakenDuringUploadGetsAccumulatingLetters) {
  struct TCase {
    std::vector<std::string> TakenMeanwhile;
    std::string Stored;
  };
  const std::vector<TCase> cases = {
      {{"0A_john_a.txt"}, "0A_john_aA.txt"},
      {{"0A_john_a.txt", "0A_john_aA.txt"}, "0A_john_aAB.txt"},
      {{"0A_john_a.txt", "0A_john_aA.txt", "0A_john_aAB.txt"}, "0A_john_aABC.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored);
    for (const auto& n : ListNames(RecvDir)) ::unlink((RecvDir + n).c_str());
    SetSequence("10");
    ASSERT_EQ(Request("a.txt"), "Ga.txt");
    ASSERT_EQ(Up()->FilePath, "0A_john_a.txt");
    for (const auto& n : c.TakenMeanwhile) WriteFile(RecvDir + n, "other " + n);
    ASSERT_EQ(Block(0, "mine"), "L");
    EXPECT_EQ(TakeFrames().at(0).Payload, Int32(4));
    EXPECT_EQ(ReadFile(RecvDir + c.Stored), "mine");
    for (const auto& n : c.TakenMeanwhile) EXPECT_EQ(ReadFile(RecvDir + n), "other " + n);
    EXPECT_EQ(ListNames(RecvDir).size(), c.TakenMeanwhile.size() + 1);
  }
}

// The counter: the value read when the server starts names the file;
// value + 1 (0 past 255) is written back in decimal.
TEST_P(ReceiveTest, SequenceCounterReadAndAdvanced) {
  struct TCase {
    const char* Label;
    const char* Ini;  // nullptr: no FServer.ini at all
    std::vector<std::string> Prefixes;  // of consecutive uploads
    std::string Written;                // FileSequence after them
  };
  const std::vector<TCase> cases = {
      {"NoFile", nullptr, {"01_", "02_"}, "3"},
      {"NoKey", "[Setup]\r\nPassword=x\r\n", {"01_"}, "2"},
      {"Ten", "[Setup]\r\nFileSequence=10\r\n", {"0A_"}, "11"},
      {"Wraps", "[Setup]\r\nFileSequence=254\r\n", {"FE_", "FF_", "00_", "01_"}, "2"},
      {"Last", "[Setup]\r\nFileSequence=255\r\n", {"FF_"}, "0"},
      {"OutOfRange", "[Setup]\r\nFileSequence=300\r\n", {"12C_", "00_"}, "1"},
      {"Hex", "[Setup]\r\nFileSequence=0x10\r\n", {"10_"}, "17"},
      {"Dollar", "[Setup]\r\nFileSequence=$1F\r\n", {"1F_"}, "32"},
      {"NotANumber", "[Setup]\r\nFileSequence=abc\r\n", {"01_"}, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    for (const auto& n : ListNames(RecvDir)) ::unlink((RecvDir + n).c_str());
    ::unlink((AppDir + "FServer.ini").c_str());
    if (c.Ini) WriteFile(AppDir + "FServer.ini", c.Ini);
    RestartStore();
    for (const auto& prefix : c.Prefixes) {
      std::string stored = Upload("s.txt", "x");
      EXPECT_EQ(stored, prefix + "john_s.txt");
    }
    EXPECT_NE(IniText().find("FileSequence=" + c.Written + "\r\n"), std::string::npos)
        << IniText();
  }
}

TEST_P(ReceiveTest, CounterUpdateKeepsOtherLinesAndMode) {
  const std::string before =
      "; settings\r\n[Setup]\r\nPassword = \"secret\" \r\nFileSequence=7\r\nDebugLog=1\r\n"
      "\r\n[Other]\r\nFileSequence=99\r\nKey=value\r\n";
  WriteFile(AppDir + "FServer.ini", before);
  ASSERT_EQ(::chmod((AppDir + "FServer.ini").c_str(), 0640), 0);
  ASSERT_EQ(Upload("m.txt", "x"), "07_john_m.txt");
  std::string expected = before;
  expected.replace(expected.find("FileSequence=7"), 14, "FileSequence=8");
  EXPECT_EQ(IniText(), expected);
  struct stat st {};
  ASSERT_EQ(::stat((AppDir + "FServer.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ListNames(AppDir), (std::vector<std::string>{"FServer.ini", "log"}));
}

// Several connections uploading the same name at once, each with its own
// session and its completion run on a thread of its own: every file is
// stored whole under a name of its own.
TEST_P(ReceiveTest, ConcurrentUploadsOfOneNameStayApart) {
  constexpr int kThreads = 8;
  std::vector<std::string> stored(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      std::string out;
      TSession s(Env, "127.0.0.1", out);
      auto runner = std::make_shared<TInlineRunner>();
      runner->Hold = true;
      s.Runner = runner;
      s.Client.LogIn("john");
      s.Client.BlockSize = 512;
      std::string req = Int32(0) + "same.txt";
      if (Put(s, s.HandleUploadRequest(Req('L', req))) != "Gsame.txt") return;
      runner->Release();  // the ".rcv" is made
      std::string content = RandomBytes(1500, static_cast<unsigned>(i));
      for (int b = 0; b < 3; ++b) {
        std::string p = std::string(1, static_cast<char>(b)) +
                        content.substr(static_cast<size_t>(b) * 512, 512);
        std::string r = Put(s, s.HandleUploadBlock(Req('G', p)));
        if (b < 2 && r != Bytes({'Y', b + 1})) return;
      }
      if (!runner->Holding()) return;
      std::thread(runner->TakeWork()).join();  // as on the disk pool
      runner->Done();
      auto frames = SplitFrames(out);
      if (frames.size() == 2 && frames[0].Cmd == 'C' && frames[0].Payload == Int32(1500) &&
          frames[1].Cmd == 'L' && frames[1].Payload.empty())
        stored[static_cast<size_t>(i)] = content;
    });
  for (auto& t : threads) t.join();
  std::set<std::string> contents;
  for (const auto& n : Stored()) contents.insert(ReadFile(RecvDir + n));
  EXPECT_EQ(Stored().size(), static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_FALSE(stored[static_cast<size_t>(i)].empty()) << "upload " << i;
    EXPECT_EQ(contents.count(stored[static_cast<size_t>(i)]), 1u) << "upload " << i;
  }
}

// Long names fit the file system's 255 bytes with ".rcv" and a collision
// number, keep the sequence and account part whole and a short extension.
TEST_P(ReceiveTest, LongNamesFitWithSuffixes) {
  struct TCase {
    std::string User;
    std::string Name;
    std::string Ext;  // expected at the end of the stored name, "" for no check
  };
  const std::string user31(31, 'u');
  const std::vector<TCase> cases = {
      {"john", std::string(250, 'a') + ".txt", ".txt"},
      {user31, std::string(249, 'b') + ".jpeg", ".jpeg"},
      {user31, std::string(254, 'c'), ""},
      {"john", "dir\\" + std::string(240, 'd') + ".pdf", ".pdf"},
      {user31, std::string(200, 'e') + "." + std::string(53, 'x'), ""},
      {"john", std::string(253, 'f') + ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name.substr(0, 12) + "... for " + c.User);
    for (const auto& n : ListNames(RecvDir)) ::unlink((RecvDir + n).c_str());
    Login(512, c.User);
    std::vector<std::string> names;
    // The same number each time: the name, then the name with _1, _2, _3;
    // the fourth finds its name taken at completion and gets a letter too.
    for (int round = 0; round < 4; ++round) {
      SetSequence("255");
      ASSERT_EQ(Request(c.Name), "G" + c.Name);
      ASSERT_NE(Up(), nullptr);
      ASSERT_TRUE(Up()->File.IsOpen()) << "temporary file not created: " << Up()->FilePath;
      const std::string path = Up()->FilePath;
      EXPECT_LE(path.size() + 4, 255u);
      EXPECT_EQ(path.rfind("FF_" + c.User + "_", 0), 0u) << path;
      if (!c.Ext.empty()) {
        EXPECT_EQ(path.substr(path.size() - c.Ext.size()), c.Ext) << path;
      }
      if (round == 3) WriteFile(RecvDir + path, "taken");
      ASSERT_EQ(Block(0, "r" + std::to_string(round)), "L");
      names.push_back(path);
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 4u);
    auto stored = Stored();
    EXPECT_EQ(stored.size(), 5u);  // four uploads and the file put in the way
    std::set<std::string> contents;
    for (const auto& n : stored) {
      EXPECT_LE(n.size(), 255u);
      contents.insert(ReadFile(RecvDir + n));
    }
    EXPECT_EQ(contents, (std::set<std::string>{"r0", "r1", "r2", "r3", "taken"}));
  }
}

// A new upload, or a delivery, while a temporary file is still open closes it.
TEST_P(ReceiveTest, OpenUploadFileClosedByNextRequest) {
  for (bool delivery : {false, true}) {
    SCOPED_TRACE(delivery ? "OutboxRequest" : "UploadRequest");
    Fs.FailRcvCreate = false;
    ASSERT_EQ(Request("first.txt"), "Gfirst.txt");
    const int fd = OpenFd();
    const std::string rcv = RecvDir + Up()->FilePath + ".rcv";
    ASSERT_TRUE(FdOpen(fd));
    ASSERT_EQ(Block(0, std::string(512, 'p')), Bytes({'Y', 1}));
    if (delivery) {
      EXPECT_EQ(Outbox(), "X");  // empty home
    } else {
      Fs.FailRcvCreate = true;  // so the new upload cannot take the old number
      EXPECT_EQ(Request("second.txt"), "Gsecond.txt");
    }
    EXPECT_FALSE(FdOpenOn(fd, rcv)) << "descriptor " << fd << " still open";
    EXPECT_EQ(OpenFd(), -1);
  }
}

// ---- a failing disk

TEST_P(ReceiveTest, TemporaryFileNotCreatedFailsEveryBlock) {
  Fs.FailRcvCreate = true;
  EXPECT_EQ(Request("a.txt", 600), "Ga.txt");  // the go-ahead is still given
  EXPECT_EQ(OpenFd(), -1);
  EXPECT_EQ(Block(0, std::string(512, 'a')), "X");
  EXPECT_EQ(Block(1, std::string(88, 'a')), "X");
  EXPECT_EQ(Block(0, "short"), "X");
  EXPECT_EQ(Block(0, ""), "X");
  EXPECT_EQ(Out, "");  // no UploadDone
  EXPECT_TRUE(ListNames(RecvDir).empty());
  // The next upload works again.
  Fs.FailRcvCreate = false;
  EXPECT_EQ(Upload("b.txt", "ok"), "02_john_b.txt");
}

// A block that cannot be written: 'X' for it and every later block, no
// stored file, and the ".rcv" keeps what reached it, as many bytes as the
// transfer log says. Inline that is every block answered 'Y'; on the pool
// a write fails after its blocks were answered, and the failure shows at
// the next piece or at the end.
TEST_P(ReceiveBlockTest, WriteFailureFailsTheRestOfTheUpload) {
  const size_t b = static_cast<size_t>(BlockSize());
  const std::string data = RandomBytes(3 * b + 10, 11);  // writes 1..4, the 4th short
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    Fs.Reset();
    ASSERT_EQ(Request("w.bin"), "Gw.bin");
    const std::string stored = Up()->FilePath;
    const size_t failedBefore = FailedUploads().size();
    Fs.FailAt(TFaultFileSystem::kWrite, k, ENOSPC);
    std::vector<std::string> replies;
    for (int i = 0; i < 4; ++i) replies.push_back(Block(i, data.substr(static_cast<size_t>(i) * b, b)));
    if (Path == TWritePath::Inline) {
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(replies[static_cast<size_t>(i)], i < k - 1 ? Bytes({'Y', i + 1}) : "X") << i;
      // A client that starts the failed block again is refused too.
      EXPECT_EQ(Block(k - 1, data.substr(static_cast<size_t>(k - 1) * b, b)), "X");
    }
    EXPECT_EQ(OpenFd(), -1);
    Disconnect();
    if (replies.back() == "L") {
      // Staged whole: this upload had fewer writes than k.
      EXPECT_NE(Path, TWritePath::Inline);
      EXPECT_EQ(ReadFile(RecvDir + stored), data);
      TakeFrames();
      continue;
    }
    EXPECT_EQ(Out, "");
    EXPECT_FALSE(PathExists(RecvDir + stored));
    const std::string kept =
        PathExists(RecvDir + stored + ".rcv") ? ReadFile(RecvDir + stored + ".rcv") : "";
    EXPECT_EQ(kept, data.substr(0, kept.size()));
    if (Path == TWritePath::Inline) {
      EXPECT_EQ(kept, data.substr(0, static_cast<size_t>(k - 1) * b));
    }
    const auto failed = FailedUploads();
    ASSERT_EQ(failed.size(), failedBefore + 1) << "one line for the upload";
    EXPECT_EQ(failed.back().Bytes, static_cast<int64_t>(kept.size()));
    EXPECT_EQ(failed.back().Reason, "cannot be written - " + std::string(std::strerror(ENOSPC)));
  }
}

TEST_P(ReceiveTest, FlushFailureAtCompletionStoresNothing) {
  ASSERT_EQ(Request("f.txt"), "Gf.txt");
  const std::string stored = Up()->FilePath;
  const int fd = OpenFd();
  ASSERT_EQ(Block(0, std::string(512, 'f')), Bytes({'Y', 1}));
  Fs.FailAt(TFaultFileSystem::kSync, 1);
  EXPECT_EQ(Block(1, "end"), "X");
  EXPECT_EQ(Out, "");
  EXPECT_EQ(Block(1, "end"), "X");
  EXPECT_EQ(Block(2, ""), "X");
  // Nothing stored; the ".rcv" keeps the blocks, as the transfer log says.
  EXPECT_EQ(ListNames(RecvDir), std::vector<std::string>{stored + ".rcv"});
  EXPECT_EQ(ReadFile(RecvDir + stored + ".rcv"), std::string(512, 'f') + "end");
  ASSERT_EQ(FailedUploads().size(), 1u);
  EXPECT_EQ(FailedUploads()[0].Bytes, 515);
  EXPECT_EQ(FailedUploads()[0].Reason, "cannot be flushed - " + std::string(std::strerror(EIO)));
  EXPECT_EQ(OpenFd(), -1);
  EXPECT_FALSE(FdOpenOn(fd, RecvDir + stored + ".rcv")) << "descriptor " << fd << " still open";
}

// The reason a failed upload is logged with is the failing call's own error,
// whatever errno says by the time the reason is written.
TEST_P(ReceiveTest, FailureReasonIsTheFailingCallsError) {
  const struct {
    const char* Name;
    TFaultFileSystem::TOp Op;
    int Error;
    const char* Reason;
  } cases[] = {
      {"write", TFaultFileSystem::kWrite, ENOSPC, "cannot be written - "},
      {"flush", TFaultFileSystem::kSync, EIO, "cannot be flushed - "},
      // out of descriptors: said as such, not as a write that failed
      {"create", TFaultFileSystem::kCreate, EMFILE, "cannot be created - "},
  };
  Fs.LeaveErrno(EACCES);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fs.Reset();
    const size_t failedBefore = FailedUploads().size();
    // Out of descriptors, every file made fails (the counter's too).
    if (c.Op == TFaultFileSystem::kCreate) Fs.FailAt(c.Op, 1, c.Error, true);
    ASSERT_EQ(Request("r.txt"), "Gr.txt");
    if (c.Op != TFaultFileSystem::kCreate) Fs.FailAt(c.Op, 1, c.Error);
    EXPECT_EQ(Block(0, "end"), "X");
    Disconnect();
    const auto failed = FailedUploads();
    ASSERT_EQ(failed.size(), failedBefore + 1);
    EXPECT_EQ(failed.back().Reason, c.Reason + std::string(std::strerror(c.Error)));
    // Only the want of a descriptor counts as one.
    EXPECT_EQ(Metrics.DescriptorShortages.load(), c.Error == EMFILE ? 1 : 0);
    TakeFrames();
  }
}

// The directory cannot be flushed after the rename: the client hears 'X' and
// sends the file again, so the renamed file must not stay behind as well.
TEST_P(ReceiveTest, DirectoryFlushFailureAtCompletionStoresNothing) {
  ASSERT_EQ(Request("d.txt"), "Gd.txt");
  const std::string stored = Up()->FilePath;
  Fs.FailAt(TFaultFileSystem::kSyncDir, 1);
  EXPECT_EQ(Block(0, "end"), "X");
  EXPECT_EQ(Out, "");  // no UploadDone
  EXPECT_FALSE(PathExists(RecvDir + stored)) << "stored although the client was told 'X'";
  EXPECT_FALSE(PathExists(RecvDir + stored + ".rcv"));
}

// Whatever call fails, an upload answered with 'C' is on disk in full, with
// the count the client was told; one answered otherwise left no stored
// file, and its ".rcv" holds the start of the upload, as many bytes as the
// transfer log says: every block answered 'Y' unless a write failed on the
// pool after its answer. The same when the connection ends after the full
// blocks.
TEST_P(ReceiveTest, NothingAcknowledgedIsMissing) {
  const std::string data = RandomBytes(3 * 512 + 100, 21);
  struct TOp {
    TFaultFileSystem::TOp Op;
    const char* Name;
  };
  int done = 0, failed = 0;
  for (const TOp& op : {TOp{TFaultFileSystem::kWrite, "write"}, TOp{TFaultFileSystem::kSync, "sync"},
                        TOp{TFaultFileSystem::kRename, "rename"}}) {
    for (int k = 1; k <= 5; ++k) {
      for (const bool cut : {false, true}) {
        SCOPED_TRACE(std::string(op.Name) + " call " + std::to_string(k) + (cut ? ", cut" : ""));
        for (const auto& n : ListNames(RecvDir)) ::unlink((RecvDir + n).c_str());
        Fs.Reset();
        ASSERT_EQ(Request("n.bin"), "Gn.bin");
        const std::string stored = Up()->FilePath;
        const size_t failedBefore = FailedUploads().size();
        Fs.FailAt(op.Op, k, EIO);
        std::vector<std::string> replies;
        if (cut) {
          for (int i = 0; i < 3; ++i) replies.push_back(Block(i, data.substr(static_cast<size_t>(i) * 512, 512)));
          Disconnect();
        } else {
          replies = UploadBlocks(data);
        }
        size_t acked = 0;
        while (acked < replies.size() && replies[acked] == Bytes({'Y', static_cast<int>(acked) + 1}))
          ++acked;
        auto frames = TakeFrames();
        Fs.Reset();
        if (!cut && replies.back() == "L") {
          ++done;
          ASSERT_EQ(frames.size(), 1u);
          EXPECT_EQ(frames[0].Payload, Int32(static_cast<int32_t>(data.size())));
          // The stored name, or (the rename itself failed) the temporary one.
          std::string at = PathExists(RecvDir + stored) ? stored : stored + ".rcv";
          EXPECT_EQ(ReadFile(RecvDir + at), data);
          continue;
        }
        ++failed;
        EXPECT_TRUE(frames.empty());
        EXPECT_TRUE(Stored().empty());
        const std::string kept =
            PathExists(RecvDir + stored + ".rcv") ? ReadFile(RecvDir + stored + ".rcv") : "";
        EXPECT_EQ(kept, data.substr(0, kept.size())) << "not the start of the upload";
        if (op.Op != TFaultFileSystem::kWrite || Path == TWritePath::Inline) {
          EXPECT_GE(kept.size(), acked * 512) << "a block answered 'Y' is missing";
        }
        const auto lines = FailedUploads();
        ASSERT_EQ(lines.size(), failedBefore + 1);
        EXPECT_EQ(lines.back().Bytes, static_cast<int64_t>(kept.size()));
        Disconnect();
      }
    }
  }
  EXPECT_GT(done, 0);
  EXPECT_GT(failed, 0);
}

// With a pool the end of a cut upload is the pool's work: the session's
// thread (the server's event loop) never waits for the disk.
TEST_P(ReceiveTest, CutUploadIsWrittenOffTheSessionsThread) {
  if (Path == TWritePath::Inline) GTEST_SKIP() << "without a pool the work runs where it is asked for";
  const std::string data = RandomBytes(512, 41);
  ASSERT_EQ(Request("slow.bin"), "Gslow.bin");
  const std::string rcv = RecvDir + Up()->FilePath + ".rcv";
  ASSERT_EQ(Block(0, data), Bytes({'Y', 1}));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> syncing{false};
  Fs.BeforeSync = [&] {
    syncing = true;
    gate.wait();
  };
  auto ended = std::async(std::launch::async, [&] { Sess->EndTransfer("connection closed"); });
  const bool returned = ended.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  release.set_value();
  ended.wait();
  EXPECT_TRUE(returned) << "the session's thread waited for the disk";
  Settle();
  Fs.BeforeSync = nullptr;
  EXPECT_TRUE(syncing.load()) << "the kept .rcv was not flushed";
  EXPECT_EQ(ReadFile(rcv), data);
}

// The blocks answered 'Y' of an upload that never ends are in its ".rcv"
// once the connection has ended, however it ended, and the transfer log
// says as many bytes: one block, and enough blocks for several pieces.
TEST_P(ReceiveTest, AcknowledgedBlocksAreInTheRcvOnceTheUploadIsCut) {
  struct TEnd {
    const char* Label;
    const char* Reason;
    std::function<void()> End;
  };
  const std::vector<TEnd> ends = {
      {"connection closed", "connection closed", [this] { Disconnect(); }},
      {"session gone", "connection closed", [this] { Login(512); }},
      {"new upload", "ended by a new request",
       [this] { EXPECT_EQ(Request("next.txt"), "Gnext.txt"); }},
      {"outbox request", "ended by a new request", [this] { EXPECT_EQ(Outbox(), "X"); }},
  };
  for (const TEnd& e : ends) {
    for (const int blocks : {1, 9}) {
      SCOPED_TRACE(std::string(e.Label) + ", " + std::to_string(blocks) + " blocks");
      const std::string data = RandomBytes(static_cast<size_t>(blocks) * 512, 31);
      ASSERT_EQ(Request("cut.bin", 5000), "Gcut.bin");
      const std::string rcv = RecvDir + Up()->FilePath + ".rcv";
      const size_t failedBefore = FailedUploads().size();
      for (int i = 0; i < blocks; ++i)
        ASSERT_EQ(Block(i, data.substr(static_cast<size_t>(i) * 512, 512)), Bytes({'Y', i + 1}));
      e.End();
      Settle();
      EXPECT_EQ(ReadFile(rcv), data);
      const auto failed = FailedUploads();
      ASSERT_EQ(failed.size(), failedBefore + 1);
      EXPECT_EQ(failed.back().Bytes, static_cast<int64_t>(data.size()));
      EXPECT_EQ(failed.back().Reason, e.Reason);
      EXPECT_EQ(failed.back().Temp, rcv.substr(RecvDir.size()));
      Disconnect();
    }
  }
}

// Written behind in pieces on a file system with no descriptor to spare for
// the pool: each piece is written in its turn on the connection's thread,
// and the upload is still acknowledged block by block and stored whole.
class ReceiveNoSpareFdTest : public ReceiveBase {
 protected:
  // Every descriptor is taken: a duplicate cannot be had.
  class TNoDuplicateFs : public TFileSystemWrapper {
   public:
    TFd Duplicate(int) override { return TFd::Fail(EMFILE); }
  };

  ReceiveNoSpareFdTest() : ReceiveBase(TWritePath::WriteBehind) {
    Env.Fs = &NoDuplicate;
    Login(512);
  }
  ~ReceiveNoSpareFdTest() override {
    Sess.reset();  // before the file system it writes through
    Settle();
  }
  TNoDuplicateFs NoDuplicate;
};

TEST_F(ReceiveNoSpareFdTest, PiecesAreWrittenInTurnAndTheUploadIsStored) {
  SetSequence("10");
  const std::string data = RandomBytes(3 * kSmallPiece + 100, 17);
  ASSERT_EQ(Request("a.bin"), "Ga.bin");
  int seq = 0;
  for (size_t at = 0; at + 512 <= data.size(); at += 512, ++seq)
    ASSERT_EQ(Block(seq, data.substr(at, 512)), Bytes({'Y', seq + 1})) << at;
  EXPECT_EQ(Block(seq, data.substr(static_cast<size_t>(seq) * 512)), "L");
  EXPECT_EQ(ReadFile(RecvDir + "0A_john_a.bin"), data);
}

}  // namespace
}  // namespace moxf::test
