// Per-account passwords end to end: "--set-password" writes the entry from
// standard input, and the real server then lets the account in with that
// password alone, while an account without an entry keeps the shared one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "TestUtil.h"
#include "RawClient.h"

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

char LoginReply(int APort, const std::string& APayload) {
  TRawClient client;
  if (!client.Connect(APort)) return 0;
  return client.Login('U', APayload).Cmd;
}

TEST(AccountPasswords, SetPasswordThenOnlyThatPasswordLogsTheAccountIn) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\nPasswordFile=passwords\r\n");
  server.AddAccount("john");
  server.AddAccount("mary");
  const std::string file = server.Dir() + "passwords";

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
    EXPECT_FALSE(PathExists(file));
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

}  // namespace
}  // namespace moxf::test
