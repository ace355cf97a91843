// The program directory, directory settings turned into absolute directory
// texts, and the creation of every missing level of a directory.
#include "service/Paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace moxf {
namespace {

// Runs the directory helpers against real directories in a temporary place and compares both the
// texts they return and what appears on disk. A directory setting passes through NormalizeDir
// first and PrepareDir second, which completes it with the program directory and creates it;
// ForceFileDir does the creating for the path of a file. The location tests compare texts for the
// program, settings and log places. Some tests change the umask or the current directory, which
// belong to the whole process, and must put them back before they end.
bool IsDir(const std::string& APath) { return std::filesystem::is_directory(APath); }

// Blanks and control bytes go from both ends, then a "/" is added unless one is there: "x//" stays
// as it is, while " Inbox " becomes "Inbox/". A value with nothing left stays empty and gets no
// slash, as "/" would mean the root directory.
TEST(NormalizeDirTest, TrimsAndEndsWithSlash) {
  const struct {
    // A std::string and not a const char*, because one row ends in a NUL: its length of 7 is given
    // so that the last byte is not lost.
    std::string Value;
    std::string Expected;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" Inbox ", "Inbox/"},
      {"\tInbox/\r\n", "Inbox/"},
      {std::string("\x01Recv\x1f\0", 7), "Recv/"},  // control bytes, a NUL among them
      {"/srv/in", "/srv/in/"},
      {"/", "/"},
      {"My Files", "My Files/"},
      {"x//", "x//"},
      {"Recv\xA0", "Recv\xA0/"},  // 8-bit bytes are no blanks
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDir(c.Value), c.Expected) << "'" << c.Value << "'";
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override { test::MakeDirs(AppDir()); }
  // Ends with "/", so tests can append a name directly.
  std::string AppDir() const { return FDir / "app/"; }
  // The framework builds a new fixture for each test, so directories made by one test are not seen
  // by the next.
  test::ScopedTempDir FDir;
};

TEST_F(PathsTest, PrepareDirMakesSettingsAbsoluteAndCreatesThem) {
  // "@" stands for the temporary directory, which holds the program directory "app/".
  const struct {
    const char* Setting;
    const char* Stored;
    // Directories that must exist afterwards. For "../Up/" this is "@Up", although the stored text
    // keeps the "..": the system resolves it, not the text handling.
    std::vector<const char*> Created;
  } cases[] = {
      {"", "@app/", {}},
      {"   ", "@app/", {}},
      {" Inbox ", "@app/Inbox/", {"@app/Inbox"}},
      {"Inbox/Today", "@app/Inbox/Today/", {"@app/Inbox", "@app/Inbox/Today"}},
      {"../Up/", "@app/../Up/", {"@Up"}},
      {"@abs/x", "@abs/x/", {"@abs", "@abs/x"}},
  };
  // Only a leading "@" is replaced. The temporary path brings its own final "/", so "@app/" needs
  // no separator.
  auto expand = [&](const std::string& AText) {
    return AText.starts_with("@") ? FDir.Path() + AText.substr(1) : AText;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("setting '") + c.Setting + "'");
    // The order matters: "   " must first shrink to "" for PrepareDir to take it as the program
    // directory.
    std::string dir = NormalizeDir(expand(c.Setting));
    // Changes dir in place; the stored text is read from the same variable.
    PrepareDir(dir, AppDir());
    EXPECT_EQ(dir, expand(c.Stored));
    for (const char* created : c.Created) EXPECT_TRUE(IsDir(expand(created))) << created;
  }
  EXPECT_FALSE(test::PathExists(AppDir() + "*.*"));
}

TEST_F(PathsTest, PrepareDirMakesDirectoriesTheGroupReadsAndKeepsTheModeOfOneThatExists) {
  // The unit's umask; the package makes the receive directory set-group-ID
  // so that uploads keep the service's group.
  const mode_t before = ::umask(027);
  const std::string made = AppDir() + "Made/", kept = AppDir() + "Kept/";
  // The mode is set by a separate chmod, which the umask does not touch, so the directory has
  // exactly 02750 before PrepareDir sees it.
  test::MakeDirs(kept);
  ::chmod(kept.c_str(), 02750);
  // dir is a copy, so made and kept still hold their paths for the mode checks.
  for (std::string dir : {made, kept}) PrepareDir(dir, AppDir());
  // Relative on purpose: PrepareDir puts the program directory in front, and the mode check below
  // relies on that full path.
  std::string inKept = "Kept/Below/";
  PrepareDir(inKept, AppDir());
  ::umask(before);
  auto mode = [](const std::string& APath) {
    // Zeroed, so a failed stat gives mode 0 and fails the comparison instead of reading leftover
    // memory.
    struct stat st {};
    ::stat(APath.c_str(), &st);
    // Drops the file type but keeps the set-group-ID bit, which a mask of 0777 would lose.
    return st.st_mode & 07777;
  };
  // The umask 027 takes away group write and everything for others, so 0750 is the most a new
  // directory can get.
  EXPECT_EQ(mode(made), 0750u);
  EXPECT_EQ(mode(kept), 02750u);
  EXPECT_EQ(mode(inKept), 02750u);  // the system hands the bit on to new directories
}

