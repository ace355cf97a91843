// The real program with its users directory on a distributed file system
// that several machines mount (MOXF_SHARED_MOUNTS: one mount per machine,
// colon-separated): a back office on another machine writes an outbox file
// and keeps it open. A lease there sees only the writers of its own mount,
// so the server must wait until the file has not changed for the settle
// time; then the file goes whole, once, and is deleted after its
// confirmation. Skipped where no such mounts are given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "TestUtil.h"

namespace moxf::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The mounts of the shared volume, one per machine; empty when none are given.
std::vector<std::string> SharedMounts() {
  std::vector<std::string> mounts;
  const char* env = std::getenv("MOXF_SHARED_MOUNTS");
  std::string rest = env ? env : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string one = rest.substr(0, colon);
    if (!one.empty()) mounts.push_back(one.back() == '/' ? one : one + "/");
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  return mounts;
}

// A directory of this test's own on the volume, seen through every mount;
// removed (through the first) at the end.
class TVolumeDir {
 public:
  explicit TVolumeDir(const std::vector<std::string>& AMounts)
      : FMounts(AMounts),
        FName("moxf-sharedmount-" + std::to_string(::getpid()) + "-" +
              std::to_string(Clock::now().time_since_epoch().count()) + "/") {
    MakeDirs(On(0));
  }
  ~TVolumeDir() {
    std::error_code ignored;
    std::filesystem::remove_all(On(0), ignored);
  }
  // The directory as machine AMachine sees it (ends with '/').
  std::string On(size_t AMachine) const { return FMounts[AMachine] + FName; }

 private:
  std::vector<std::string> FMounts;
  std::string FName;
};

// Asks for the outbox on AConn; the files that came, each confirmed.
std::vector<TDelivered> AskOutbox(TRawClient& AConn) {
  std::vector<TDelivered> files;
  std::string why;
  EXPECT_TRUE(AConn.ReceiveOutbox(512, files, why)) << why;
  return files;
}

TEST(SharedMountE2E, WriterOnAnotherMachineIsWaitedFor) {
  const std::vector<std::string> mounts = SharedMounts();
  if (mounts.size() < 2)
    GTEST_SKIP() << "MOXF_SHARED_MOUNTS names no two mounts of a shared volume "
                    "(scripts/gluster.sh test sets it)";
  TVolumeDir volume(mounts);
  // The server on machine 0, its program directory local; the back office
  // on machine 1.
  const std::string users = volume.On(0) + "Users/";
  MakeDirs(users + "john/");
  TServerProcess server("[Setup]\r\nPassword=secret\r\nDebugLog=1\r\nUsersDir=" + users +
                        "\r\nLockDir=" + volume.On(0) + "Locks/\r\n");
  ASSERT_TRUE(server.Start()) << server.StdErr();

  TRawClient conn;
  ASSERT_TRUE(conn.Connect(server.Port()));
  ASSERT_TRUE(conn.LoginJohn(LetterFor(512)));

  const std::string there = volume.On(1) + "Users/john/report.bin";
  const std::string here = users + "john/report.bin";
  const int fd = ::open(there.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << there;
  std::string written;
  const auto write = [&](unsigned ASeed) {
    const std::string part = RandomBytes(1000, ASeed);
    ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    written += part;
  };
  // While it writes (1 000 bytes, then more every 1.5 s), nothing goes and
  // the file stays.
  write(1);
  for (unsigned step = 2; step <= 5; ++step) {
    for (int ask = 0; ask < 3; ++ask) {
      std::this_thread::sleep_for(milliseconds(500));
      EXPECT_TRUE(AskOutbox(conn).empty()) << "delivered while being written, step " << step;
      ASSERT_TRUE(PathExists(here)) << "deleted while being written, step " << step;
    }
    write(step);
  }
  const auto lastWrite = Clock::now();
  ASSERT_EQ(::close(fd), 0);

  // Closed: it still waits until it has been unchanged for the settle time
  // (10 s; half a second allowed for the clocks), then goes whole, once.
  std::vector<TDelivered> files;
  for (;;) {
    files = AskOutbox(conn);
    const auto since = Clock::now() - lastWrite;
    if (!files.empty()) {
      EXPECT_GE(since, milliseconds(9500)) << "delivered before it had settled";
      break;
    }
    ASSERT_LT(since, milliseconds(20000)) << "never delivered";
    ASSERT_TRUE(PathExists(here)) << "deleted without a delivery";
    std::this_thread::sleep_for(milliseconds(500));
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "report.bin");
  EXPECT_EQ(files[0].Announced, static_cast<int32_t>(written.size()));
  EXPECT_TRUE(files[0].Data == written) << files[0].Data.size() << " of " << written.size()
                                         << " bytes";
  // Deleted after its confirmation, as every machine sees it; the next
  // request finds nothing.
  EXPECT_TRUE(AskOutbox(conn).empty());
  EXPECT_FALSE(PathExists(here));
  EXPECT_FALSE(PathExists(there));
  conn.Close();
  EXPECT_EQ(server.Stop(), 0);
  // The start said which rule it follows.
  EXPECT_NE(server.LogText().find("UsersDir is on shared storage ("), std::string::npos)
      << server.LogText();
}

}  // namespace
}  // namespace moxf::test
