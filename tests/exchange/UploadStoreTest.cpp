// The upload store's counter: numbers handed out from memory to many
// callers at once, "FServer.ini" written (at once, or on the disk pool) with
// every other line kept, a value put in by hand taken up, and a counter that
// could not be saved never handed out twice.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "ExchangeFixture.h"
#include "platform/DiskPool.h"
#include "platform/ProfileFile.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;

// The sequence after AValue: 0 follows 255 (and any higher value).
int After(int AValue) { return AValue + 1 <= 255 ? AValue + 1 : 0; }

class UploadStoreTest : public TExchangeFixture {
 protected:
  std::string Ini() const { return AppDir + "FServer.ini"; }
  std::string IniText() { return ReadFile(Ini()); }
  // The file with FileSequence=AValue among other lines that must stay.
  static std::string IniWith(const std::string& AValue) {
    return "; counter\r\n[Setup]\r\nPassword = \"secret\"\r\nFileSequence=" + AValue +
           "\r\nDebugLog=1\r\n\r\n[Other]\r\nFileSequence=99\r\n";
  }
};

// With a disk pool or without: the store under test, made in the test.
class UploadStorePoolTest : public UploadStoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  UploadStorePoolTest() {
    if (GetParam()) Pool = std::make_unique<TDiskPool>(4);
  }
  std::unique_ptr<TUploadStore> NewStore() {
    return std::make_unique<TUploadStore>(Fs, *Log, Ini(), RecvDir, Pool.get());
  }
  std::unique_ptr<TDiskPool> Pool;  // outlives every store of the test
};

// Many connections starting uploads at once never share a number, also
// across the wrap after 255; once flushed, the file holds the next one.
TEST_P(UploadStorePoolTest, ConcurrentCallersGetDistinctNumbers) {
  constexpr int kThreads = 40, kEach = 5;  // 200 numbers: no number comes round again
  for (int start : {1, 250}) {
    SCOPED_TRACE(start);
    WriteFile(Ini(), IniWith(std::to_string(start)));
    auto store = NewStore();
    std::vector<std::vector<int>> got(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        for (int n = 0; n < kEach; ++n) got[static_cast<size_t>(i)].push_back(store->NextFileSequence());
      });
    go = true;
    for (auto& t : threads) t.join();
    store->Flush();
    std::set<int> distinct, expected;
    for (const auto& g : got) distinct.insert(g.begin(), g.end());
    int next = start;
    for (int n = 0; n < kThreads * kEach; ++n, next = After(next)) expected.insert(next);
    EXPECT_EQ(distinct, expected);
    EXPECT_EQ(IniText(), IniWith(std::to_string(next)));
  }
}