TEST_F(PathsTest, PrepareDirKeepsAnAbsoluteValue) {
  // Nothing is put in front of a value that begins with "/", even one that
  // cannot be created.
  std::string dir = "/proc/moxf-no-such-dir/";
  PrepareDir(dir, AppDir());
  EXPECT_EQ(dir, "/proc/moxf-no-such-dir/");
  EXPECT_FALSE(test::PathExists(dir));
}

// The part after the last "/" is taken as the file name and is not created. "e/f/" therefore has
// an empty file name and two levels, and the doubled slash in "d//file" adds no level.
TEST_F(PathsTest, ForceFileDirCreatesEveryMissingLevel) {
  const struct {
    const char* File;
    std::vector<const char*> Created;
  } cases[] = {
      {"a/b/c/file.txt", {"a", "a/b", "a/b/c"}},
      {"d//file", {"d"}},
      {"e/f/", {"e", "e/f"}},
      {"a/b/g/file", {"a/b/g"}},  // above it all exists already
  };
  // The rows share one directory and depend on their order: the last one finds "a/b" made by the
  // first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    ForceFileDir(FDir / c.File);
    for (const char* created : c.Created) EXPECT_TRUE(IsDir(FDir / created)) << created;
  }
  EXPECT_FALSE(test::PathExists(FDir / "a/b/c/file.txt"));
}

TEST_F(PathsTest, ForceFileDirResolvesARelativePathAgainstTheCurrentDirectory) {
  std::string saved = std::filesystem::current_path();
  ASSERT_EQ(::chdir(FDir.Path().c_str()), 0);
  ForceFileDir("rel/sub/file");
  ForceFileDir("plain-file");  // no directory part: nothing to do
  // Only EXPECT checks follow, and nothing between the two chdir calls can leave the test early,
  // so the old directory is restored.
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_TRUE(IsDir(FDir / "rel/sub"));
  EXPECT_FALSE(test::PathExists(FDir / "plain-file"));
}

TEST_F(PathsTest, ForceFileDirStopsAtALevelItCannotCreate) {
  // A plain file stands where a directory level is needed; it must be neither replaced nor
  // emptied.
  test::WriteFile(FDir / "file", "x");
  ForceFileDir(FDir / "file/a/b/x");
  EXPECT_EQ(test::ReadFile(FDir / "file"), "x");

  test::TFaultFileSystem fs;
  // The second directory creation fails: "a" is made, "a/b" is not, and "a/b/c" and "a/b/c/d" must
  // not be tried. The count of 2 includes the failed call, and shows that levels which already
  // exist cost none.
  fs.FailAt(test::TFaultFileSystem::kMakeDir, 2);
  ForceFileDir(FDir / "a/b/c/d/x", fs);
  EXPECT_TRUE(IsDir(FDir / "a"));
  EXPECT_FALSE(test::PathExists(FDir / "a/b"));
  EXPECT_EQ(fs.Calls(test::TFaultFileSystem::kMakeDir), 2);  // nothing tried below "b"
}

TEST(GetAppDirTest, IsTheAbsoluteDirectoryOfTheProgram) {
  std::string dir = GetAppDir();
  // Stops here on an empty text, because front() and back() need at least one character.
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_EQ(dir.back(), '/');
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  // Also catches a doubled "/" at the end, which the check of the last character would let
  // through.
  EXPECT_EQ(dir + exe.filename().string(), exe.string());
}

