// The start's settings check: whether each directory takes new files is
// found out without a name ever showing there, since a collector watching
// the receive directory would pick such a file up.
#include "service/SettingsCheck.h"

#include <algorithm>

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

// Whether UsersDir is shared: its file system's type decides under
// "auto", and the setting overrides it either way. Every network or
// cluster type counts as shared, every FUSE mount too (GlusterFS); a type
// not known here, and storage that could not be looked at, count as local.
TEST(SettingsCheck, SharedStorageFollowsTheFileSystemTypeUnlessTheSettingSays) {
  const struct {
    uint64_t Magic;
    const char* Type;
    bool Shared;
  } types[] = {
      {0x6969, "nfs", true},      {0xFF534D42, "cifs", true}, {0xFE534D42, "smb2", true},
      {0x517B, "smb", true},      {0x00C36400, "ceph", true}, {0x65735546, "fuse", true},
      {0x01021997, "9p", true},   {0x6B414653, "afs", true},  {0x0BD00BD0, "lustre", true},
      {0x47504653, "gpfs", true}, {0x7461636F, "ocfs2", true}, {0x01161970, "gfs2", true},
      {0xEF53, "ext4", false},    {0x58465342, "xfs", false}, {0x9123683E, "btrfs", false},
      {0x01021994, "tmpfs", false}, {0x794C7630, "overlayfs", false},
      {0x12345678, "0x12345678", false},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(t.Type);
    const TStorageKind kind = StorageKindOfType(t.Magic);
    EXPECT_EQ(kind.Type, t.Type);
    EXPECT_EQ(kind.Shared, t.Shared);
    EXPECT_EQ(DecideStorage(TSharedStorage::Auto, &kind).Shared, t.Shared);
    EXPECT_TRUE(DecideStorage(TSharedStorage::Yes, &kind).Shared);
    EXPECT_FALSE(DecideStorage(TSharedStorage::No, &kind).Shared);
  }
  EXPECT_FALSE(DecideStorage(TSharedStorage::Auto, nullptr).Shared);
  EXPECT_TRUE(DecideStorage(TSharedStorage::Yes, nullptr).Shared);

  const TStorageKind fuse = StorageKindOfType(0x65735546), ext4 = StorageKindOfType(0xEF53);
  EXPECT_EQ(DecideStorage(TSharedStorage::Auto, &fuse).Text,
            "UsersDir is on shared storage (fuse): outbox files wait until unchanged for 10 s");
  EXPECT_EQ(DecideStorage(TSharedStorage::No, &fuse).Text,
            "UsersDir is on local storage (fuse; SharedStorage=0): a lease tells whether an "
            "outbox file is being written, else 10 s without a change");
  EXPECT_EQ(DecideStorage(TSharedStorage::Yes, &ext4).Text,
            "UsersDir is on shared storage (ext4; SharedStorage=1): outbox files wait until "
            "unchanged for 10 s");

  // A directory still to be made lies where the nearest one above it does.
  ScopedTempDir app;
  TStorageKind here, below;
  ASSERT_TRUE(StorageKindOf(app.Path(), here)) << LastErrorText();
  ASSERT_TRUE(StorageKindOf(app / "not/yet/made/", below)) << LastErrorText();
  EXPECT_EQ(below.Type, here.Type);
  EXPECT_EQ(below.Shared, here.Shared);
}

