// What the real program leaves on disk for the administrator: the modes of
// what it creates, whatever the umask; stored names without control bytes;
// no empty temporary files from uploads that never sent a block; and a
// settings file that an editor saved with byte-order marks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "RawClient.h"
#include "TestUtil.h"

namespace moxf::test {
namespace {

int ModeOf(const std::string& APath) {
  struct stat st;
  return ::stat(APath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Runs AStart with the umask cleared, as a careless unit file would leave it.
template <typename F>
void WithOpenUmask(F AStart) {
  const mode_t was = ::umask(0);
  AStart();
  ::umask(was);
}

TEST(StoredFilesE2E, WhatTheServerCreatesIsNeverOpenToOthers) {
  TServerProcess server;
  server.AddAccount("john");
  ASSERT_EQ(::chmod((server.Dir() + "FServer.ini").c_str(), 0600), 0);
  bool started = false;
  WithOpenUmask([&] { started = server.Start(); });
  ASSERT_TRUE(started) << server.StdErr();
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  ASSERT_EQ(conn.Upload("a.txt", RandomBytes(700, 1), 512), 700);
  ASSERT_EQ(server.Stop(), 0);  // the counter has reached "FServer.ini"

  const struct {
    std::string Path;
    int Allowed;  // no bit beyond these
  } cases[] = {
      {server.RecvDir(), 0750},
      {server.Dir() + "log/", 0750},
      {server.RecvDir() + "01_john_a.txt", 0640},
      {server.Dir() + "FServer.ini", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    int mode = ModeOf(c.Path);
    ASSERT_GE(mode, 0);
    EXPECT_EQ(mode & ~c.Allowed, 0) << std::oct << mode;
  }
  for (const auto& n : ListNames(server.Dir() + "log/"))
    EXPECT_EQ(ModeOf(server.Dir() + "log/" + n) & ~0640, 0) << n;
}

class StoredNamesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.AddAccount("john");
    ASSERT_TRUE(Server.Start()) << Server.StdErr();
    ASSERT_TRUE(Conn.Connect(Server.Port()));
    ASSERT_TRUE(Conn.LoginJohn('U'));
  }
  TServerProcess Server;
  TRawClient Conn;
};

TEST_F(StoredNamesE2E, ControlBytesInTheClientsNameBecomeUnderscores) {
  const struct {
    std::string ClientName;
    std::string Stored;
  } cases[] = {
      {"two\nlines.txt", "01_john_two_lines.txt"},
      {"esc\x1b[2J.txt", "02_john_esc_[2J.txt"},
      {"tab\tand\x7f.txt", "03_john_tab_and_.txt"},
      {"caf\xC3\xA9.txt", "04_john_caf\xC3\xA9.txt"},  // 8-bit bytes are the client's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored);
    const std::string data = RandomBytes(100, 2);
    ASSERT_EQ(Conn.Upload(c.ClientName, data, 512), 100);
    EXPECT_EQ(ReadFile(Server.RecvDir() + c.Stored), data);
  }
}

TEST_F(StoredNamesE2E, AnUploadThatNeverSentABlockLeavesNoTemporaryFile) {
  // Ended by another upload, by an outbox request and by the connection's end.
  ASSERT_TRUE(Conn.StartUpload("first.bin", 10));
  ASSERT_TRUE(Conn.StartUpload("second.bin", 10));
  ASSERT_TRUE(Conn.Send(kOutboxRequest));
  EXPECT_EQ(Conn.Next().Cmd, kTransferEnd);  // nothing to deliver
  ASSERT_TRUE(Conn.StartUpload("third.bin", 10));
  // One that did send a block keeps its partial file for the administrator.
  TRawClient other;
  ASSERT_TRUE(other.Connect(Server.Port()));
  ASSERT_TRUE(other.LoginJohn('U'));
  ASSERT_TRUE(other.StartUpload("partial.bin", 2000));
  ASSERT_EQ(other.SendBlock(0, RandomBytes(512, 3)).Cmd, 'Y');
  Conn.Close();
  other.Close();
  ASSERT_EQ(Server.Stop(), 0);  // every connection's end has been handled
  std::vector<std::string> left;
  for (const auto& n : ListNames(Server.RecvDir()))
    if (n.ends_with(".rcv")) left.push_back(n);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find("partial.bin"), std::string::npos);
}

TEST(SettingsE2E, ByteOrderMarksBeforeTheSetupSectionDoNotHideIt) {
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string& marks : {bom, bom + bom}) {
    SCOPED_TRACE(marks.size() / 3);
    TServerProcess server(marks + "[Setup]\r\nPassword=secret\r\n");
    server.AddAccount("john");
    ASSERT_TRUE(server.Start()) << server.StdErr();  // its port is in that section too
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(server.Port()));
    ASSERT_TRUE(conn.LoginJohn('U'));
    ASSERT_EQ(conn.Upload("a.txt", "abc", 512), 3);
    ASSERT_EQ(server.Stop(), 0);
    // The counter's rewrite keeps the file as the editor left it.
    EXPECT_TRUE(ReadFile(server.Dir() + "FServer.ini").starts_with(marks + "[Setup]"));
  }
}

}  // namespace
}  // namespace moxf::test
