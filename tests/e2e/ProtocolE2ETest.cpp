// The real program seen from the wire: the prompt, the eight login letters,
// every refusal rule, the gate before login, frames split and joined, garbage
// and bad lengths on one connection beside a working one, and the log lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <thread>

#include "RawClient.h"
#include "TestUtil.h"
#include "fleet/FleetRecord.h"
#include "platform/HostName.h"

namespace moxf::test {
namespace {

class ProtocolE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.AddAccount("john");
    ASSERT_TRUE(Server.Start()) << Server.StdErr();
  }
  std::string Users() const { return Server.Dir() + "MoxUsers/"; }
  // The pause after a refused login, the cut after a few, the penalty of an
  // address that keeps failing and the grace for transfers at a stop have
  // tests of their own; here they would only add up (a refused login is the
  // probe that shows what a connection answers next).
  TServerProcess Server{
      "[Setup]\r\nPassword=secret\r\nDebugLog=1\r\nFailedLoginDelayMs=0\r\nStopGraceSeconds=0\r\n"
      "MaxFailedLogins=0\r\nPenaltyExempt=127.0.0.1\r\n"};
};

// Seconds between a "yyyymmddhhnnss" stamp read as local time and now.
double StampSkew(const std::string& AStamp) {
  std::tm t{};
  t.tm_year = std::stoi(AStamp.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(AStamp.substr(4, 2)) - 1;
  t.tm_mday = std::stoi(AStamp.substr(6, 2));
  t.tm_hour = std::stoi(AStamp.substr(8, 2));
  t.tm_min = std::stoi(AStamp.substr(10, 2));
  t.tm_sec = std::stoi(AStamp.substr(12, 2));
  t.tm_isdst = -1;
  return std::difftime(std::time(nullptr), std::mktime(&t));
}

TEST_F(ProtocolE2E, EveryLoginLetterIsAcceptedWithReadyOrTimeStamp) {
  const std::string longName(31, 'k');  // the longest account name there is
  MakeDirs(Users() + longName);
  struct Case {
    char Letter;
    std::string Account;
    bool Stamp;
  } cases[] = {{'O', "john", false}, {'U', "john", false}, {'A', "john", false},
               {'E', "john", false}, {'a', "john", true},  {'e', "john", true},
               {'D', "john", false}, {'N', "john", false}, {'U', longName, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("letter ") + c.Letter + " account " + c.Account);
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(Server.Port()));  // the prompt 'O' with no payload came first
    TFrame f = conn.Login(c.Letter, c.Account + "@secret");
    if (!c.Stamp) {
      EXPECT_EQ(f.Cmd, 'L');
      EXPECT_EQ(f.Payload, "");
    } else {
      EXPECT_EQ(f.Cmd, 'T');
      ASSERT_TRUE(std::regex_match(f.Payload, std::regex("[0-9]{14}"))) << f.Payload;
      EXPECT_LT(std::abs(StampSkew(f.Payload)), 120.0) << f.Payload;  // no zone: local time
    }
    EXPECT_TRUE(conn.Probe(c.Letter));  // and nothing else followed the reply
  }
}

