// Per-account passwords end to end: "--set-password" writes the entry from
// standard input, and the real server then lets the account in with that
// password alone, while an account without an entry keeps the shared one.
// Run by root, it writes only where root alone can change the way to the
// file (the settings naming it may be the service account's).
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "TestUtil.h"
#include "RawClient.h"
#include "platform/FileSystem.h"
#include "platform/PasswordHash.h"

namespace moxf::test {
namespace {

struct TRun {
  int Status = -1;
  std::string Out, Err;
};

// The program with AArgs, AInput on its standard input (a pipe, no terminal).
TRun RunWithInput(const TServerProcess& AServer, const std::vector<std::string>& AArgs,
                  const std::string& AInput) {
  const std::string prog = AServer.Dir() + "MoxFServ";
  WriteFile(prog + ".in", AInput);
  std::string cmd = "timeout 20 '" + prog + "'";
  for (const auto& a : AArgs) cmd += " '" + a + "'";
  cmd += " >'" + prog + ".out' 2>'" + prog + ".err' <'" + prog + ".in'";
  const int st = std::system(cmd.c_str());
  TRun r;
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.Out = ReadFile(prog + ".out");
  r.Err = ReadFile(prog + ".err");
  return r;
}

// A temporary directory that root alone may change, as may every one above
// it: made under the first of a few system directories whose way is root's
// alone (a temporary directory under /tmp never is). Path() is empty when
// the test does not run as root, or no such place takes a new directory.
class TRootOnlyDir {
 public:
  TRootOnlyDir() {
    if (::geteuid() != 0) return;
    for (const std::string base : {"/run", "/var/lib", "/var/cache", ""}) {
      std::string path = base + "/moxf-test-XXXXXX";
      if (!::mkdtemp(path.data())) continue;
      FPath = path + "/";
      std::string why;
      WriteFile(FPath + "probe", "");
      if (::chmod(path.c_str(), 0755) == 0 && CheckRootOnlyPath(FPath + "probe", why)) {
        ::unlink((FPath + "probe").c_str());
        return;
      }
      Remove();
    }
  }
  ~TRootOnlyDir() { Remove(); }
  void Remove() {
    if (!FPath.empty() && std::system(("rm -rf '" + FPath + "'").c_str()) != 0) {
    }
    FPath.clear();
  }
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& AName) const { return FPath + AName; }

 private:
  std::string FPath;
};

constexpr uid_t kNobody = 65534;  // the service account of these tests

char LoginReply(int APort, const std::string& APayload) {
  TRawClient client;
  if (!client.Connect(APort)) return 0;
  return client.Login('U', APayload).Cmd;
}

TEST(AccountPasswords, SetPasswordThenOnlyThatPasswordLogsTheAccountIn) {
  // Root writes only where no one else can change the way to the file;
  // anyone else beside the settings.
  const TRootOnlyDir rootOnly;
  if (::geteuid() == 0 && rootOnly.Path().empty())
    GTEST_SKIP() << "no directory only root may write";
  const std::string name = rootOnly.Path().empty() ? "passwords" : rootOnly / "passwords";
  TServerProcess server("[Setup]\r\nPassword=secret\r\nPasswordFile=" + name + "\r\n");
  server.AddAccount("john");
  server.AddAccount("mary");
  const std::string file = rootOnly.Path().empty() ? server.Dir() + "passwords" : name;
  // Root makes no file where the settings point: the administrator makes
  // it first. Anyone else has it made.
  if (!rootOnly.Path().empty()) {
    WriteFile(file, "");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  }
  const auto untouched = [&] {
    return rootOnly.Path().empty() ? !PathExists(file) : ReadFile(file).empty();
  };

  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Input;
    int Status;
    std::string Err;  // what standard error holds
  } refused[] = {
      {"no account", {"--set-password"}, "x\n", 2, "--set-password needs a value"},
      {"an account a login cannot carry", {"--set-password", "a/b"}, "x\n", 1,
       "\"a/b\" is no account name a login can carry"},
      {"an empty password", {"--set-password", "john"}, "\n", 1, "an empty password"},
      {"no input", {"--set-password", "john"}, "", 1, "no password on standard input"},
      {"a password longer than a login carries", {"--set-password", "john"},
       std::string(100, 'p') + "\n", 1, "longer than the 99 bytes"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Name);
    TRun r = RunWithInput(server, c.Args, c.Input);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
    EXPECT_TRUE(untouched());
  }

