// Per-account passwords: the keyed hash against its published vectors, the
// password file's lines, the login rule, the memory of verified passwords,
// the editing of the file, and a login through the server that waits for
// crypt as disk work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "protocol/LoginChecks.h"
#include "protocol/Passwords.h"
#include "protocol/ProtocolFixture.h"
#include "platform/PasswordHash.h"

namespace moxf {
namespace {

using test::kPassword;

// Hashes made once: crypt is slow on purpose.
struct THashes {
  std::string Alice, Bob, AliceNew;
};
const THashes& Hashes() {
  static const THashes h = [] {
    THashes out;
    std::string error;
    EXPECT_TRUE(HashPassword("alice-pw", out.Alice, error)) << error;
    EXPECT_TRUE(HashPassword("bob-pw", out.Bob, error)) << error;
    EXPECT_TRUE(HashPassword("alice-new", out.AliceNew, error)) << error;
    return out;
  }();
  return h;
}

std::shared_ptr<TPasswordBook> Book(const std::string& AText) {
  std::string error;
  auto book = TPasswordBook::Parse(AText, "pw", error);
  EXPECT_NE(book, nullptr) << error;
  return book;
}

TEST(SipHash24, PublishedVectors) {
  // Key 00..0f, message 00..(n-1), from the reference implementation.
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  uint8_t message[64];
  for (int i = 0; i < 64; ++i) message[i] = static_cast<uint8_t>(i);
  const struct {
    size_t Len;
    uint64_t Hash;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},  {9, 0x9e0082df0ba9e4b0ULL},  {15, 0xa129ca6149be45e5ULL},
      {16, 0x3f2acc7f57c29bdbULL}, {31, 0x32d892fad841c342ULL}, {63, 0x958a324ceb064572ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Len);
    EXPECT_EQ(SipHash24(key, message, c.Len), c.Hash);
  }
}

TEST(PasswordFile, LinesThatReadAndLinesThatStopTheStart) {
  const std::string a = Hashes().Alice, b = Hashes().Bob;
  const struct {
    const char* Name;
    std::string Text;
    std::string Error;  // empty: reads; else the whole error
    std::vector<std::string> Accounts;  // with an entry, when it reads
  } cases[] = {
      {"empty file", "", "", {}},
      {"comments and blank lines", "# accounts\n\n   \n\t# indented\n", "", {}},
      {"two entries", "alice:" + a + "\nbob:" + b + "\n", "", {"alice", "bob"}},
      {"no line end at the end", "alice:" + a, "", {"alice"}},
      {"CR LF and blanks after the hash", "alice:" + a + " \r\nbob:" + b + "\r\n", "",
       {"alice", "bob"}},
      {"blank inside a name", "al ice:" + a + "\n", "", {"al ice"}},
      {"no colon", "# c\nalice " + a + "\n", "pw:2: no ':' between account and hash", {}},
      {"empty account", ":" + a + "\n", "pw:1: \"\" is no account name a login can carry", {}},
      {"blank before the account", " alice:" + a + "\n",
       "pw:1: \" alice\" is no account name a login can carry", {}},
      {"slash in the account", "a/b:" + a + "\n",
       "pw:1: \"a/b\" is no account name a login can carry", {}},
      {"backslash in the account", "a\\b:" + a + "\n",
       "pw:1: \"a\\b\" is no account name a login can carry", {}},
      {"'@' in the account", "a@b:" + a + "\n",
       "pw:1: \"a@b\" is no account name a login can carry", {}},
      {"dot dot", "..:" + a + "\n", "pw:1: \"..\" is no account name a login can carry", {}},
      {"32 characters", std::string(32, 'k') + ":" + a + "\n",
       "pw:1: \"" + std::string(32, 'k') + "\" is no account name a login can carry", {}},
      {"no hash", "alice:\n", "pw:1: no hash after the account", {}},
      {"a colon in the hash", "alice:" + a + ":x\n",
       "pw:1: a hash with characters crypt never writes", {}},
      {"unknown method", "alice:$zz$abcdef\n",
       "pw:1: a hash method the system's crypt does not know", {}},
      {"a locked entry", "alice:!" + a + "\n", "pw:1: a hash with characters crypt never writes",
       {}},
      {"a weak method", "alice:abJnggxhB/yWI\n", "pw:1: a hash method too weak to use", {}},
      {"the same account twice", "alice:" + a + "\n\nalice:" + b + "\n",
       "pw:3: a second entry for \"alice\" (the first is on line 1)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string error;
    auto book = TPasswordBook::Parse(c.Text, "pw", error);
    if (!c.Error.empty()) {
      EXPECT_EQ(book, nullptr);
      EXPECT_EQ(error, c.Error);
      continue;
    }
    ASSERT_NE(book, nullptr) << error;
    EXPECT_EQ(book->Size(), c.Accounts.size());
    for (const auto& name : c.Accounts) EXPECT_NE(book->Find(name), nullptr) << name;
  }
}

TEST(PasswordFile, AccountsMatchExactly) {
  auto book = Book("alice:" + Hashes().Alice + "\n");
  for (const char* other : {"Alice", "ALICE", "alice ", "alic", "alicea"})
    EXPECT_EQ(book->Find(other), nullptr) << other;
  EXPECT_NE(book->Find("alice"), nullptr);
}

TEST(PasswordFile, AFileThatCannotBeReadNamesItself) {
  test::ScopedTempDir dir;
  std::string error;
  EXPECT_EQ(TPasswordBook::Load(dir / "missing", DefaultFileSystem(), error), nullptr);
  EXPECT_EQ(error.rfind(dir / "missing" + ": cannot read - ", 0), 0u) << error;
  test::WriteFile(dir / "bad", "alice\n");
  EXPECT_EQ(TPasswordBook::Load(dir / "bad", DefaultFileSystem(), error), nullptr);
  EXPECT_EQ(error, dir / "bad" + ":1: no ':' between account and hash");
}

// The rule decided to its end: crypt runs where the rule asks for it.
bool LogsIn(const TPasswordBook* ABook, const std::string& AShared, const std::string& AAccount,
            const std::string& APassword) {
  const TPasswordBook::TEntry* entry = nullptr;
  switch (CheckPassword(ABook, AShared, AAccount, APassword, &entry)) {
    case TPasswordCheck::Right: return true;
    case TPasswordCheck::Wrong: return false;
    case TPasswordCheck::Verify: return ABook->Verify(*entry, APassword);
  }
  return false;
}

TEST(PasswordRule, EntryOrNotTimesPasswordTimesRequire) {
  const std::string shared = "shared-pw";
  const struct {
    const char* Name;
    bool Require;
    std::string Account;  // alice has an entry, carol none
    std::string Password;
    bool In;
  } cases[] = {
      {"entry, own password", false, "alice", "alice-pw", true},
      {"entry, wrong password", false, "alice", "nope", false},
      {"entry, shared password", false, "alice", shared, false},
      {"entry, another's password", false, "alice", "bob-pw", false},
      {"no entry, shared password", false, "carol", shared, true},
      {"no entry, wrong password", false, "carol", "nope", false},
      {"no entry, someone's own password", false, "carol", "alice-pw", false},
      {"required: entry, own password", true, "alice", "alice-pw", true},
      {"required: entry, wrong password", true, "alice", "nope", false},
      {"required: entry, shared password", true, "alice", shared, false},
      {"required: no entry, shared password", true, "carol", shared, false},
      {"required: no entry, wrong password", true, "carol", "nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto book = Book("alice:" + Hashes().Alice + "\nbob:" + Hashes().Bob + "\n");
    book->RequireEntries = c.Require;
    EXPECT_EQ(LogsIn(book.get(), shared, c.Account, c.Password), c.In);
  }
}

TEST(PasswordRule, WithoutABookTheSharedPasswordAlone) {
  const struct {
    std::string Shared, Password;
    bool In;
  } cases[] = {
      {"shared-pw", "shared-pw", true},
      {"shared-pw", "shared-p", false},
      {"shared-pw", "shared-pw ", false},
      {"", "", false},  // an empty setting lets nobody in
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Shared + "/" + c.Password);
    const TPasswordBook::TEntry* entry = nullptr;
    EXPECT_EQ(CheckPassword(nullptr, c.Shared, "alice", c.Password, &entry),
              c.In ? TPasswordCheck::Right : TPasswordCheck::Wrong);
    EXPECT_EQ(entry, nullptr);
  }
}

TEST(PasswordMemory, AVerifiedPasswordSkipsCryptUntilTheBookIsSwapped) {
  const std::string text = "alice:" + Hashes().Alice + "\n";
  TPasswordSlot slot;
  slot.Replace(Book(text));
  const auto check = [&](const std::string& APassword) {
    auto book = slot.Get();
    const TPasswordBook::TEntry* entry = nullptr;
    return CheckPassword(book.get(), "", "alice", APassword, &entry);
  };
  EXPECT_EQ(check("alice-pw"), TPasswordCheck::Verify) << "nothing verified yet";
  EXPECT_TRUE(LogsIn(slot.Get().get(), "", "alice", "alice-pw"));
  EXPECT_EQ(check("alice-pw"), TPasswordCheck::Right) << "the same password again: no crypt";

  // A failure is not kept, and does not forget the right one.
  EXPECT_FALSE(LogsIn(slot.Get().get(), "", "alice", "wrong"));
  EXPECT_EQ(check("wrong"), TPasswordCheck::Verify);
  EXPECT_EQ(check("alice-pw"), TPasswordCheck::Right);
  EXPECT_EQ(check("alice-p"), TPasswordCheck::Verify) << "a near miss is no hit";

  // A new book, even of the same text, remembers nothing.
  slot.Replace(Book(text));
  EXPECT_EQ(check("alice-pw"), TPasswordCheck::Verify);

  // A changed password: the old one, remembered before, no longer logs in.
  EXPECT_TRUE(LogsIn(slot.Get().get(), "", "alice", "alice-pw"));
  slot.Replace(Book("alice:" + Hashes().AliceNew + "\n"));
  EXPECT_EQ(check("alice-pw"), TPasswordCheck::Verify);
  EXPECT_FALSE(LogsIn(slot.Get().get(), "", "alice", "alice-pw"));
  EXPECT_TRUE(LogsIn(slot.Get().get(), "", "alice", "alice-new"));
}

TEST(PasswordMemory, ABookInUseOutlivesItsReplacement) {
  TPasswordSlot slot;
  slot.Replace(Book("alice:" + Hashes().Alice + "\n"));
  std::shared_ptr<const TPasswordBook> inUse = slot.Get();
  const TPasswordBook::TEntry* entry = inUse->Find("alice");
  slot.Replace(nullptr);
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_TRUE(inUse->Verify(*entry, "alice-pw")) << "a login under way finishes with its book";
}

TEST(PasswordFileEdit, OneEntrySetTheRestKept) {
  const struct {
    const char* Name;
    std::string Before, Account, After;
  } cases[] = {
      {"empty file", "", "alice", "alice:H\n"},
      {"appended after comments", "# list\n\nbob:B\n", "alice", "# list\n\nbob:B\nalice:H\n"},
      {"no line end at the end", "bob:B", "alice", "bob:B\nalice:H\n"},
      {"replaced in place", "# x\nalice:A\nbob:B\n", "alice", "# x\nalice:H\nbob:B\n"},
      {"a CR LF line keeps its CR", "alice:A\r\nbob:B\r\n", "alice", "alice:H\r\nbob:B\r\n"},
      {"a longer name is another", "alice2:A\n", "alice", "alice2:A\nalice:H\n"},
      {"a shorter name is another", "alic:A\n", "alice", "alic:A\nalice:H\n"},
      {"a comment naming it stays", "#alice:A\n", "alice", "#alice:A\nalice:H\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(WithPasswordEntry(c.Before, c.Account, "H"), c.After);
  }
}

TEST(PasswordFileEdit, NewFilePrivateOldModeKeptBadFileLeftAlone) {
  test::ScopedTempDir dir;
  const std::string path = dir / "passwords";
  const std::string h = Hashes().Alice;
  std::string error;
  ASSERT_TRUE(SetPasswordEntry(DefaultFileSystem(), path, "alice", h, error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(test::ReadFile(path), "alice:" + h + "\n");

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(SetPasswordEntry(DefaultFileSystem(), path, "bob", Hashes().Bob, error)) << error;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::ReadFile(path), "alice:" + h + "\nbob:" + Hashes().Bob + "\n");
  EXPECT_FALSE(test::PathExists(path + ".new"));

  test::WriteFile(path, "alice:" + h + "\nbroken\n");
  EXPECT_FALSE(SetPasswordEntry(DefaultFileSystem(), path, "bob", Hashes().Bob, error));
  EXPECT_EQ(error, path + ":2: no ':' between account and hash (the file is left as it is)");
  EXPECT_EQ(test::ReadFile(path), "alice:" + h + "\nbroken\n");

  for (const char* bad : {"a/b", "a:b", "a@b", "", ".."}) {
    EXPECT_FALSE(SetPasswordEntry(DefaultFileSystem(), dir / "other", bad, h, error)) << bad;
    EXPECT_FALSE(test::PathExists(dir / "other")) << bad;
  }
}

// Run by root, the file keeps the owner and group the service reads it as.
TEST(PasswordFileEdit, TheReplacedFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  test::ScopedTempDir dir;
  const std::string path = dir / "passwords";
  test::WriteFile(path, "# accounts\n");
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  std::string error;
  ASSERT_TRUE(SetPasswordEntry(DefaultFileSystem(), path, "alice", Hashes().Alice, error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

// Logins through the server with a password file: the account's own
// password is checked as disk work, once; then it is remembered.
class PasswordLoginTest : public test::ProtocolFixture {
 protected:
  explicit PasswordLoginTest(int ADiskThreads = 0) : ProtocolFixture(ADiskThreads) {}
  void Configure(TSettings& ASettings) override {
    test::WriteFile(AppDir() + "passwords", "alice:" + Hashes().Alice + "\n");
    ASettings.PasswordFile = AppDir() + "passwords";
    ASettings.FailedLoginDelayMs = 0;
    ASettings.PerSourcePenalties = false;  // each case's refusal counts alone
  }
  void SetUp() override {
    ProtocolFixture::SetUp();
    AddAccount("alice");
    AddAccount("carol");
  }
};

TEST_F(PasswordLoginTest, OwnPasswordWaitsForCryptOnceAndRefusalsReadAsBefore) {
  const struct {
    const char* Name;
    std::string Payload;
    bool In;
    int CryptRuns;       // disk work the login waited for
    std::string Denied;  // the log's refusal, after "Access denied "
  } cases[] = {
      {"own password, first time", "alice@alice-pw", true, 1, ""},
      {"own password again", "alice@alice-pw", true, 0, ""},
      {"the shared password for an account with an entry", "alice@" + std::string(kPassword),
       false, 1, "alice - Invalid Password"},
      {"wrong password", "alice@nope", false, 1, "alice - Invalid Password"},
      {"no entry: the shared password", "carol@" + std::string(kPassword), true, 0, ""},
      // A refusal takes a crypt's time whether or not the account has an
      // entry, so the answer's time does not tell which accounts have one.
      {"no entry: someone's own password", "carol@alice-pw", false, 1,
       "carol - Invalid Password"},
      {"no such account", "dave@alice-pw", false, 1, "dave - Invalid Password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto ctx = Connect();
    TakeReplies(ctx);
    const size_t mark = Mark();
    Send(ctx, EncodeFrame('U', c.Payload));
    // A right password then waits for the look at its home directory.
    EXPECT_EQ(ctx->BlockingRuns, c.CryptRuns + (c.In ? 1 : 0));
    auto replies = TakeReplies(ctx);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Cmd, c.In ? kReady : kLoginPrompt);
    EXPECT_EQ(Record(ctx).UserName, c.In ? c.Payload.substr(0, c.Payload.find('@')) : "");
    bool denied = false;
    for (const auto& line : LinesSince(mark))
      denied = denied || line == test::P("127.0.0.1") + "Access denied " + c.Denied;
    EXPECT_EQ(denied, !c.Denied.empty());
    FServer.Connections().ServerDisconnect(ctx);
  }
}

TEST_F(PasswordLoginTest, RequiredEntriesRefuseTheSharedPasswordAlike) {
  auto book = LoadPasswordBook(FServer.Settings(), DefaultFileSystem());
  book->RequireEntries = true;
  FServer.Passwords().Replace(std::move(book));
  auto ctx = Connect();
  TakeReplies(ctx);
  const size_t mark = Mark();
  Send(ctx, EncodeFrame('U', "carol@" + std::string(kPassword)));
  auto replies = TakeReplies(ctx);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Cmd, kLoginPrompt);
  bool denied = false;
  for (const auto& line : LinesSince(mark))
    denied = denied || line == test::P("127.0.0.1") + "Access denied carol - Invalid Password";
  EXPECT_TRUE(denied);
  FServer.Connections().ServerDisconnect(ctx);
}

// A connection that notes the pool its work asks for, then runs it at once.
class TPoolNotingContext : public test::TFakeContext {
 public:
  using TFakeContext::TFakeContext;
  void RunBlockingOn(TDiskPool* APool, std::function<void()> AWork,
                     std::function<void()> ADone) override {
    Pools.push_back(APool);
    RunBlocking(std::move(AWork), std::move(ADone));
  }
  std::vector<TDiskPool*> Pools;
};

// As the server runs, with disk threads: crypt goes to a pool apart from
// the disk pool, so a crowd of logins cannot hold up the disk work.
class PasswordLoginPoolTest : public PasswordLoginTest {
 protected:
  PasswordLoginPoolTest() : PasswordLoginTest(2) {}
  // alice logs in with her own password; its check ran on a pool of its own.
  void ExpectCheckedApartFromTheDisk() {
    auto ctx = Connect<TPoolNotingContext>();
    Send(ctx, EncodeFrame('U', "alice@alice-pw"));
    ASSERT_EQ(ctx->Pools.size(), 1u);
    EXPECT_NE(ctx->Pools[0], nullptr);
    EXPECT_NE(ctx->Pools[0], FServer.Disk());
    EXPECT_EQ(Record(ctx).UserName, "alice");
    FServer.Connections().ServerDisconnect(ctx);
  }
};

TEST_F(PasswordLoginPoolTest, CryptRunsOnAPoolApartFromTheDisk) { ExpectCheckedApartFromTheDisk(); }

// The start had no password file; a reload brings one. Its checks still
// run apart from the disk work, never on the disk pool.
class PasswordFileByReloadTest : public PasswordLoginPoolTest {
 protected:
  void Configure(TSettings& ASettings) override {
    PasswordLoginPoolTest::Configure(ASettings);
    ASettings.PasswordFile.clear();
  }
};

TEST_F(PasswordFileByReloadTest, ChecksRunOnTheirOwnPool) {
  ASSERT_TRUE(FServer.Settings().PasswordFile.empty());
  FServer.Passwords().Replace(Book("alice:" + Hashes().Alice + "\n"));
  ExpectCheckedApartFromTheDisk();
}

// A connection whose password checks wait until the test lets them run.
class THeldCheckContext : public test::TFakeContext {
 public:
  using TFakeContext::TFakeContext;
  void RunBlockingOn(TDiskPool*, std::function<void()> AWork,
                     std::function<void()> ADone) override {
    ++BlockingRuns;
    Held.push_back({std::move(AWork), std::move(ADone)});
  }
  void RunHeld() {
    auto held = std::move(Held);
    Held.clear();
    for (auto& [work, done] : held) {
      work();
      done();
    }
  }
  std::vector<std::pair<std::function<void()>, std::function<void()>>> Held;
};

class PasswordCheckQueueTest : public PasswordLoginPoolTest {
 protected:
  void Configure(TSettings& ASettings) override {
    PasswordLoginPoolTest::Configure(ASettings);
    ASettings.PerSourcePenalties = true;
  }
  std::shared_ptr<THeldCheckContext> Waiting(const std::string& APeer, const std::string& AWho) {
    auto ctx = Connect<THeldCheckContext>(APeer);
    TakeReplies(ctx);
    Send(ctx, EncodeFrame('U', AWho));
    return ctx;
  }
  // How the login of ACtx ended: its one reply, or "closed".
  std::string Outcome(const std::shared_ptr<THeldCheckContext>& ACtx) {
    ACtx->RunHeld();
    if (ACtx->DisconnectCalled) return "closed";
    const auto replies = TakeReplies(ACtx);
    return replies.size() == 1 ? std::string(1, replies[0].Cmd) : "?";
  }
};

// Checks that wait are bounded per source and in all; a login that finds
// no place is refused at once, unchecked and not counted against its
// source, while a source that holds trust keeps a lane of its own.
TEST_F(PasswordCheckQueueTest, ChecksWaitingAreBoundedAndTrustedSourcesKeepTheirLane) {
  const TCheckBounds bounds;
  // A source that logged in rightly earlier holds trust.
  auto fleet = Waiting("10.9.0.1", "alice@alice-pw");
  EXPECT_EQ(Outcome(fleet), std::string(1, kReady));
  FServer.Connections().ServerDisconnect(fleet);
  std::vector<std::shared_ptr<THeldCheckContext>> flood;
  for (size_t i = 0; i < bounds.OpenPerSource; ++i) flood.push_back(Waiting("10.0.0.1", "alice@x"));
  auto extra = Waiting("10.0.0.1", "alice@y");
  EXPECT_TRUE(extra->Held.empty()) << "over the source's bound: not queued";
  const auto refused = TakeReplies(extra);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Cmd, kLoginPrompt) << "refused at once";
  EXPECT_TRUE(Logged(test::P("10.0.0.1") + "Access denied alice - too many logins waiting for their check"));
  EXPECT_FALSE(Logged(test::P("10.0.0.1") + "Access denied alice - Invalid Password"));
  EXPECT_NE(TransferLines().back().find("event=login-busy account=\"alice\""), std::string::npos);
  for (size_t i = bounds.OpenPerSource; i < bounds.Open; ++i)
    flood.push_back(Waiting("10.0.1." + std::to_string(i), "alice@x"));
  auto fresh = Waiting("10.0.2.1", "alice@zzz");
  EXPECT_TRUE(fresh->Held.empty()) << "the open lane is full";
  EXPECT_EQ(TakeReplies(fresh).size(), 1u);
  auto trusted = Waiting("10.9.0.1", "alice@alice-new");
  ASSERT_EQ(trusted->Held.size(), 1u) << "the trusted lane has room";
  EXPECT_EQ(Outcome(trusted), std::string(1, kLoginPrompt));
  for (auto& ctx : flood) EXPECT_EQ(Outcome(ctx), std::string(1, kLoginPrompt));
  EXPECT_EQ(FServer.Metrics().LoginsBusy.load(), 2);
  // Refused unchecked, the busy login cost its source nothing: with two
  // refusals checked, the fifth is the one that begins the penalty.
  const std::string penalised = "Penalised 10.0.0.1 for 30 s after refused logins";
  const auto told = [&] {
    const auto lines = SystemLogLines();
    return std::find(lines.begin(), lines.end(), penalised) != lines.end();
  };
  for (int i = 3; i <= 5; ++i) {
    SCOPED_TRACE(i);
    auto ctx = Waiting("10.0.0.1", "alice@w" + std::to_string(i));
    EXPECT_EQ(Outcome(ctx), std::string(1, kLoginPrompt));
    EXPECT_EQ(told(), i == 5);
    FServer.Connections().ServerDisconnect(ctx);
  }
  for (auto& ctx : flood) FServer.Connections().ServerDisconnect(ctx);
  for (auto& ctx : {extra, fresh, trusted}) FServer.Connections().ServerDisconnect(ctx);
}

// A check that waits runs with the password file in force when its turn
// comes; one whose connection has gone is dropped unrun and tells nothing.
TEST_F(PasswordCheckQueueTest, ACheckUsesTheFileInForceAndOneWhoseClientHasGoneIsDropped) {
  auto revoked = Waiting("10.0.0.1", "alice@alice-pw");
  FServer.Passwords().Replace(Book("alice:" + Hashes().AliceNew + "\n"));
  EXPECT_EQ(Outcome(revoked), std::string(1, kLoginPrompt)) << "refused by the new file";
  EXPECT_EQ(Record(revoked).UserName, "");
  FServer.Connections().ServerDisconnect(revoked);

  const size_t lines = TransferLines().size();
  auto gone = Waiting("10.0.0.2", "alice@alice-new");
  gone->IsConnected = false;
  gone->RunHeld();
  EXPECT_TRUE(gone->DisconnectCalled);
  EXPECT_EQ(Record(gone).UserName, "");
  EXPECT_EQ(TransferLines().size(), lines) << "no login-accepted for a closed connection";
  FServer.Connections().ServerDisconnect(gone);
  // Nothing was verified, so nothing was remembered: the next login waits for crypt.
  auto next = Waiting("10.0.0.2", "alice@alice-new");
  EXPECT_EQ(next->Held.size(), 1u);
  EXPECT_EQ(Outcome(next), std::string(1, kReady));
  FServer.Connections().ServerDisconnect(next);
}

}  // namespace
}  // namespace moxf
