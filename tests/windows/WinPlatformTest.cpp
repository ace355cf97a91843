// The Windows platform layer on a real file system: descriptors over the
// system's handles, the no-replace rename, sharing (renaming and deleting
// open files), what a file being sent and a ".rcv" being written let others
// do, the lock of a directory, UTF-8 names, writers seen through sharing,
// and the Windows form of the path operations and the clock.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/PathRules.h"
#include "service/Paths.h"

namespace moxf::test {
namespace {

class WinPlatformTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& AName, const std::string& AContent) {
    WriteFile(FDir / AName, AContent);
    return FDir / AName;
  }
  TFileSystem& FFs = DefaultFileSystem();
  ScopedTempDir FDir;
};

TEST_F(WinPlatformTest, CreateWriteReadAndTheNoReplaceRename) {
  const std::string a = FDir / "a.rcv", b = Put("b.txt", "taken");
  int fd = FFs.CreateNew(a);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FFs.CreateNew(a).Error, EEXIST);
  ASSERT_TRUE(FFs.WriteAll(fd, "0123456789", 10));
  EXPECT_TRUE(FFs.SyncFile(fd));
  // Read at offsets into slices, without moving anything else.
  char x[3], y[4];
  TSlice slices[] = {{x, sizeof x}, {y, sizeof y}};
  EXPECT_EQ(FFs.ReadAt(fd, 2, slices, 2), 7);
  EXPECT_EQ(std::string(x, 3) + std::string(y, 4), "2345678");
  EXPECT_EQ(FFs.ReadAt(fd, 8, slices, 2), 2);  // short at the end only

  // The open file can be renamed; a taken name is never replaced.
  EXPECT_EQ(FFs.RenameNoReplace(a, b).Error, EEXIST);
  EXPECT_EQ(ReadFile(b), "taken");
  EXPECT_TRUE(FFs.RenameNoReplace(a, FDir / "c.txt"));
  EXPECT_TRUE(FFs.Close(fd));
  EXPECT_EQ(ReadFile(FDir / "c.txt"), "0123456789");
  EXPECT_FALSE(PathExists(a));

  EXPECT_TRUE(FFs.RenameReplace(FDir / "c.txt", b));
  EXPECT_EQ(ReadFile(b), "0123456789");
}

TEST_F(WinPlatformTest, OpenFilesCanBeDeletedAndAppendGoesToTheEnd) {
  const std::string p = Put("log.txt", "one\n");
  int reader = FFs.OpenRead(p);
  ASSERT_GE(reader, 0);
  int app = FFs.OpenAppend(p);
  ASSERT_GE(app, 0);
  EXPECT_TRUE(FFs.WriteAll(app, "two\n", 4));
  EXPECT_TRUE(FFs.Close(app));
  std::string all;
  EXPECT_TRUE(FFs.ReadWholeFd(reader, 100, all));
  EXPECT_EQ(all, "one\ntwo\n");
  EXPECT_EQ(FFs.ReadWholeFd(reader, 3, all).Error, EFBIG);
  EXPECT_TRUE(FFs.DeleteFile(p));  // while the reader is still open
  EXPECT_TRUE(FFs.Close(reader));
  EXPECT_FALSE(FFs.Exists(p));
  EXPECT_EQ(FFs.OpenRead(p).Error, ENOENT);
}

TEST_F(WinPlatformTest, KindsSizesAndIdentity) {
  const std::string f = Put("f.bin", std::string(1000, 'x'));
  MakeDirs(FDir / "sub");
  TDirEntry e;
  ASSERT_TRUE(FFs.Stat(f, e));
  EXPECT_TRUE(e.IsRegular);
  EXPECT_FALSE(e.IsDir);
  EXPECT_EQ(e.Size, 1000);
  TDirEntry again;
  int fd = FFs.OpenRegular(f, again);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(again.Id(), e.Id());  // the same file, unchanged
  EXPECT_TRUE(FFs.Close(fd));
  EXPECT_EQ(FFs.OpenRegular(FDir / "sub", again), TFileSystem::kNotRegular);
  EXPECT_TRUE(again.IsDir);
  EXPECT_EQ(FFs.OpenRead(FDir / "sub").Error, EISDIR);
  EXPECT_TRUE(FFs.DirExists(FDir / "sub"));
  EXPECT_FALSE(FFs.FileExists(FDir / "sub"));
  EXPECT_TRUE(FFs.FileExists(f));
}