TEST_F(ProtocolE2E, EveryRefusalRuleAnswersThePromptAndLeavesTheConnectionOut) {
  WriteFile(Users() + "afile", "not a directory");
  MakeDirs(Server.Dir() + "x");  // what "../x" would reach
  MakeDirs(Users() + "a/b");
  MakeDirs(Users() + "a\\b");
  MakeDirs(Users() + "a:b");
  const std::string name32(32, 'k');
  MakeDirs(Users() + name32);
  struct Case {
    const char* What;
    std::string Payload;
    std::string Account;  // as the log line names it
    const char* Reason;   // "" when no line is written
  } cases[] = {
      {"wrong password", "john@wrong", "john", "Invalid Password"},
      {"password in other case", "john@SECRET", "john", "Invalid Password"},
      {"password cut short", "john@secre", "john", "Invalid Password"},
      {"password with more", "john@secretX", "john", "Invalid Password"},
      {"no '@'", "johnsecret", "", ""},
      {"empty payload", "", "", ""},
      {"no home directory", "nobody@secret", "nobody", "No Home Directory"},
      {"a file instead of a home directory", "afile@secret", "afile", "No Home Directory"},
      {"parent directory", "../x@secret", "../x", "No Home Directory"},
      {"slash", "a/b@secret", "a/b", "No Home Directory"},
      {"backslash", "a\\b@secret", "a\\b", "No Home Directory"},
      {"colon", "a:b@secret", "a:b", "No Home Directory"},
      {"dot", ".@secret", ".", "No Home Directory"},
      {"dot dot", "..@secret", "..", "No Home Directory"},
      {"empty account", "@secret", "", "No Home Directory"},
      {"32 characters", name32 + "@secret", name32, "No Home Directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(Server.Port()));
    TFrame f = conn.Login('U', c.Payload);
    EXPECT_EQ(f.Cmd, 'O');
    EXPECT_EQ(f.Payload, "");
    // Still not logged in: an outbox request gets the prompt, not an answer.
    conn.Send('L');
    EXPECT_EQ(conn.Next().Cmd, 'O');
  }
  ASSERT_EQ(Server.Stop(), 0);
  std::string log = Server.LogText();
  for (const auto& c : cases) {
    if (*c.Reason == '\0') continue;
    std::string line = "      127.0.0.1: Access denied " + c.Account + " - " + c.Reason;
    EXPECT_NE(log.find(line + "\r\n"), std::string::npos) << c.What << ": " << line;
  }
  EXPECT_EQ(log.find("Access denied johnsecret"), std::string::npos);
}

TEST_F(ProtocolE2E, RefusedLoginAfterAnAcceptedOneKeepsTheSession) {
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(Server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  EXPECT_EQ(conn.Login('U', "john@wrong").Cmd, 'O');
  EXPECT_EQ(conn.Login('U', "nobody@secret").Cmd, 'O');
  conn.Send('L');  // the home directory is empty: the end at once, not the prompt
  TFrame f = conn.Next();
  EXPECT_EQ(f.Cmd, 'X');
  EXPECT_EQ(f.Payload, "");
}

TEST_F(ProtocolE2E, EveryOtherFrameBeforeLoginGetsThePromptAndDoesNothing) {
  WriteFile(Server.Home("john") + "keep.txt", "stays");
  struct Case {
    char Cmd;
    std::string Payload;
  } cases[] = {
      {'u', "john@secret"},  // login letters are case-sensitive
      {'o', "john@secret"},
      {'L', ""},
      {'L', Int32Bytes(5) + "a.txt"},
      {'G', std::string(1, '\0') + "data"},
      {'Z', std::string(1, '\0')},
      {'C', Int32Bytes(5)},
      {'M', "note"},
      {'X', ""},
      {'P', std::string(1, '\0')},
      {'Q', ""},
      {'\0', ""},
      {'\xFF', "x"},
  };
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(Server.Port()));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("cmd ") + std::to_string(static_cast<uint8_t>(c.Cmd)));
    conn.Send(c.Cmd, c.Payload);
    TFrame f = conn.Next();
    EXPECT_EQ(f.Cmd, 'O');
    EXPECT_EQ(f.Payload, "");
  }
  EXPECT_TRUE(ListNames(Server.RecvDir()).empty());  // no upload was started
  EXPECT_EQ(ReadFile(Server.Home("john") + "keep.txt"), "stays");
  EXPECT_EQ(ReadFile(Server.Dir() + "FServer.ini").find("FileSequence"), std::string::npos);
}

