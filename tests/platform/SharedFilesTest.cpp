// File steps that must hold when several processes (or machines) share the
// directories: the no-replace rename on file systems without it, record locks
// that keep two openers of one file apart also inside one process, and the
// locked creation and leftover removal built on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemWrapper.h"

namespace moxf {
namespace {

using test::PathExists;
using test::ReadFile;
using test::WriteFile;

// The real file system with hooks in front of the calls the steps are made of.
class THookedFs : public TFileSystemWrapper {
 public:
  int ExclusiveErrno = 0;  // the no-replace rename fails so, when set
  int ExclusiveCalls = 0;
  int LinkCalls = 0;
  bool LinkTwice = false;    // the link is sent twice, as after a lost reply
  std::string FailDelete;    // deleting this path fails with EIO
  std::function<void(int)> BeforeLock;  // runs before each record lock

  TFsStatus RenameExclusive(const std::string& AFrom, const std::string& ATo) override {
    ++ExclusiveCalls;
    if (ExclusiveErrno) return TFsStatus::Fail(ExclusiveErrno);
    return TFileSystemWrapper::RenameExclusive(AFrom, ATo);
  }
  TFsStatus HardLink(const std::string& AFrom, const std::string& ATo) override {
    ++LinkCalls;
    if (LinkTwice) (void)TFileSystemWrapper::HardLink(AFrom, ATo);
    return TFileSystemWrapper::HardLink(AFrom, ATo);
  }
  TFsStatus DeleteFile(const std::string& APath) override {
    if (APath == FailDelete) return TFsStatus::Fail(EIO);
    return TFileSystemWrapper::DeleteFile(APath);
  }
  TFsStatus LockRecord(int AFd, bool AExclusive) override {
    if (BeforeLock) BeforeLock(AFd);
    return TFileSystemWrapper::LockRecord(AFd, AExclusive);
  }
};

class SharedFilesTest : public ::testing::Test {
 protected:
  std::string P(const std::string& AName) const { return Dir / AName; }
  test::ScopedTempDir Dir;
  THookedFs Fs;
};

TEST_F(SharedFilesTest, RenameFallsBackToLinkWhereTheFileSystemLacksIt) {
  for (int err : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    THookedFs fs;
    fs.ExclusiveErrno = err;
    WriteFile(P("a.rcv"), "first");
    ASSERT_TRUE(fs.RenameNoReplace(P("a.rcv"), P("a")));
    EXPECT_EQ(ReadFile(P("a")), "first");
    EXPECT_FALSE(PathExists(P("a.rcv")));
    // Remembered: the next rename links at once, and still never replaces.
    WriteFile(P("b.rcv"), "second");
    EXPECT_EQ(fs.RenameNoReplace(P("b.rcv"), P("a")).Error, EEXIST);
    EXPECT_EQ(ReadFile(P("a")), "first");
    EXPECT_EQ(ReadFile(P("b.rcv")), "second");
    ASSERT_TRUE(fs.RenameNoReplace(P("b.rcv"), P("b")));
    EXPECT_EQ(ReadFile(P("b")), "second");
    EXPECT_EQ(fs.ExclusiveCalls, 1);
    EXPECT_EQ(fs.LinkCalls, 3);
    for (const char* n : {"a", "b"}) (void)Fs.DeleteFile(P(n));
  }
}

TEST_F(SharedFilesTest, OtherRenameFailuresAreReportedAndNotRemembered) {
  Fs.ExclusiveErrno = EACCES;
  WriteFile(P("a.rcv"), "x");
  EXPECT_EQ(Fs.RenameNoReplace(P("a.rcv"), P("a")).Error, EACCES);
  EXPECT_EQ(Fs.LinkCalls, 0);
  EXPECT_FALSE(PathExists(P("a")));
  Fs.ExclusiveErrno = 0;
  EXPECT_TRUE(Fs.RenameNoReplace(P("a.rcv"), P("a")));
  EXPECT_EQ(Fs.ExclusiveCalls, 2);
  EXPECT_EQ(Fs.LinkCalls, 0);
}

TEST_F(SharedFilesTest, LinkedRenameLeavesOneNameWhenTheOldCannotGo) {
  Fs.ExclusiveErrno = EINVAL;
  Fs.FailDelete = P("a.rcv");
  WriteFile(P("a.rcv"), "data");
  EXPECT_EQ(Fs.RenameNoReplace(P("a.rcv"), P("a")).Error, EIO);
  EXPECT_EQ(ReadFile(P("a.rcv")), "data");
  EXPECT_FALSE(PathExists(P("a")));
}

TEST_F(SharedFilesTest, LinkSentAgainAfterALostReplyCountsAsMade) {
  Fs.ExclusiveErrno = ENOSYS;
  Fs.LinkTwice = true;
  WriteFile(P("a.rcv"), "data");
  WriteFile(P("other"), "taken");
  EXPECT_TRUE(Fs.RenameNoReplace(P("a.rcv"), P("a")));
  EXPECT_EQ(ReadFile(P("a")), "data");
  EXPECT_FALSE(PathExists(P("a.rcv")));
  // A name held by another file is still taken.
  WriteFile(P("b.rcv"), "b");
  EXPECT_EQ(Fs.RenameNoReplace(P("b.rcv"), P("other")).Error, EEXIST);
  EXPECT_EQ(ReadFile(P("other")), "taken");
}

TEST_F(SharedFilesTest, RecordLocksKeepSeparateOpenersApartInOneProcess) {
  WriteFile(P("l"), "");
  struct TCase {
    const char* Name;
    bool FirstExclusive, SecondExclusive, Conflict;
  } cases[] = {
      {"exclusive, exclusive", true, true, true},
      {"exclusive, shared", true, false, true},
      {"shared, exclusive", false, true, true},
      {"shared, shared", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFileHandle first(Fs, ::open(P("l").c_str(), O_RDWR | O_CLOEXEC));
    TFileHandle second(Fs, ::open(P("l").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(Fs.LockRecord(first.Fd(), c.FirstExclusive));
    const TFsStatus locked = Fs.LockRecord(second.Fd(), c.SecondExclusive);
    EXPECT_EQ(static_cast<bool>(locked), !c.Conflict);
    if (c.Conflict) {
      EXPECT_TRUE(locked.Error == EAGAIN || locked.Error == EACCES) << locked.Error;
    }
    // A duplicate shares the lock of its open file; closing the original
    // alone keeps it, closing both gives it back.
    TFileHandle dup(Fs, Fs.Duplicate(first.Fd()));
    (void)first.Close();
    if (c.Conflict) {
      EXPECT_FALSE(Fs.LockRecord(second.Fd(), c.SecondExclusive));
    }
    (void)dup.Close();
    EXPECT_TRUE(Fs.LockRecord(second.Fd(), c.SecondExclusive));
  }
}

TEST_F(SharedFilesTest, OpenLockedCreatesTheFileAndExcludesASecondHolder) {
  TFileHandle first(Fs, OpenLocked(Fs, P("john.lock")));
  ASSERT_TRUE(first.IsOpen()) << LastErrorText();
  EXPECT_TRUE(PathExists(P("john.lock")));
  const TFd held = OpenLocked(Fs, P("john.lock"));
  EXPECT_EQ(held.Fd, -1);
  EXPECT_EQ(held.Error, EAGAIN);
  TFileHandle other(Fs, OpenLocked(Fs, P("mary.lock")));
  EXPECT_TRUE(other.IsOpen());
  (void)first.Close();
  TFileHandle again(Fs, OpenLocked(Fs, P("john.lock")));
  EXPECT_TRUE(again.IsOpen());
  const TFd missing = OpenLocked(Fs, P("missing/john.lock"));
  EXPECT_EQ(missing.Fd, -1);
  EXPECT_EQ(missing.Error, ENOENT);
}

TEST_F(SharedFilesTest, AFileBeingWrittenIsNeverDeletedAsLeftOver) {
  TFileHandle writing(Fs, CreateLocked(Fs, P("a.rcv")));
  ASSERT_TRUE(writing.IsOpen()) << LastErrorText();
  ASSERT_TRUE(Fs.WriteAll(writing.Fd(), "part", 4));
  const TFd taken = CreateLocked(Fs, P("a.rcv"));
  EXPECT_EQ(taken.Fd, -1);
  EXPECT_EQ(taken.Error, EEXIST);
  EXPECT_EQ(DeleteUnlessLocked(Fs, P("a.rcv")).Error, EBUSY);
  EXPECT_EQ(ReadFile(P("a.rcv")), "part");
  // Once its writer has gone it is a leftover.
  (void)writing.Close();
  EXPECT_TRUE(DeleteUnlessLocked(Fs, P("a.rcv")));
  EXPECT_FALSE(PathExists(P("a.rcv")));
  EXPECT_EQ(DeleteUnlessLocked(Fs, P("a.rcv")).Error, ENOENT);
}

TEST_F(SharedFilesTest, ANewFileTakenForALeftoverBeforeItsLockIsGivenUp) {
  // Between the create and the lock, another instance deletes the new file
  // as left over and makes the name anew: the creator must not write into
  // a file without a name.
  bool once = true;
  Fs.BeforeLock = [&](int) {
    if (!once) return;
    once = false;
    ASSERT_EQ(::unlink(P("a.rcv").c_str()), 0);
    WriteFile(P("a.rcv"), "theirs");
  };
  const TFd lost = CreateLocked(Fs, P("a.rcv"));
  EXPECT_EQ(lost.Fd, -1);
  EXPECT_EQ(lost.Error, EAGAIN);
  EXPECT_EQ(ReadFile(P("a.rcv")), "theirs");
  // And a leftover that becomes someone's new file while being looked at stays.
  Fs.BeforeLock = [&](int) {
    Fs.BeforeLock = nullptr;
    ASSERT_EQ(::unlink(P("a.rcv").c_str()), 0);
    WriteFile(P("a.rcv"), "fresh");
  };
  EXPECT_EQ(DeleteUnlessLocked(Fs, P("a.rcv")).Error, EBUSY);
  EXPECT_EQ(ReadFile(P("a.rcv")), "fresh");
}

}  // namespace
}  // namespace moxf