// The setting's values, what a start reads from each, and what --check
// shows: the value and the decision it leads to. One it cannot read is a
// warning, and "auto" is used.
TEST(SettingsCheck, SharedStorageValues) {
  const struct {
    const char* Value;  // nullptr: no such line
    TSharedStorage Read;
    bool Warned;
  } cases[] = {
      {nullptr, TSharedStorage::Auto, false}, {"auto", TSharedStorage::Auto, false},
      {"AUTO", TSharedStorage::Auto, false},  {"1", TSharedStorage::Yes, false},
      {"yes", TSharedStorage::Yes, false},    {"0", TSharedStorage::No, false},
      {"No", TSharedStorage::No, false},      {"maybe", TSharedStorage::Auto, true},
      {"2", TSharedStorage::Auto, true},      {"", TSharedStorage::Auto, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value ? c.Value : "(none)");
    ScopedTempDir app;
    WriteFile(app / "FServer.ini", std::string("[Setup]\r\nPassword=x\r\n") +
                                       (c.Value ? std::string("SharedStorage=") + c.Value + "\r\n"
                                                : ""));
    const TSettingsReport report = CheckSettings(app.Path(), DefaultFileSystem());
    EXPECT_TRUE(report.Errors.empty());
    std::string warnings;
    for (const auto& w : report.Warnings) warnings += w + "\n";
    EXPECT_EQ(warnings.find("SharedStorage=") != std::string::npos, c.Warned) << warnings;
    const TSettings s = ReadSettings(app.Path(), DefaultFileSystem());
    EXPECT_EQ(s.SharedStorage, c.Read);
    std::string shown;
    for (const auto& [key, value] : DescribeSettings(s, 100, DefaultFileSystem()))
      if (key == "SharedStorage") shown = value;
    const std::string word = SharedStorageText(c.Read);
    EXPECT_EQ(shown.rfind(word + " - UsersDir is on ", 0), 0u) << shown;
    if (c.Read != TSharedStorage::Auto) {
      EXPECT_NE(shown.find(c.Read == TSharedStorage::Yes ? "on shared storage" : "on local storage"),
                std::string::npos)
          << shown;
    }
  }
}

// A key that is a slip of a known one would serve with that key's default
// (no RequireAccountPasswords, say): it stops the start; a key far from
// every known one is only told.
TEST(SettingsCheck, AMistypedKeyIsAnErrorNamingTheKeyItResembles) {
  const struct {
    const char* Name;
    const char* Key;
    const char* Resembles;  // null: a warning only, or nothing for a known key
  } cases[] = {
      {"exact", "RequireAccountPasswords", nullptr},
      {"letter case", "requireaccountpasswords", "RequireAccountPasswords"},
      {"one letter dropped", "RequireAcountPasswords", "RequireAccountPasswords"},
      {"two neighbours swapped", "PasswordFlie", "PasswordFile"},
      {"two letters off", "MaxConectionsPerAdress", "MaxConnectionsPerAddress"},
      {"transposed", "Prot", "Port"},
      {"transposed, letter case too", "receivefiels", "ReceiveFiles"},
      {"a letter added", "DebugLogs", "DebugLog"},
      {"far from all", "Colour", nullptr},
      {"three letters off", "DebugXYZ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TSettingRow* like = ResembledSetting(c.Key);
    EXPECT_STREQ(like ? like->Key : nullptr, c.Resembles);
    ScopedTempDir app;
    const std::string ini = app / "FServer.ini";
    WriteFile(ini, std::string("[Setup]\r\nPassword=x\r\n") + c.Key + "=1\r\n");
    const TSettingsReport report = CheckSettings(app.Path(), DefaultFileSystem());
    const std::string unknown = ini + ": [Setup] " + c.Key + ": unknown key";
    if (c.Resembles) {
      ASSERT_EQ(report.Errors.size(), 1u);
      EXPECT_EQ(report.Errors[0], unknown + "; did you mean " + c.Resembles + "?");
    } else {
      EXPECT_TRUE(report.Errors.empty()) << report.Errors.front();
      const bool warned = std::find(report.Warnings.begin(), report.Warnings.end(),
                                    unknown + ", ignored") != report.Warnings.end();
      EXPECT_EQ(warned, !FindSetting(c.Key));
    }
  }
}

// A settings file the command line names must be there: a slip in its
// name would serve with every default.
TEST(SettingsCheck, ASettingsFileNamedBySwitchMustExist) {
  ScopedTempDir app;
  const TLocations named = ResolveLocations(app.Path(), app / "missing.ini", "");
  const TSettingsReport report = CheckSettings(named, DefaultFileSystem());
  ASSERT_EQ(report.Errors.size(), 1u);
  EXPECT_EQ(report.Errors[0], app / "missing.ini: not found (named by --config)");
  // The default file may be missing: its keys have their defaults.
  const TSettingsReport defaults = CheckSettings(ResolveLocations(app.Path(), "", ""), DefaultFileSystem());
  EXPECT_TRUE(defaults.Errors.empty()) << defaults.Errors.front();
  ASSERT_FALSE(defaults.Warnings.empty());
  EXPECT_NE(defaults.Warnings[0].find("FServer.ini: not found; every setting has its default"),
            std::string::npos)
      << defaults.Warnings[0];
}

}  // namespace
}  // namespace moxf