TEST_F(WinPlatformTest, ListingKeepsUtf8NamesAndTellsMissingFromEmpty) {
  const std::string name = "\xC3\x9C" "ber \xE2\x82\xAC.txt";  // "Über €.txt"
  // Made through the layer: the standard library takes narrow names in the
  // system's code page, not as UTF-8.
  int fd = FFs.CreateNew(FDir / name);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(FFs.WriteAll(fd, "x", 1));
  EXPECT_TRUE(FFs.Close(fd));
  std::string content;
  EXPECT_TRUE(FFs.ReadWholeFile(FDir / name, content));
  EXPECT_EQ(content, "x");
  MakeDirs(FDir / "empty");
  std::vector<TDirEntry> entries;
  ASSERT_TRUE(FFs.ListDir(FDir.Path(), entries));
  bool found = false;
  for (const auto& e : entries) found = found || (e.Name == name && e.IsRegular);
  EXPECT_TRUE(found);
  EXPECT_TRUE(FFs.FileExists(FDir / name));
  EXPECT_TRUE(FFs.ListDir(FDir / "empty", entries));
  for (const auto& e : entries) EXPECT_TRUE(e.Name == "." || e.Name == "..") << e.Name;
  EXPECT_EQ(FFs.ListDir(FDir / "missing", entries).Error, ENOENT);
}

TEST_F(WinPlatformTest, WritersAreSeenThroughSharing) {
  const std::string p = Put("w.txt", "data");
  int fd = FFs.OpenRead(p);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FFs.Writers(fd), TWriters::None);
  int writer = FFs.OpenAppend(p);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(FFs.Writers(fd), TWriters::Present);
  (void)FFs.Close(writer);
  EXPECT_EQ(FFs.Writers(fd), TWriters::None);
  (void)FFs.Close(fd);
}

TEST_F(WinPlatformTest, AFileBeingSentTakesNoWriterAndARcvBeingWrittenNoOtherOpener) {
  // Another program's open, as generous in its own sharing as can be.
  auto opens = [](const std::string& APath, DWORD AAccess) {
    HANDLE h = ::CreateFileA(APath.c_str(), AAccess,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
  };
  TDirEntry e;
  // A file opened to be sent may be read by others, never written, and is
  // deleted once delivered even while it is still open.
  const std::string out = Put("out.txt", "data");
  int fd = FFs.OpenRegular(out, e);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(opens(out, GENERIC_READ));
  EXPECT_FALSE(opens(out, GENERIC_WRITE));
  EXPECT_FALSE(opens(out, FILE_APPEND_DATA));
  EXPECT_EQ(FFs.OpenAppend(out), -1);
  EXPECT_EQ(FFs.Writers(fd), TWriters::None);
  EXPECT_TRUE(FFs.DeleteFile(out));
  EXPECT_TRUE(FFs.Close(fd));
  EXPECT_FALSE(FFs.Exists(out));

  // A file that a writer holds already is still opened, and the writer seen.
  const std::string held = Put("held.txt", "data");
  const int writer = FFs.OpenAppend(held);
  ASSERT_GE(writer, 0);
  fd = FFs.OpenRegular(held, e);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FFs.Writers(fd), TWriters::Present);
  (void)FFs.Close(writer);
  (void)FFs.Close(fd);

  // An upload's ".rcv", made as the upload store makes it, cannot be opened
  // by anyone else while it is written, nor taken as left over; the server
  // still gives it its stored name while it is open.
  const std::string rcv = FDir / "01_john_a.txt.rcv";
  const int up = CreateLocked(FFs, rcv);
  ASSERT_GE(up, 0);
  EXPECT_TRUE(FFs.WriteAll(up, "abc", 3));
  EXPECT_FALSE(opens(rcv, GENERIC_READ));
  EXPECT_FALSE(opens(rcv, GENERIC_WRITE));
  EXPECT_EQ(FFs.OpenRegular(rcv, e).Error, EBUSY);
  EXPECT_EQ(DeleteUnlessLocked(FFs, rcv).Error, EBUSY);
  EXPECT_TRUE(FFs.SyncFile(up));
  EXPECT_TRUE(FFs.RenameNoReplace(rcv, FDir / "01_john_a.txt"));
  EXPECT_TRUE(FFs.Close(up));
  EXPECT_EQ(ReadFile(FDir / "01_john_a.txt"), "abc");
}