// Only the value changes; every other line stays byte for byte. Without a
// pool the file holds each number's successor as soon as the call returns.
TEST_P(UploadStorePoolTest, CounterWriteKeepsEveryOtherLine) {
  struct TCase {
    const char* Label;
    std::string Before;
    int First;
    std::string After;  // after two numbers
  };
  const std::vector<TCase> cases = {
      {"BlanksCommentsAndAnotherSection",
       "; settings\r\n[Setup]\r\nPassword = \"secret\" \r\nFileSequence = 7\r\nDebugLog=1\r\n"
       "\r\n[Other]\r\nFileSequence=99\r\nKey=value\r\n",
       7,
       "; settings\r\n[Setup]\r\nPassword = \"secret\" \r\nFileSequence = 9\r\nDebugLog=1\r\n"
       "\r\n[Other]\r\nFileSequence=99\r\nKey=value\r\n"},
      {"LineFeedsAndNoFinalLineEnd", "[Setup]\nPort=2066\nFileSequence=254", 254,
       "[Setup]\nPort=2066\nFileSequence=0"},
      {"OtherSpelling", "[setup]\r\nfilesequence=0x10\r\n", 16, "[setup]\r\nfilesequence=18\r\n"},
      {"KeyAddedToItsSection", "[Setup]\r\nPassword=x\r\n\r\n[Other]\r\nKey=v\r\n", 1,
       "[Setup]\r\nPassword=x\r\nFileSequence=3\r\n\r\n[Other]\r\nKey=v\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    WriteFile(Ini(), c.Before);
    auto store = NewStore();
    EXPECT_EQ(store->NextFileSequence(), c.First);
    if (!GetParam()) {
      EXPECT_EQ(TProfileFile(Ini()).ReadInteger("Setup", "FileSequence", -1), After(c.First))
          << "not written before the call returned";
    }
    EXPECT_EQ(store->NextFileSequence(), After(c.First));
    if (!GetParam()) {
      EXPECT_EQ(IniText(), c.After);
    }
    store->Flush();
    EXPECT_EQ(IniText(), c.After);
    EXPECT_EQ(ListNames(AppDir), (std::vector<std::string>{"FServer.ini", "log"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Pool, UploadStorePoolTest, ::testing::Bool(),
                         [](const auto& AInfo) { return AInfo.param ? "OnAPool" : "NoPool"; });

// Holds every replacement of "FServer.ini" until the test opens the gate,
// and notes the threads that made them. The test's own thread is never held.
class TGateFs : public TFileSystemWrapper {
 public:
  explicit TGateFs(std::string AIni, bool AOpen = false) : FIni(std::move(AIni)), FOpen(AOpen) {}
  TFsStatus RenameReplace(const std::string& AFrom, const std::string& ATo) override {
    if (ATo == FIni) {
      std::unique_lock<std::mutex> g(FMutex);
      FWriters.push_back(std::this_thread::get_id());
      FChanged.notify_all();
      if (std::this_thread::get_id() != FTestThread)
        FChanged.wait_for(g, 30s, [this] { return FOpen; });
    }
    return TFileSystemWrapper::RenameReplace(AFrom, ATo);
  }
  bool WaitForWrites(size_t ACount) {
    std::unique_lock<std::mutex> g(FMutex);
    return FChanged.wait_for(g, 30s, [&] { return FWriters.size() >= ACount; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(FMutex);
    FOpen = true;
    FChanged.notify_all();
  }
  std::vector<std::thread::id> Writers() {
    std::lock_guard<std::mutex> g(FMutex);
    return FWriters;
  }

 private:
  std::string FIni;
  const std::thread::id FTestThread = std::this_thread::get_id();
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FOpen;
  std::vector<std::thread::id> FWriters;
};

// On a pool the write is not the caller's: numbers are handed out while a
// write is held, Flush waits until the last of them is in the file, and one
// further write serves every number taken meanwhile.
TEST_F(UploadStoreTest, PoolWritesOffTheCallerAndFlushWaitsForIt) {
  WriteFile(Ini(), IniWith("5"));
  TGateFs gate(Ini());
  TDiskPool pool(2);
  TUploadStore store(gate, *Log, Ini(), RecvDir, &pool);
  struct TOpenAtEnd {  // before the store waits for its writes
    TGateFs& Gate;
    ~TOpenAtEnd() { Gate.Open(); }
  } openAtEnd{gate};

  EXPECT_EQ(store.NextFileSequence(), 5);
  ASSERT_TRUE(gate.WaitForWrites(1));
  EXPECT_EQ(store.NextFileSequence(), 6);
  EXPECT_EQ(store.NextFileSequence(), 7);
  EXPECT_EQ(IniText(), IniWith("5"));  // the write is still held
  auto flushed = std::async(std::launch::async, [&] { store.Flush(); });
  EXPECT_EQ(flushed.wait_for(50ms), std::future_status::timeout)
      << "Flush returned while a write was held";
  gate.Open();
  ASSERT_EQ(flushed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(IniText(), IniWith("8"));
  const auto writers = gate.Writers();
  EXPECT_EQ(writers.size(), 2u);
  for (const auto& id : writers) EXPECT_NE(id, std::this_thread::get_id()) << "written by the caller";
}

// With a write interval the numbers of the interval wait for one write;
// Flush does not wait the interval out.
TEST_F(UploadStoreTest, WriteIntervalServesEveryNumberWithOneWrite) {
  WriteFile(Ini(), IniWith("5"));
  TGateFs fs(Ini(), true);
  TDiskPool pool(2);
  TUploadStore store(fs, *Log, Ini(), RecvDir, &pool, 60 * 60 * 1000);
  EXPECT_EQ(store.NextFileSequence(), 5);
  EXPECT_EQ(store.NextFileSequence(), 6);
  EXPECT_EQ(store.NextFileSequence(), 7);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs.Writers().empty()) << "written before the interval was up";
  auto flushed = std::async(std::launch::async, [&] { store.Flush(); });
  ASSERT_EQ(flushed.wait_for(30s), std::future_status::ready) << "Flush waits for the interval";
  EXPECT_EQ(IniText(), IniWith("8"));
  EXPECT_EQ(fs.Writers().size(), 1u);
  // The next number starts another interval.
  EXPECT_EQ(store.NextFileSequence(), 8);
  store.Flush();
  EXPECT_EQ(IniText(), IniWith("9"));
  EXPECT_EQ(fs.Writers().size(), 2u);
}

// A rush of uploads that lasts several write intervals: "FServer.ini" is
// written at most once per interval, never again right after a write
// because numbers were taken while it ran, and Flush (the stop) leaves the
// newest value. A short interval is injected.
TEST_F(UploadStoreTest, ARushOfNumbersIsWrittenAtMostOncePerInterval) {
  // Notes when each replacement of "FServer.ini" was made.
  class TStampFs : public TFileSystemWrapper {
   public:
    explicit TStampFs(std::string AIni) : FIni(std::move(AIni)) {}
    TFsStatus RenameReplace(const std::string& AFrom, const std::string& ATo) override {
      if (ATo == FIni) {
        std::lock_guard<std::mutex> g(FMutex);
        FStamps.push_back(std::chrono::steady_clock::now());
      }
      return TFileSystemWrapper::RenameReplace(AFrom, ATo);
    }
    std::vector<std::chrono::steady_clock::time_point> Stamps() {
      std::lock_guard<std::mutex> g(FMutex);
      return FStamps;
    }

   private:
    std::string FIni;
    std::mutex FMutex;
    std::vector<std::chrono::steady_clock::time_point> FStamps;
  };
  constexpr auto kInterval = 100ms;
  WriteFile(Ini(), IniWith("5"));
  TStampFs fs(Ini());
  TDiskPool pool(2);
  TUploadStore store(fs, *Log, Ini(), RecvDir, &pool, static_cast<int>(kInterval.count()));
  std::atomic<int> taken{0};
  const auto rushEnds = std::chrono::steady_clock::now() + 4 * kInterval;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < rushEnds) {
        store.NextFileSequence();
        ++taken;
        std::this_thread::yield();
      }
    });
  for (auto& t : threads) t.join();
  const auto during = fs.Stamps();
  ASSERT_FALSE(during.empty()) << "nothing written in four intervals";
  auto shortest = std::chrono::steady_clock::duration::max();
  for (size_t i = 1; i < during.size(); ++i) shortest = std::min(shortest, during[i] - during[i - 1]);
  EXPECT_GE(shortest, kInterval) << during.size() << " writes";
  store.Flush();
  int last = 5;
  for (int i = 0; i < taken.load(); ++i) last = After(last);
  EXPECT_EQ(IniText(), IniWith(std::to_string(last)));
}

// A value put into "FServer.ini" between two uploads is the next upload's,
// whichever way the file was changed; the store's own writes in between
// are not mistaken for such a change.
TEST_F(UploadStoreTest, ValueEditedByHandIsTakenByTheNextUpload) {
  struct TCase {
    const char* Label;
    std::function<void()> Edit;
    std::string Prefix;  // of the upload after the edit
    std::string After;   // the file then
    std::string Next;    // the prefix of the upload after that
  };
  const std::string ini = Ini();
  auto inPlaceSameSize = [&] {
    // The same size and file as the store's last write: only the change
    // time tells. Written until that has moved on.
    struct stat before {}, now {};
    ASSERT_EQ(::stat(ini.c_str(), &before), 0);
    ASSERT_EQ(ReadFile(ini), "[Setup]\r\nFileSequence=11\r\n");
    for (int i = 0; i < 200; ++i) {
      WriteFile(ini, "[Setup]\r\nFileSequence=42\r\n");
      ASSERT_EQ(::stat(ini.c_str(), &now), 0);
      if (now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
        break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_EQ(now.st_size, before.st_size);
  };
  const std::vector<TCase> cases = {
      {"InPlaceOtherSize", [&] { WriteFile(ini, "[Setup]\r\nFileSequence=150\r\n"); }, "96_",
       "[Setup]\r\nFileSequence=151\r\n", "97_"},
      {"InPlaceSameSize", inPlaceSameSize, "2A_", "[Setup]\r\nFileSequence=43\r\n", "2B_"},
      {"ReplacedByRename", [&] { SetSequence("42"); }, "2A_", "[Setup]\r\nFileSequence=43\r\n",
       "2B_"},
      {"LinesAdded",
       [&] { WriteFile(ini, "[Setup]\r\nPassword=x\r\nFileSequence=255\r\nPort=1\r\n"); }, "FF_",
       "[Setup]\r\nPassword=x\r\nFileSequence=0\r\nPort=1\r\n", "00_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    for (const auto& n : ListNames(RecvDir)) ::unlink((RecvDir + n).c_str());
    SetSequence("10");
    RestartStore();
    ASSERT_EQ(Upload("a.txt", "a"), "0A_john_a.txt");
    c.Edit();
    EXPECT_EQ(Upload("b.txt", "b"), c.Prefix + "john_b.txt");
    Store->Flush();
    EXPECT_EQ(IniText(), c.After);
    EXPECT_EQ(Upload("c.txt", "c"), c.Next + "john_c.txt");
  }
}

// The store as the server has it: without a disk pool, or with one that
// writes the counter once per write interval.
class UploadStorePathTest : public TExchangePathFixture {
 protected:
  std::string Ini() const { return AppDir + "FServer.ini"; }
  std::string IniText() { return ReadFile(Ini()); }
};
INSTANTIATE_TEST_SUITE_P(Paths, UploadStorePathTest, kDiskPaths, PathParamName);

// A counter that could not be saved (the rename of the new file, or the
// reading of the old one, fails) is not handed out again: the next upload
// takes the next number from memory, and the next write that works puts it
// into the file.
TEST_P(UploadStorePathTest, CounterThatCannotBeSavedIsNotHandedOutTwice) {
  struct TCase {
    const char* Label;
    TFaultFileSystem::TOp Op;
    bool Sticky;
  };
  for (const TCase& c : {TCase{"RenameFails", TFaultFileSystem::kRename, false},
                         TCase{"ReadFails", TFaultFileSystem::kReadWhole, true}}) {
    SCOPED_TRACE(c.Label);
    for (const auto& n : ListNames(RecvDir)) ::unlink((RecvDir + n).c_str());
    SetSequence("10");
    RestartStore();
    ASSERT_EQ(Upload("a.txt", "a"), "0A_john_a.txt");  // loads the file
    Fs.FailAt(c.Op, 1, EIO, c.Sticky);
    EXPECT_EQ(Upload("b.txt", "b"), "0B_john_b.txt");
    EXPECT_EQ(IniText(), "[Setup]\r\nFileSequence=11\r\n");
    EXPECT_NE(LogText().find("FileSequence not saved"), std::string::npos);
    Fs.Reset();
    EXPECT_EQ(Upload("c.txt", "c"), "0C_john_c.txt");
    EXPECT_EQ(IniText(), "[Setup]\r\nFileSequence=13\r\n");
    EXPECT_EQ(ListNames(AppDir), (std::vector<std::string>{"FServer.ini", "log"}));
  }
}

// A complete upload gets its name through the receive directory the store
// holds open as through paths: a free name is taken, a taken one gets
// letters, and the file that had it stays as it was.
TEST_F(UploadStoreTest, CompletionNeverReplacesAStoredFile) {
  class TPathsFs : public TFileSystemWrapper {};  // holds no directory
  TPathsFs paths;
  struct TCase {
    const char* Name;
    TFileSystem* Fs;
  };
  for (const TCase& c : {TCase{"HeldDirectory", &DefaultFileSystem()}, TCase{"Paths", &paths}}) {
    SCOPED_TRACE(c.Name);
    for (const auto& n : ListNames(RecvDir)) std::remove((RecvDir + n).c_str());
    WriteFile(RecvDir + "07_john_a.txt", "older");
    TUploadStore store(*c.Fs, *Log, Ini(), RecvDir);
    for (const std::string& data : {std::string("first"), std::string("second")}) {
      TUpload upload;
      upload.FilePath = "07_john_a.txt";
      const TTempFile temp = store.CreateTemp(upload);
      ASSERT_EQ(temp.Outcome, TTempFile::Created) << ErrorText(temp.Error);
      upload.File = TFileHandle(*c.Fs, temp.Fd);
      ASSERT_TRUE(c.Fs->WriteAll(temp.Fd, data.data(), data.size()));
      upload.BlockNo = 1;
      EXPECT_EQ(store.CompleteUpload(upload, "peer: "), TStoreResult::Stored);
      EXPECT_FALSE(upload.File.IsOpen());
    }
    EXPECT_EQ(ReadFile(RecvDir + "07_john_a.txt"), "older");
    EXPECT_EQ(ReadFile(RecvDir + "07_john_aA.txt"), "first");
    EXPECT_EQ(ReadFile(RecvDir + "07_john_aAB.txt"), "second");
    EXPECT_EQ(ListNames(RecvDir).size(), 3u) << "a \".rcv\" was left";
  }
}

}  // namespace
}  // namespace moxf::test
