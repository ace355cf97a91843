// The start's settings check: whether each directory takes new files is
// found out without a name ever showing there, since a collector watching
// the receive directory would pick such a file up.
#include "service/SettingsCheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "TestUtil.h"
#include "platform/PasswordHash.h"
#include "service/fMain.h"

namespace moxf {
namespace {

using test::MakeDirs;
using test::ScopedTempDir;
using test::WriteFile;

TEST(SettingsCheck, TheWriteCheckShowsNoNameInTheDirectoriesItChecks) {
  ScopedTempDir app;
  const int unnamed = ::open(app.Path().c_str(), O_TMPFILE | O_RDWR, 0600);
  if (unnamed < 0) GTEST_SKIP() << "no unnamed files on this file system: a named probe is right";
  ::close(unnamed);
  // Directories that exist are checked in themselves, missing ones (Locks,
  // log) in the program directory that would hold them.
  for (const char* d : {"Recv", "MoxUsers", "metrics"}) MakeDirs(app / d);
  WriteFile(app / "FServer.ini", "[Setup]\r\nPassword=x\r\nMetricsFile=metrics/m.prom\r\n");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const std::string d : {"", "Recv", "MoxUsers", "metrics"})
    ASSERT_GE(::inotify_add_watch(watch, (app / d).c_str(), IN_CREATE | IN_MOVED_TO), 0) << d;

  const TSettingsReport report = CheckSettings(app.Path(), DefaultFileSystem());
  EXPECT_TRUE(report.Errors.empty()) << report.Errors.front();

  std::string seen;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      seen += std::string(e->len ? e->name : "?") + " ";
      p += sizeof(inotify_event) + e->len;
    }
  ::close(watch);
  EXPECT_EQ(seen, "");
}

TEST(SettingsCheck, PasswordFileAndRequireAccountPasswords) {
  std::string hash, error;
  ASSERT_TRUE(HashPassword("pw", hash, error)) << error;
  const struct {
    const char* Name;
    std::string Setup;     // after [Setup]
    std::string File;      // "passwords" in the program directory; empty: none
    std::string Error;     // the one error, after the settings file's path; empty: none
    std::string Warning;   // a warning that must be there, likewise
    std::string NoWarning; // a warning that must not be there
  } cases[] = {
      {"no file: an empty Password warns", "Password=\r\n", "", "", "Password is empty", ""},
      {"a file: an empty Password is fine", "Password=\r\nPasswordFile=passwords\r\n",
       "john:" + hash + "\n", "", "", "Password is empty"},
      {"required without a file", "Password=x\r\nRequireAccountPasswords=1\r\n", "", "",
       "RequireAccountPasswords: no PasswordFile", ""},
      {"required with a file", "Password=x\r\nRequireAccountPasswords=1\r\nPasswordFile=passwords\r\n",
       "john:" + hash + "\n", "", "", "RequireAccountPasswords"},
      {"required is no number", "Password=x\r\nRequireAccountPasswords=yes\r\n", "", "",
       "RequireAccountPasswords=yes: not a number", ""},
      {"a missing file", "Password=x\r\nPasswordFile=passwords\r\n", "",
       ": [Setup] PasswordFile=passwords: {app}passwords: cannot read - ", "", ""},
      {"a line that does not read", "Password=x\r\nPasswordFile=passwords\r\n", "john\n",
       ": [Setup] PasswordFile=passwords: {app}passwords:1: no ':' between account and hash", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedTempDir app;
    WriteFile(app / "FServer.ini", "[Setup]\r\n" + c.Setup);
    if (!c.File.empty()) WriteFile(app / "passwords", c.File);
    const TSettingsReport report = CheckSettings(app.Path(), DefaultFileSystem());
    const std::string ini = app / "FServer.ini";
    if (c.Error.empty()) {
      EXPECT_TRUE(report.Errors.empty()) << report.Errors.front();
    } else {
      std::string expected = c.Error;
      expected.replace(expected.find("{app}"), 5, app.Path());
      ASSERT_EQ(report.Errors.size(), 1u);
      EXPECT_EQ(report.Errors[0].rfind(ini + expected, 0), 0u) << report.Errors[0];
    }
    std::string warnings;
    for (const auto& w : report.Warnings) warnings += w + "\n";
    if (!c.Warning.empty()) {
      EXPECT_NE(warnings.find(c.Warning), std::string::npos) << warnings;
    }
    if (!c.NoWarning.empty()) {
      EXPECT_EQ(warnings.find(c.NoWarning), std::string::npos) << warnings;
    }
  }
}

TEST(SettingsCheck, ARelativePasswordFileLiesBesideTheSettings) {
  ScopedTempDir app;
  WriteFile(app / "FServer.ini",
            "[Setup]\r\nPasswordFile=etc/passwords\r\nRequireAccountPasswords=1\r\n");
  TSettings s = ReadSettings(app.Path(), DefaultFileSystem());
  EXPECT_EQ(s.PasswordFile, app / "etc/passwords");
  EXPECT_TRUE(s.RequireAccountPasswords);
  WriteFile(app / "FServer.ini", "[Setup]\r\nPasswordFile=/srv/pw\r\n");
  s = ReadSettings(app.Path(), DefaultFileSystem());
  EXPECT_EQ(s.PasswordFile, "/srv/pw");
  EXPECT_FALSE(s.RequireAccountPasswords);
  WriteFile(app / "FServer.ini", "[Setup]\r\nPassword=x\r\n");
  EXPECT_EQ(ReadSettings(app.Path(), DefaultFileSystem()).PasswordFile, "");
}

}  // namespace
}  // namespace moxf
