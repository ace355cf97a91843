// The start's settings check: whether each directory takes new files is
// found out without a name ever showing there, since a collector watching
// the receive directory would pick such a file up.
#include "service/SettingsCheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "TestUtil.h"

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

}  // namespace
}  // namespace moxf