TEST_F(WinPlatformTest, TheLockOfADirectoryHoldsUntilClosed) {
  int lock = FFs.LockExclusive(FDir.Path());
  ASSERT_GE(lock, 0);
  // Another opener of the lock file cannot take it meanwhile.
  auto tryLock = [&] {
    HANDLE h = ::CreateFileA((FDir / "FServer.lck").c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED ov{};
    bool got = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                            MAXDWORD, &ov);
    ::CloseHandle(h);
    return got;
  };
  EXPECT_FALSE(tryLock());
  EXPECT_TRUE(FFs.Close(lock));
  EXPECT_TRUE(tryLock());
}

TEST_F(WinPlatformTest, PathOperationsUseBackslashesDrivesAndNetworkPaths) {
  struct {
    const char* Value;
    const char* Normalized;
    bool Absolute;
  } cases[] = {
      {"  Inbox ", "Inbox\\", false},
      {"Inbox\\Today", "Inbox\\Today\\", false},
      {"..\\Inbox\\", "..\\Inbox\\", false},
      {"\\Users", "\\Users\\", true},
      {"\\\\srv\\share\\users", "\\\\srv\\share\\users\\", true},
      {"D:\\Inbox", "D:\\Inbox\\", true},
      {"D:Inbox", "D:Inbox\\", true},
      {"D:/Inbox/", "D:/Inbox/", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(NormalizeDir(c.Value), c.Normalized);
    EXPECT_EQ(IsAbsolutePath(NormalizeDir(c.Value)), c.Absolute);
  }
  // What no directory can be made for: the drive, the server and its share.
  const struct {
    const char* Dir;
    size_t Fixed;
  } prefixes[] = {
      {"D:\\Inbox\\Today", 2}, {"D:Inbox", 2}, {"\\\\srv\\share\\in", 11},
      {"\\\\srv", 5}, {"\\Users", 0}, {"Inbox\\Today", 0},
  };
  for (const auto& p : prefixes) EXPECT_EQ(FixedPathPrefix(p.Dir), p.Fixed) << p.Dir;
  const std::string app = GetAppDir();
  ASSERT_FALSE(app.empty());
  EXPECT_EQ(app.back(), '\\');
  EXPECT_EQ(app.find('/'), std::string::npos);

  // Relative settings go below the program directory, and every level is made.
  std::string dir = NormalizeDir("Inbox\\Today");
  PrepareDir(dir, FDir.Path());
  EXPECT_EQ(dir, FDir.Path() + "Inbox\\Today\\");
  EXPECT_TRUE(FFs.DirExists(dir));
  // An absolute one with a drive letter stays as it is.
  std::string absolute = NormalizeDir(FDir.Path() + "Abs");
  std::string kept = absolute;
  PrepareDir(kept, "C:\\Elsewhere\\");
  EXPECT_EQ(kept, absolute);
  EXPECT_TRUE(FFs.DirExists(absolute));
  // A share that is not there makes nothing and fails nothing.
  std::string share = NormalizeDir("\\\\nosuchserver.invalid\\share\\in");
  PrepareDir(share, FDir.Path());
  EXPECT_EQ(share, "\\\\nosuchserver.invalid\\share\\in\\");
}

TEST(WinClock, LocalTimeAgreesWithTheWallClockAndItsOffset) {
  int64_t sec = 0;
  int32_t ms = 0, offset = 0;
  WallClock(sec, ms, offset);
  const TDateTime local = NowLocal();
  const double expected = 25569.0 + (static_cast<double>(sec) + offset + ms / 1000.0) / 86400.0;
  EXPECT_LT(std::fabs(local - expected) * 86400.0, 5.0);
  EXPECT_EQ(offset % 60, 0);
  EXPECT_LE(std::abs(offset), 14 * 3600);
}

}  // namespace
}  // namespace moxf::test