  TRun set = RunWithInput(server, {"--set-password", "john"}, "n3w Pass\n");
  ASSERT_EQ(set.Status, 0) << set.Err;
  EXPECT_EQ(set.Out, "Password of john set in " + file + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(file).rfind("john:$y$", 0), 0u) << ReadFile(file);
  EXPECT_EQ(ReadFile(file).find("n3w Pass"), std::string::npos);

  ASSERT_TRUE(server.Start()) << server.StdErr();
  EXPECT_EQ(LoginReply(server.Port(), "john@n3w Pass"), kReady);
  EXPECT_EQ(LoginReply(server.Port(), "john@n3w Pass"), kReady) << "and again, remembered";
  EXPECT_EQ(LoginReply(server.Port(), "john@secret"), kLoginPrompt) << "the shared one refused";
  EXPECT_EQ(LoginReply(server.Port(), "mary@secret"), kReady) << "no entry: the shared one";
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.LogText() + server.TransferLogText();
  EXPECT_EQ(log.find("n3w Pass"), std::string::npos);
}

TEST(AccountPasswords, SetPasswordNeedsAPasswordFileInTheSettings) {
  TServerProcess server;
  TRun r = RunWithInput(server, {"--set-password", "john"}, "pw\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("name no PasswordFile"), std::string::npos) << r.Err;
}

// The walk behind root's --set-password: every directory from "/" down to
// the file root's alone, links on the way followed only through such
// directories, and the file itself there, no link and nothing but a file.
TEST(RootOnlyPath, EveryDirectoryOnTheWayIsRootsAlone) {
  const TRootOnlyDir root;
  if (root.Path().empty()) GTEST_SKIP() << "not root, or no directory only root may write";
  const std::string top = root.Path().substr(0, root.Path().size() - 1);
  const auto dir = [&](const std::string& AName, mode_t AMode, uid_t AOwner = 0) {
    MakeDirs(root / AName);
    ASSERT_EQ(::chmod((root / AName).c_str(), AMode), 0);
    ASSERT_EQ(::chown((root / AName).c_str(), AOwner, AOwner), 0);
  };
  const std::string fix = "; make it root-owned and writable only by root";
  const struct {
    const char* Name;
    std::function<void()> Make;
    std::string Path;  // under the root-only directory
    std::string Why;   // empty: allowed
  } cases[] = {
      {"root's own directories, no file yet", [&] { dir("safe", 0755); }, "safe/passwords",
       top + "/safe/passwords does not exist, and root makes no new file where another account "
             "may point it; create it first"},
      {"root's own directories and a file of the service account",
       [&] {
         dir("safe", 0755);
         WriteFile(root / "safe/passwords", "");
         ASSERT_EQ(::chown((root / "safe/passwords").c_str(), kNobody, kNobody), 0);
       },
       "safe/passwords", ""},
      {"a directory its group may write", [&] { dir("group", 0775); }, "group/passwords",
       top + "/group is writable by group" + fix},
      {"a directory higher up its group may write", [&] { dir("up", 0770); dir("up/down", 0755); },
       "up/down/passwords", top + "/up is writable by group" + fix},
      {"a world-writable directory, sticky like /tmp", [&] { dir("sticky", 01777); },
       "sticky/passwords", top + "/sticky is writable by everyone" + fix},
      {"a directory of the service account", [&] { dir("nobody", 0755, kNobody); },
       "nobody/passwords", top + "/nobody is owned by "},
      {"a link on the way to root's own directory",
       [&] {
         dir("safe", 0755);
         WriteFile(root / "safe/passwords", "");
         ASSERT_EQ(::symlink("safe", (root / "via").c_str()), 0);
       },
       "via/passwords", ""},
      {"a link on the way to a directory its group may write",
       [&] {
         dir("group", 0775);
         ASSERT_EQ(::symlink((root / "group").c_str(), (root / "via").c_str()), 0);
       },
       "via/passwords", top + "/group is writable by group" + fix},
      {"a link in a directory of the service account",
       [&] {
         dir("nobody", 0755, kNobody);
         ASSERT_EQ(::symlink((root / "target").c_str(), (root / "nobody/passwords").c_str()), 0);
       },
       "nobody/passwords", top + "/nobody is owned by "},
      {"the file a link", [&] {
         dir("safe", 0755);
         WriteFile(root / "target", "");
         ASSERT_EQ(::symlink((root / "target").c_str(), (root / "safe/passwords").c_str()), 0);
       },
       "safe/passwords", top + "/safe/passwords is a symbolic link; name the file it leads to"},
      {"the file a FIFO", [&] {
         dir("safe", 0755);
         ASSERT_EQ(::mkfifo((root / "safe/passwords").c_str(), 0600), 0);
       },
       "safe/passwords", top + "/safe/passwords is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(std::system(("rm -rf '" + root.Path() + "'* ").c_str()), 0);
    c.Make();
    std::string why;
    EXPECT_EQ(CheckRootOnlyPath(root / c.Path, why), c.Why.empty()) << why;
    if (c.Why.empty()) EXPECT_EQ(why, "");
    else EXPECT_EQ(why.substr(0, c.Why.size()), c.Why);
  }
}

// The real program run by root, as "sudo MoxFServ --set-password" is: the
// settings it reads may be the service account's (nobody stands in), so a
// password file whose way another account can change is refused and left
// as it is; under root's own directories the file is replaced with its
// owner, group and mode kept, and no other name is touched.
TEST(AccountPasswords, RootWritesOnlyWhereRootAloneCanChangeTheWay) {
  const TRootOnlyDir root;
  if (root.Path().empty()) GTEST_SKIP() << "not root, or no directory only root may write";
  std::string hash, error;
  ASSERT_TRUE(HashPassword("marys", hash, error)) << error;
  const std::string before = "# accounts\nmary:" + hash + "\n";
  const auto settingsNaming = [](const std::string& AFile) {
    return "[Setup]\r\nPassword=secret\r\nPasswordFile=" + AFile + "\r\n";
  };
  WriteFile(root / "victim", before);

  {
    SCOPED_TRACE("a directory its group may write");
    MakeDirs(root / "group");
    ASSERT_EQ(::chmod((root / "group").c_str(), 0775), 0);
    WriteFile(root / "group/passwords", before);
    TServerProcess server(settingsNaming(root / "group/passwords"));
    const TRun r = RunWithInput(server, {"--set-password", "john"}, "n3w Pass\n");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "MoxFServ: " + root.Path() +
                         "group is writable by group; make it root-owned and writable only by "
                         "root, or run --set-password as the file's owner\n");
    EXPECT_EQ(ReadFile(root / "group/passwords"), before);
    EXPECT_EQ(ListNames(root / "group"), std::vector<std::string>{"passwords"});
  }
  {
    SCOPED_TRACE("a link that the service account put in its own directory");
    MakeDirs(root / "service");
    ASSERT_EQ(::chown((root / "service").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::symlink((root / "victim").c_str(), (root / "service/passwords").c_str()), 0);
    TServerProcess server(settingsNaming(root / "service/passwords"));
    const TRun r = RunWithInput(server, {"--set-password", "john"}, "n3w Pass\n");
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find(root.Path() + "service is owned by "), std::string::npos) << r.Err;
    EXPECT_EQ(ReadFile(root / "victim"), before);
    EXPECT_EQ(ListNames(root / "service"), std::vector<std::string>{"passwords"});
  }
  {
    SCOPED_TRACE("no file yet: root makes none where the settings point");
    MakeDirs(root / "empty");
    TServerProcess server(settingsNaming(root / "empty/passwords"));
    const TRun r = RunWithInput(server, {"--set-password", "john"}, "n3w Pass\n");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "MoxFServ: " + root.Path() +
                         "empty/passwords does not exist, and root makes no new file where "
                         "another account may point it; create it first, or run --set-password "
                         "as the file's owner\n");
    EXPECT_EQ(ListNames(root / "empty"), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("root's own directories");
    MakeDirs(root / "safe");
    const std::string file = root / "safe/passwords";
    WriteFile(file, before);
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    // A name beside it that an earlier way of writing would have removed.
    ASSERT_EQ(::symlink((root / "victim").c_str(), (file + ".new").c_str()), 0);
    TServerProcess server(settingsNaming(file));
    const TRun r = RunWithInput(server, {"--set-password", "john"}, "n3w Pass\n");
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Password of john set in " + file + "\n");
    const std::string after = ReadFile(file);
    EXPECT_EQ(after.rfind(before + "john:$y$", 0), 0u) << after;
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    ASSERT_EQ(::lstat((file + ".new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(root / "victim"), before);
    EXPECT_EQ(ListNames(root / "safe"), (std::vector<std::string>{"passwords", "passwords.new"}));

    server.AddAccount("john");
    ASSERT_TRUE(server.Start()) << server.StdErr();
    EXPECT_EQ(LoginReply(server.Port(), "john@n3w Pass"), kReady);
    EXPECT_EQ(server.Stop(), 0);
  }
}

// Root's check and root's password writes are made for the service
// account, the owner of the program directory: --check tries every file as
// that account and names what keeps it out; --set-password leaves the file
// root's, readable by that account's group.
TEST(ServiceAccount, RootChecksAsTheOwnerOfTheProgramDirectoryAndGivesItThePasswordFile) {
  const TRootOnlyDir root;
  if (root.Path().empty()) GTEST_SKIP() << "not root, or no directory only root may write";
  const passwd* account = ::getpwuid(kNobody);
  if (!account) GTEST_SKIP() << "no account with uid " << kNobody;
  const std::string user = account->pw_name;
  const gid_t gid = account->pw_gid;
  const group* primary = ::getgrgid(gid);
  const std::string groupName = primary ? primary->gr_name : std::to_string(gid);
  std::string hash, error;
  ASSERT_TRUE(HashPassword("marys", hash, error)) << error;
  const std::string file = root / "passwords";
  WriteFile(file, "mary:" + hash + "\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  TServerProcess server("[Setup]\r\nPassword=secret\r\nPasswordFile=" + file + "\r\n");
  server.AddAccount("mary");
  const std::string chown = "chown -R " + std::to_string(kNobody) + ":" + std::to_string(gid) +
                            " '" + server.Dir() + "'";
  ASSERT_EQ(std::system(chown.c_str()), 0);

  {
    SCOPED_TRACE("a password file the service account cannot read");
    const TRun r = RunWithInput(server, {"--check", "--quiet"}, "");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "error: PasswordFile: " + file + " owned by root:root mode 0600: the service "
                     "account " + user + " cannot read it; chgrp " + groupName + " " + file +
                     " && chmod g+r " + file + "\n");
  }
  {
    SCOPED_TRACE("a directory on the way it cannot pass, a program it cannot run");
    MakeDirs(root / "closed");
    ASSERT_EQ(::chmod((root / "closed").c_str(), 0700), 0);
    const std::string hook = root / "hook.sh";
    WriteFile(hook, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(hook.c_str(), 0700), 0);
    WriteFile(server.Dir() + "FServer.ini",
              "[Setup]\r\nPort=" + std::to_string(server.Port()) +
                  "\r\nPassword=secret\r\nReceiveFiles=" + (root / "closed/Recv") +
                  "\r\nUploadCommand=" + hook + "\r\n");
    const TRun r = RunWithInput(server, {"-t", "-q"}, "");
    EXPECT_EQ(r.Status, 1);
    const std::string closed = root / "closed";
    EXPECT_EQ(r.Err, "error: ReceiveFiles: " + closed + " owned by root:root mode 0700: the "
                     "service account " + user + " cannot make files in it; chgrp " + groupName +
                     " " + closed + " && chmod g+rwx " + closed + ", or chown " + user + " " +
                     closed + "\n"
                     "error: UploadCommand: " + hook + " owned by root:root mode 0700: the "
                     "service account " + user + " cannot run it; chgrp " + groupName + " " +
                     hook + " && chmod g+rx " + hook + "\n");
    WriteFile(server.Dir() + "FServer.ini", "[Setup]\r\nPort=" + std::to_string(server.Port()) +
                                                "\r\nPassword=secret\r\nPasswordFile=" + file +
                                                "\r\n");
    ASSERT_EQ(std::system(chown.c_str()), 0);
  }
  {
    SCOPED_TRACE("root sets a password: the file becomes readable by the account's group");
    const TRun r = RunWithInput(server, {"--set-password", "john"}, "n3w Pass\n");
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "Password of john set in " + file + "\n" + file + " is root:" + groupName +
                         " mode 0640: the service account " + user +
                         " reads it through its group\n");
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const TRun check = RunWithInput(server, {"-t", "-q"}, "");
    EXPECT_EQ(check.Status, 0) << check.Err;
    EXPECT_EQ(check.Err.find("error:"), std::string::npos) << check.Err;
  }
}

}  // namespace
}  // namespace moxf::test