TEST_F(ProtocolE2E, IgnoredFramesAfterLoginAreNotAnswered) {
  WriteFile(Server.Home("john") + "keep.txt", "stays");
  WriteFile(Server.Home("john") + "command.upd", "\r\n");
  struct Case {
    char Cmd;
    std::string Payload;
  } cases[] = {
      {'M', "a message"},
      {'M', ""},
      {'X', ""},
      {'X', "anything"},
      {'Q', "unknown"},
      {'P', std::string(1, '\0') + "abc"},
      {'Y', "\x01"},
      {'\0', ""},
      {'Z', ""},                    // an acknowledgement without a sequence byte
      {'Z', std::string(1, '\0')},  // and one while nothing is delivered
      {'C', "\x01"},                // a confirmation too short to count
      {'C', Int32Bytes(5)},         // and one while nothing is delivered
  };
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(Server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("cmd ") + std::to_string(static_cast<uint8_t>(c.Cmd)));
    conn.Send(c.Cmd, c.Payload);
    EXPECT_TRUE(conn.Probe('U'));  // the probe's prompt is the next frame
  }
  // A stray confirmation deleted nothing.
  EXPECT_EQ(ReadFile(Server.Home("john") + "keep.txt"), "stays");
  EXPECT_TRUE(PathExists(Server.Home("john") + "command.upd"));
}

TEST_F(ProtocolE2E, FramesSplitOverManyWritesOrJoinedInOneAreHandledInOrder) {
  // A session in one byte stream: login, an upload of one short block, an
  // outbox request (empty home), an ignored frame and a refused login.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{0}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const std::string name = "split" + std::to_string(chunk) + ".txt";
    const std::string data = RandomBytes(10, static_cast<unsigned>(chunk) + 1);
    std::string stream = EncodeFrame('U', "john@secret") + EncodeFrame('L', Int32Bytes(10) + name) +
                         EncodeFrame('G', std::string(1, '\0') + data) + EncodeFrame('L', "") +
                         EncodeFrame('M', "m") + EncodeFrame('U', "x@bad");
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(Server.Port()));
    if (chunk == 0) {
      ASSERT_TRUE(conn.SendBytes(stream));
    } else {
      for (size_t at = 0; at < stream.size(); at += chunk) {
        ASSERT_TRUE(conn.SendBytes(stream.substr(at, chunk)));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    const TFrame expected[] = {{'L', ""}, {'G', name}, {'C', Int32Bytes(10)},
                               {'L', ""}, {'X', ""},   {'O', ""}};
    for (const auto& e : expected) {
      TFrame f = conn.Next();
      EXPECT_EQ(f.Cmd, e.Cmd);
      EXPECT_EQ(f.Payload, e.Payload);
    }
    EXPECT_TRUE(conn.Quiet());
  }
  auto names = ListNames(Server.RecvDir());
  ASSERT_EQ(names.size(), 4u);
  for (const auto& n : names) {
    ASSERT_TRUE(std::regex_match(n, std::regex("[0-9A-F]{2}_john_split([0-9])\\.txt"))) << n;
    unsigned chunk = static_cast<unsigned>(n[n.size() - 5] - '0');
    EXPECT_EQ(ReadFile(Server.RecvDir() + n), RandomBytes(10, chunk + 1)) << n;
  }
}

TEST_F(ProtocolE2E, MaximumLengthFramesAreHandled) {
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(Server.Port()));
  conn.Send('Q', std::string(kMaxPayload, 'q'));
  EXPECT_EQ(conn.Next().Cmd, 'O');
  std::string login = "john@secret";
  login += std::string(kMaxPayload - login.size(), 'p');  // beyond 99 password characters
  EXPECT_EQ(conn.Login('U', login).Cmd, 'O');
  EXPECT_TRUE(conn.LoginJohn('U'));
  conn.Send('M', std::string(kMaxPayload, 'm'));
  EXPECT_TRUE(conn.Probe('U'));
}

