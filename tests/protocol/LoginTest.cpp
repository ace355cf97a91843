// The login check called directly on a session of its own: the shared
// password, the home directory, account names that could leave the users
// directory, and the log lines.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ProtocolFixture.h"

namespace moxf {
namespace {

using test::kPassword;
using test::P;

// The two lengths either side of the limit: 31 characters log in and 32 are refused. SetUp makes a
// directory for both, so the longer one is refused for its length and not for a missing home.
const std::string kName31(31, 'k');
const std::string kName32(32, 'k');
// The closing Z differs from the filler, so text that loses its last character no longer matches:
// the first 99 characters of kPw100 are all p, while kPw99 ends in Z at place 99.
const std::string kPw99 = std::string(98, 'p') + "Z";
const std::string kPw100 = std::string(99, 'p') + "Z";

class LoginTest : public test::ProtocolFixture {
 protected:
  // The base SetUp runs first, then the directories are made. FEnv is filled before the session is
  // built, because the session is constructed from it.
  void SetUp() override {
    ProtocolFixture::SetUp();
    // Directories that a forbidden name would reach if it were used as a path.
    for (const std::string& dir : {std::string("john"), std::string("a"), std::string("a/b"),
                                   std::string("a\\b"), std::string("a:b"), kName31, kName32})
      AddAccount(dir);
    // Served from "john/" if a blank at an end were let through.
    for (const char* dir : {"john ", " john", "john\t", "\tjohn", "jo hn"}) AddAccount(dir);
    // A real directory outside the users directory, for the name "../other". Were it missing, that
    // row would be refused even if the path were followed.
    MakeDir(AppDir() + "other");
    // A well-formed account name whose path exists but is a plain file, so a test for mere
    // existence would let it in.
    test::WriteFile(UsersDir() + "filejohn", "not a directory");
    FEnv = SessionEnv();
    FSession = std::make_unique<TSession>(FEnv, "127.0.0.1", FOut);
  }
  // Bytes and length are passed on as they are, so a NUL inside the account or after the password
  // is part of what is checked, and an empty payload has length 0.
  bool Check(const std::string& APayload) {
    return FSession->CheckLogin(reinterpret_cast<const uint8_t*>(APayload.data()),
                                static_cast<int>(APayload.size()));
  }
  TSessionEnv FEnv;  // the session reads its password setting here
  // Declared before FSession, as FEnv is, so both are destroyed after the session that was built
  // with them.
  std::string FOut;
  std::unique_ptr<TSession> FSession;
  TClientInfo& Client() { return FSession->Client; }
};

// All rows run on one session. They also fix the order of the checks: "mary@wrong" reports the
// password although mary has no home either, so the home is reported only once the password is
// right.
TEST_F(LoginTest, Table) {
  const std::string pw = kPassword;
  const struct {
    const char* Name;
    // Optional because an empty setting is a case of its own: it refuses every login, even one
    // with an empty password, and must not fall back to kPassword.
    std::optional<std::string> Setting;  // nullopt: kPassword
    std::string Payload;
    bool Accepted;
    // A refusal may come without a line: a payload with no '@', or an empty one, is refused but
    // leaves nothing in the message log.
    std::optional<std::string> Line;  // after "%15s: Access denied "; nullopt: no line
  } cases[] = {
      {"right password and home", {}, "john@" + pw, true, {}},
      {"31 characters", {}, kName31 + "@" + pw, true, {}},
      {"no home directory", {}, "mary@" + pw, false, "mary - No Home Directory"},
      {"a file, not a directory", {}, "filejohn@" + pw, false, "filejohn - No Home Directory"},
      {"password in other case", {}, "john@tR0UB4DOR&3", false, "john - Invalid Password"},
      {"password cut short", {}, "john@" + pw.substr(0, pw.size() - 1), false,
       "john - Invalid Password"},
      {"password with a blank after it", {}, "john@" + pw + " ", false, "john - Invalid Password"},
      {"password with a NUL after it", {}, "john@" + pw + std::string(1, '\0'), false,
       "john - Invalid Password"},
      {"empty password", {}, "john@", false, "john - Invalid Password"},
      {"second '@' belongs to the password", {}, "john@" + pw + "@x", false,
       "john - Invalid Password"},
      {"wrong password and no home", {}, "mary@wrong", false, "mary - Invalid Password"},
      {"no '@'", {}, "john" + pw, false, {}},
      {"empty payload", {}, "", false, {}},
      {"empty account", {}, "@" + pw, false, " - No Home Directory"},
      {"parent path", {}, "../other@" + pw, false, "../other - No Home Directory"},
      {"slash", {}, "a/b@" + pw, false, "a/b - No Home Directory"},
      {"backslash", {}, "a\\b@" + pw, false, "a\\b - No Home Directory"},
      {"colon", {}, "a:b@" + pw, false, "a:b - No Home Directory"},
      {"dot", {}, ".@" + pw, false, ". - No Home Directory"},
      {"dot dot", {}, "..@" + pw, false, ".. - No Home Directory"},
      {"32 characters", {}, kName32 + "@" + pw, false, kName32 + " - No Home Directory"},
      {"NUL in the account", {}, std::string("a\0b@", 4) + pw, false,
       "a\\x00b - No Home Directory"},
      {"line break in the account", {}, "jo\r\nhn@" + pw, false,
       "jo\\x0D\\x0Ahn - No Home Directory"},
      {"blank at the end of the account", {}, "john @" + pw, false, "john  - No Home Directory"},
      {"blank at the start of the account", {}, " john@" + pw, false, " john - No Home Directory"},
      {"tab at the end of the account", {}, "john\t@" + pw, false,
       "john\\x09 - No Home Directory"},
      {"tab at the start of the account", {}, "\tjohn@" + pw, false,
       "\\x09john - No Home Directory"},
      {"blank inside the account", {}, "jo hn@" + pw, true, {}},
      {"'@' in the password setting", "Sec@ret", "john@Sec@ret", true, {}},
      {"'@' in the password setting, wrong", "Sec@ret", "john@Sec", false,
       "john - Invalid Password"},
      {"empty setting, empty password", "", "john@", false, "john - Invalid Password"},
      {"empty setting, any password", "", "john@" + pw, false, "john - Invalid Password"},
      {"99-character setting", kPw99, "john@" + kPw99, true, {}},
      {"99 characters and more are enough", kPw99, "john@" + kPw99 + "ignored", true, {}},
      {"100-character setting, same text", kPw100, "john@" + kPw100, false,
       "john - Invalid Password"},
      {"100-character setting, first 99", kPw100, "john@" + kPw100.substr(0, 99), false,
       "john - Invalid Password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The setting is replaced while the session exists, so the rows also show that the check reads
    // the current value and not one kept from construction.
    FEnv.Live.Update(
        [&c](TSessionTunables& ALive) { ALive.AccessPassword = c.Setting.value_or(kPassword); });
    // An accepted row leaves its account in the record. Without this reset the next refused row,
    // which expects an empty name, would fail.
    Client().UserName.clear();
    Client().Phase = TAwaitingLogin{};
    size_t mark = Mark();
    EXPECT_EQ(Check(c.Payload), c.Accepted);
    std::string expectedName;
    // The account ends at the first '@': "john@Sec@ret" logs in john with the password "Sec@ret".
    if (c.Accepted) expectedName = c.Payload.substr(0, c.Payload.find('@'));
    EXPECT_EQ(Client().UserName, expectedName);
    std::vector<std::string> lines;
    if (c.Line) lines.push_back(P("127.0.0.1") + "Access denied " + *c.Line);
    // The whole list is compared, so an extra line fails the row just as a missing one does.
    EXPECT_EQ(LinesSince(mark), lines);
    EXPECT_TRUE(FOut.empty()) << "the check itself sends nothing";
  }
}

// The record is given values a new session would not have, as if mary were logged in with an
// upload under way. Her missing home does not matter, since LogIn is called directly and not
// through the check.
TEST_F(LoginTest, RefusalChangesNothingInTheRecord) {
  Client().LogIn("mary");
  Client().BlockSize = 1456;
  Client().UploadOnly = true;
  Client().RxBuffer = "abc";
  Client().LastActive.store(45000.5);
  Client().Phase.emplace<TUpload>().FileName = "a.txt";
  const std::string refused[] = {"john@wrong", "nobody@" + std::string(kPassword), "john",
                                 "../other@" + std::string(kPassword), ""};
  // Nothing is reset between the payloads, so harm done by one refusal would also show in those
  // after it.
  for (const auto& payload : refused) {
    SCOPED_TRACE(payload);
    EXPECT_FALSE(Check(payload));
    EXPECT_EQ(Client().UserName, "mary");
    EXPECT_EQ(Client().PeerIP, "127.0.0.1");
    EXPECT_EQ(Client().BlockSize, 1456);
    EXPECT_TRUE(Client().UploadOnly);
    EXPECT_EQ(Client().RxBuffer, "abc");
    EXPECT_EQ(Client().LastActive.load(), 45000.5);
    // ASSERT and not EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(Client().Upload(), nullptr);
    EXPECT_EQ(Client().Upload()->FileName, "a.txt");
  }
  // After five refusals a right login still works and replaces mary with john, so the unchanged
  // record above does not come from a session that has stopped responding.
  EXPECT_TRUE(Check("john@" + std::string(kPassword)));
  EXPECT_EQ(Client().UserName, "john");
}

TEST_F(LoginTest, NoPasswordReachesTheLog) {
  // One right password and three wrong ones, the third differing from the right one only in case.
  // With four accounts each, the sixteen checks cover acceptance, a wrong password, a missing
  // home, a forbidden name and an empty account.
  const std::string tried[] = {kPassword, "Wr0ngPassw0rd", "tR0UB4DOR&3", "Sec@ret#x"};
  for (const auto& t : tried)
    for (const char* account : {"john", "mary", "a/b", ""}) Check(std::string(account) + "@" + t);
  FEnv.Live.Update([](TSessionTunables& ALive) { ALive.AccessPassword.clear(); });
  Check("john@Empty5etting");
  // An empty log would pass every search below without proving anything.
  ASSERT_FALSE(LogLines().empty());
  const std::string log = LogText();
  for (const auto& t : tried) EXPECT_EQ(log.find(t), std::string::npos) << t;
  EXPECT_EQ(log.find("Empty5etting"), std::string::npos);
}

TEST_F(LoginTest, EveryRefusalReachesTheSystemLogWhateverDebugSays) {
  FServer.Log()->SetDebugEnabled(false);
  std::vector<std::string> told;
  FEnv.Events.SystemLog = [&](const std::string& ALine) { told.push_back(ALine); };
  // At 28 characters this address is longer than the 20 the message log would show. The fixture's
  // session has a short peer, so this test builds its own.
  const std::string peer = "2001:db8:85a3::8a2e:370:7334";  // whole, not cut to 20
  TSession session(FEnv, peer, FOut);
  const auto check = [&](const std::string& APayload) {
    return session.CheckLogin(reinterpret_cast<const uint8_t*>(APayload.data()),
                              static_cast<int>(APayload.size()));
  };
  const std::string pw = kPassword;
  // The system log tells more than the message log: a payload without '@' is reported here, with
  // an empty account. Control characters are escaped, so a name with a line break cannot begin a
  // new line, and a long name is cut to kPreLoginShown characters with "..." after it.
  const struct {
    std::string Payload;
    std::string Told;  // after "Refused login from <peer> for account "; empty: nothing
  } cases[] = {
      {"john@" + pw, ""},
      {"john@wrong", "\"john\" - Invalid Password"},
      {"mary@" + pw, "\"mary\" - No Home Directory"},
      {"john" + pw, "\"\" - Malformed Login"},
      {"jo\r\nhn@wrong", "\"jo\\x0D\\x0Ahn\" - Invalid Password"},
      {std::string(70, 'x') + "@" + pw,
       "\"" + std::string(TSession::kPreLoginShown, 'x') + "...\" - No Home Directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Payload);
    // Each payload is compared with its own lines only; the accepted login must leave the list
    // empty.
    told.clear();
    check(c.Payload);
    EXPECT_EQ(told, c.Told.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{"Refused login from " + peer +
                                                              " for account " + c.Told});
  }
  EXPECT_TRUE(LogLines().empty()) << "the message log stays as DebugLog=0 has it";
}

// Covers both kinds of refusal that write a line when debug is on. The whole log must be empty,
// not just the part after a mark.
TEST_F(LoginTest, NothingIsLoggedWithDebugOff) {
  FServer.Log()->SetDebugEnabled(false);
  EXPECT_FALSE(Check("john@wrong"));
  EXPECT_FALSE(Check("mary@" + std::string(kPassword)));
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(FOut.empty()) << "the check itself sends nothing";
}

}  // namespace
}  // namespace moxf