// The program file's own directory alone chooses the defaults: the
// package's places for one in /usr/sbin, the program directory for any
// other; each switch replaces its own default.
TEST(DefaultLocationsTest, ChosenByTheProgramsDirectory) {
  const struct {
    // The near misses rule out loose matching: "/usr/sbin/moxf/" only begins with the package's
    // directory and "/opt/usr/sbin/" only ends with it. The final slash makes no difference.
    const char* ProgramDir;
    bool Package;
    std::string AppDir, SettingsFile, LogDir;
  } cases[] = {
      {"/usr/sbin/", true, "/var/lib/moxfserv/", "/etc/moxfserv/FServer.ini", "/var/log/moxfserv/"},
      {"/usr/sbin", true, "/var/lib/moxfserv/", "/etc/moxfserv/FServer.ini", "/var/log/moxfserv/"},
      {"/usr/local/sbin/", false, "/usr/local/sbin/", "/usr/local/sbin/FServer.ini",
       "/usr/local/sbin/log/"},
      {"/usr/sbin/moxf/", false, "/usr/sbin/moxf/", "/usr/sbin/moxf/FServer.ini",
       "/usr/sbin/moxf/log/"},
      {"/opt/usr/sbin/", false, "/opt/usr/sbin/", "/opt/usr/sbin/FServer.ini", "/opt/usr/sbin/log/"},
      {"/home/op/build/", false, "/home/op/build/", "/home/op/build/FServer.ini",
       "/home/op/build/log/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ProgramDir);
    const TDefaultLocations d = DefaultLocationsFor(c.ProgramDir);
    EXPECT_EQ(d.Package, c.Package);
    EXPECT_EQ(d.Where.AppDir, c.AppDir);
    EXPECT_EQ(d.Where.SettingsFile, c.SettingsFile);
    EXPECT_EQ(d.Where.LogDir, c.LogDir);
    EXPECT_FALSE(d.Where.SettingsNamed);
    EXPECT_NE(d.Text().find(c.SettingsFile), std::string::npos) << d.Text();
  }

  // Switches over the package's defaults: each replaces its own alone.
  const TDefaultLocations package = DefaultLocationsFor("/usr/sbin/");
  const struct {
    const char* Name;
    std::string Dir, Config, LogDir;
    std::string AppDir, SettingsFile, LogDirResult;
    bool Named;
  } switches[] = {
      {"none", "", "", "", "/var/lib/moxfserv/", "/etc/moxfserv/FServer.ini", "/var/log/moxfserv/",
       false},
      {"--dir", "/srv/two", "", "", "/srv/two/", "/etc/moxfserv/FServer.ini", "/var/log/moxfserv/",
       false},
      {"--config", "", "/etc/moxfserv/two.ini", "", "/var/lib/moxfserv/", "/etc/moxfserv/two.ini",
       "/var/log/moxfserv/", true},
      {"--log-dir", "", "", "/srv/logs", "/var/lib/moxfserv/", "/etc/moxfserv/FServer.ini",
       "/srv/logs/", false},
  };
  for (const auto& c : switches) {
    SCOPED_TRACE(c.Name);
    // The package defaults are passed in, so the result does not depend on where the test program
    // lies. Here "--dir" moves only the program directory; the settings file and the log directory
    // stay at the package's places.
    const TLocations l = ResolveLocations(c.Dir, c.Config, c.LogDir, DefaultFileSystem(), package);
    EXPECT_EQ(l.AppDir, c.AppDir);
    EXPECT_EQ(l.SettingsFile, c.SettingsFile);
    EXPECT_EQ(l.LogDir, c.LogDirResult);
    EXPECT_EQ(l.SettingsNamed, c.Named);
  }
}

// Without package defaults passed in, the given directory also decides the other two places: app
// alone yields "FServer.ini" and "log/" below it.
TEST_F(PathsTest, LocationsFromTheCommandLine) {
  // The current directory stands in for where an administrator typed the command.
  test::MakeDirs(FDir / "etc/");
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(FDir.Path().c_str()), 0);
  const std::string app = AppDir(), etc = FDir / "etc/";
  const struct {
    const char* Name;
    // Config may name a file or a directory. "etc" exists as a directory, so "FServer.ini" is
    // added even without a final slash; "conf/" does not exist, and its slash alone marks it as a
    // directory.
    std::string Dir, Config, LogDir;
    std::string AppDir, SettingsFile, LogDirResult;
  } cases[] = {
      {"defaults", app, "", "", app, app + "FServer.ini", app + "log/"},
      {"a settings file", app, etc + "site.ini", "", app, etc + "site.ini", app + "log/"},
      {"a directory that holds the settings", app, FDir / "etc", "", app, etc + "FServer.ini",
       app + "log/"},
      {"a directory not made yet", app, FDir / "conf/", "", app, FDir / "conf/FServer.ini",
       app + "log/"},
      {"relative values", "app", "etc/site.ini", "logs", app, etc + "site.ini", FDir / "logs/"},
      {"a log directory", app, "", "/var/log/moxf", app, app + "FServer.ini", "/var/log/moxf/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TLocations l = ResolveLocations(c.Dir, c.Config, c.LogDir);
    EXPECT_EQ(l.AppDir, c.AppDir);
    EXPECT_EQ(l.SettingsFile, c.SettingsFile);
    EXPECT_EQ(l.LogDir, c.LogDirResult);
  }
  // Still run from the temporary directory, so an empty value is shown to mean the program's own
  // directory and not the current one.
  EXPECT_EQ(ResolveLocations("", "", "").AppDir, GetAppDir());
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace moxf
