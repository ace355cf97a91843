// A failing call of the file system returns its own error number with its
// result: the callers never look at errno for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "platform/FileSystem.h"

namespace moxf {
namespace {

using test::WriteFile;

TEST(FileSystemErrors, AFailingCallReturnsItsError) {
  test::ScopedTempDir dir;
  TFileSystem& fs = DefaultFileSystem();
  // The two files differ in content, so the checks at the end can tell a file that was replaced
  // from one left alone.
  WriteFile(dir / "taken", "t");
  WriteFile(dir / "from", "f");
  // Ten bytes against the limit of 4 in the ReadWholeFd row, which must give EFBIG rather than the
  // first four bytes.
  WriteFile(dir / "big", "0123456789");
  TFileHandle big(fs, fs.OpenRead(dir / "big"));
  ASSERT_TRUE(big.IsOpen());
  std::string content;
  std::vector<TDirEntry> entries;
  TDirEntry entry;
  // Reduces a descriptor result to its error number, so that these rows fit the same table as the
  // status calls. It also checks that no descriptor came with the error, and closes one that did,
  // so a failing row leaks nothing into the next.
  const auto descriptor = [](TFd AFd) {
    EXPECT_EQ(AFd.Fd, -1);
    if (AFd.Fd >= 0) ::close(AFd.Fd);
    return AFd.Error;
  };
  const struct {
    const char* Name;
    // The calls run in the loop below, not while the table is built. The lambdas capture by
    // reference, so the directory, the open handle and the output variables must outlive the
    // table.
    std::function<int()> Call;
    int Error;
  } cases[] = {
      {"CreateNew on a taken name", [&] { return descriptor(fs.CreateNew(dir / "taken")); }, EEXIST},
      {"OpenRead of a missing file", [&] { return descriptor(fs.OpenRead(dir / "missing")); }, ENOENT},
      {"OpenRead of a directory", [&] { return descriptor(fs.OpenRead(dir.Path())); }, EISDIR},
      {"OpenAppend of a missing file", [&] { return descriptor(fs.OpenAppend(dir / "missing")); },
       ENOENT},
      {"OpenRegular of a missing file",
       [&] { return descriptor(fs.OpenRegular(dir / "missing", entry)); }, ENOENT},
      {"CreateLocked on a taken name", [&] { return descriptor(CreateLocked(fs, dir / "taken")); },
       EEXIST},
      {"DeleteFile of a missing file", [&] { return fs.DeleteFile(dir / "missing").Error; }, ENOENT},
      {"RenameNoReplace onto a taken name",
       [&] { return fs.RenameNoReplace(dir / "from", dir / "taken").Error; }, EEXIST},
      {"MakeDir of an existing name", [&] { return fs.MakeDir(dir / "taken").Error; }, EEXIST},
      {"Stat of a missing file", [&] { return fs.Stat(dir / "missing", entry).Error; }, ENOENT},
      {"ListDir of a missing directory", [&] { return fs.ListDir(dir / "missing/", entries).Error; },
       ENOENT},
      {"ReadWholeFile of a missing file",
       [&] { return fs.ReadWholeFile(dir / "missing", content).Error; }, ENOENT},
      {"ReadWholeFd beyond its limit", [&] { return fs.ReadWholeFd(big.Fd(), 4, content).Error; },
       EFBIG},
      {"ReplaceFileDurably in a missing directory",
       [&] { return ReplaceFileDurably(fs, dir / "missing/file", "x").Error; }, ENOENT},
      {"DeleteUnlessLocked of a missing file",
       [&] { return DeleteUnlessLocked(fs, dir / "missing").Error; }, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int error = c.Call();
    EXPECT_EQ(error, c.Error) << std::strerror(error);
  }
  // Refused creations and the refused rename must not have touched either name: a rename that went
  // through would leave "f" in "taken" and no "from".
  EXPECT_EQ(test::ReadFile(dir / "taken"), "t");
  EXPECT_EQ(test::ReadFile(dir / "from"), "f");
}

// A failure is never read as a success, even where no error number was had.
TEST(FileSystemErrors, AFailureWithoutANumberStillFails) {
  // Zero would read as no error, so Fail(0) has to put some other number in its place.
  EXPECT_FALSE(TFsStatus::Fail(0));
  EXPECT_NE(TFsStatus::Fail(0).Error, 0);
  EXPECT_EQ(TFd::Fail(0).Fd, -1);
  EXPECT_NE(TFd::Fail(0).Error, 0);
  // A failed count is negative, which keeps it apart from a valid count of zero.
  EXPECT_LT(TFsCount::Fail(0), 0);
  // The counterpart: a status made without an error is a success.
  EXPECT_TRUE(TFsStatus{});
}

}  // namespace
}  // namespace moxf