TEST_F(ProtocolE2E, GarbageNeverDisturbsAnotherConnectionOrTheStop) {
  TRawClient good;
  ASSERT_TRUE(good.Connect(Server.Port()));
  ASSERT_TRUE(good.LoginJohn('U'));

  std::vector<std::unique_ptr<TRawClient>> junk;
  // Random bytes before login.
  for (unsigned seed = 1; seed <= 8; ++seed) {
    auto c = std::make_unique<TRawClient>();
    ASSERT_TRUE(c->Connect(Server.Port()));
    c->SendBytes(RandomBytes(3000, seed));
    junk.push_back(std::move(c));
  }
  // Well-framed frames with random letters and payloads after login: every
  // handler meets input it does not expect.
  const std::string letters = "LLLGGGZZCCMXOUAEaeDNPQ";
  for (unsigned seed = 11; seed <= 14; ++seed) {
    auto c = std::make_unique<TRawClient>();
    ASSERT_TRUE(c->Connect(Server.Port()));
    ASSERT_TRUE(c->LoginJohn('U'));
    std::string bytes = RandomBytes(200 * 3, seed);
    std::string stream;
    for (size_t i = 0; i < 200; ++i) {
      char cmd = letters[static_cast<uint8_t>(bytes[3 * i]) % letters.size()];
      size_t len = static_cast<uint8_t>(bytes[3 * i + 1]) % 40;
      if (cmd == 'G' && (bytes[3 * i + 2] & 1)) len = 512 + (bytes[3 * i + 2] & 2);
      stream += EncodeFrame(cmd, RandomBytes(len, seed * 1000 + static_cast<unsigned>(i)));
    }
    // A last request whose go-ahead shows that every frame before it was handled.
    stream += EncodeFrame('L', Int32Bytes(1) + "end-marker");
    c->SendBytes(stream);
    bool handled = false;
    while (!handled) {
      TFrame f = c->Next();
      if (f.Cmd == 0) break;
      handled = f.Cmd == 'G' && f.Payload == "end-marker";
    }
    EXPECT_TRUE(handled) << "seed " << seed;
    junk.push_back(std::move(c));
  }
  // A frame that never completes, and a header that never completes.
  for (const std::string& stall : {std::string("U\xFF\x7F") + "john@", std::string("L\x05")}) {
    auto c = std::make_unique<TRawClient>();
    ASSERT_TRUE(c->Connect(Server.Port()));
    c->SendBytes(stall);
    junk.push_back(std::move(c));
  }

  // The logged-in neighbour goes on as before.
  const std::string data = RandomBytes(1500, 99);
  std::string why;
  EXPECT_EQ(good.Upload("good.bin", data, 512, &why), 1500) << why;
  good.Send('L');
  EXPECT_EQ(good.Next().Cmd, 'X');
  // Half the junk goes away, some of it with a reset; the rest is still open at the stop.
  for (size_t i = 0; i < junk.size(); i += 2) {
    if (i % 4 == 0)
      junk[i]->Conn().AbortiveClose();
    else
      junk[i]->Close();
  }
  EXPECT_TRUE(good.Probe('U'));
  TRawClient late;
  ASSERT_TRUE(late.Connect(Server.Port()));
  EXPECT_TRUE(late.LoginJohn('A'));

  bool found = false;
  for (const auto& n : ListNames(Server.RecvDir())) {
    EXPECT_TRUE(n.find("_john_") != std::string::npos) << n;
    if (n.ends_with("_john_good.bin")) {
      found = true;
      EXPECT_EQ(ReadFile(Server.RecvDir() + n), data);
    }
  }
  EXPECT_TRUE(found);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Server.Stop(SIGTERM, 5000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Nothing was written outside the receive and log directories but the
  // fleet record's two files.
  const std::string fleet = "fleet-" + FleetInstanceName(HostName(), Server.Port());
  std::vector<std::string> expected = {"FServer.ini", "MoxFServ", "MoxUsers", "Recv",
                                       fleet + ".journal", fleet + ".rec", "log", "server.err"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListNames(Server.Dir()), expected);
  EXPECT_EQ(ListNames(Users()), std::vector<std::string>{"john"});
  // A reset peer may cost a failed write; nothing may fail inside a handler.
  EXPECT_EQ(Server.LogText().find("Exception: in ServerExecute"), std::string::npos);
  EXPECT_EQ(Server.LogText().find("Exception during connect"), std::string::npos);
}

TEST_F(ProtocolE2E, NegativeLengthClosesOnlyThatConnection) {
  TRawClient good;
  ASSERT_TRUE(good.Connect(Server.Port()));
  ASSERT_TRUE(good.LoginJohn('U'));
  struct Case {
    const char* What;
    bool LoggedIn;
    std::vector<std::string> Writes;
    char FirstReply;  // answered before the bad frame, 0 for none
  } cases[] = {
      {"before login", false, {"U\xFF\xFF"}, 0},
      {"after login", true, {std::string("G\x00\x80", 3) + "data"}, 0},
      {"behind a good frame in the same write",
       true,
       {EncodeFrame('U', "x@bad") + "L\xFF\xFF"},
       'O'},
      {"header split over three writes", true, {"Z", "\xFF", "\xFF"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TRawClient bad;
    ASSERT_TRUE(bad.Connect(Server.Port()));
    if (c.LoggedIn) {
      ASSERT_TRUE(bad.LoginJohn('U'));
    }
    for (const auto& w : c.Writes) {
      bad.SendBytes(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (c.FirstReply) {
      EXPECT_EQ(bad.Next().Cmd, c.FirstReply);
    }
    EXPECT_TRUE(bad.ClosedWithin(2000));
    EXPECT_TRUE(good.Probe('U'));
  }
  EXPECT_EQ(Server.Stop(), 0);
}

TEST(ProtocolE2ELog, PeerIsRightAlignedAndNoPasswordIsLogged) {
  const std::string password = "se@cr3t!x";
  // Many refused logins on one connection: neither paused nor cut here.
  TServerProcess server("[Setup]\r\nPassword=" + password +
                        "\r\nDebugLog=1\r\nFailedLoginDelayMs=0\r\nMaxFailedLogins=0\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  const std::vector<std::string> wrong = {"wr@ngpass1", "SE@CR3T!X", "se@cr3t!", "se@cr3t!xy"};
  {
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(server.Port()));
    for (char letter : std::string("OUAEaeDN")) {
      TFrame f = conn.Login(letter, "john@" + password);  // only the first '@' separates
      EXPECT_TRUE(f.Cmd == 'L' || f.Cmd == 'T') << letter;
      for (const auto& w : wrong) EXPECT_EQ(conn.Login(letter, "john@" + w).Cmd, 'O') << w;
    }
    EXPECT_EQ(conn.Login('U', "nobody@" + password).Cmd, 'O');
  }
  bool v6 = false;
  {
    TRawClient conn6;
    if (conn6.Connect(server.Port(), "::1")) {
      v6 = true;
      EXPECT_TRUE(conn6.LoginJohn('U', password));
    }
  }
  ASSERT_EQ(server.Stop(), 0);
  std::string log = server.LogText();
  EXPECT_NE(log.find(" - " + std::string(6, ' ') + "127.0.0.1: Connection\r\n"), std::string::npos)
      << log;
  if (v6) {
    EXPECT_NE(log.find(" - " + std::string(12, ' ') + "::1: Connection\r\n"), std::string::npos)
        << log;
  }
  EXPECT_NE(log.find("      127.0.0.1: Access denied john - Invalid Password"), std::string::npos);
  EXPECT_NE(log.find("      127.0.0.1: Read 'U' plus 14 byte(s) - john\r\n"), std::string::npos);
  // Every line about a connection starts with the padded peer right after the time.
  std::regex v4line(R"(\d\d:\d\d:\d\d\.\d{3} \d\d/\d\d/\d\d -       127\.0\.0\.1: .*)");
  size_t start = 0, count = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find("127.0.0.1") != std::string::npos) {
      ++count;
      EXPECT_TRUE(std::regex_match(line, v4line)) << line;
    }
    start = end + 2;
  }
  EXPECT_GT(count, 20u);
  for (const std::string& secret : {password, std::string("cr3t"), std::string("CR3T"),
                                    std::string("ngpass"), std::string("@se")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace moxf::test
