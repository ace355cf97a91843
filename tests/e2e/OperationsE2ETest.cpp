// What an operator sees of the real program: the transfer log of a scripted
// session, its fail2ban filter, the metrics file, the upload hook, and a stop
// that lets a running upload finish.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "RawClient.h"
#include "TestUtil.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;

// The transfer log's lines as maps of their fields ("time", "event", ...),
// without the counts of connections that never tried to log in.
std::vector<std::map<std::string, std::string>> Events(const std::string& AText) {
  // The quoted alternative is tried first, so a value with spaces stays whole and an escaped quote
  // inside does not end it: name="one two" gives one field, not a cut-off "one. Anything unquoted
  // runs to the next space and may be empty.
  static const std::regex field(R"re((\w+)=("(?:[^"\\]|\\.)*"|\S*))re");
  std::vector<std::map<std::string, std::string>> out;
  // Only lines that end in a newline count. Tests poll the log while the server writes it, so a
  // half-written last line is left for the next look.
  for (size_t at = 0, end; (end = AText.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = AText.substr(at, end - at);
    std::map<std::string, std::string> e;
    // The time is the line's first word and has no key, so the field pattern cannot find it.
    e["time"] = line.substr(0, line.find(' '));
    for (std::sregex_iterator it(line.begin(), line.end(), field), stop; it != stop; ++it) {
      std::string v = (*it)[2];
      // Only the outer quotes go; escapes inside stay as the log wrote them, so expected values
      // must be spelled in escaped form.
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      e[(*it)[1]] = v;
    }
    // The start's own readiness probe connects and leaves without a word.
    if (e["event"] == "unauthenticated-closed") continue;
    // The lookup above created an "event" entry even for a line without one, so at("event") in
    // Only cannot throw for these maps.
    out.push_back(std::move(e));
  }
  return out;
}

// Keeps the log's order, so index n of the result is the nth event of that kind. Callers check the
// size before they index where the number may differ.
std::vector<std::map<std::string, std::string>> Only(
    const std::vector<std::map<std::string, std::string>>& AEvents, const std::string& AEvent) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& e : AEvents)
    if (e.at("event") == AEvent) out.push_back(e);
  return out;
}

// Waits (bounded) until APred holds.
template <typename F>
bool Eventually(F APred) {
  // 500 tries with 10 ms between them wait about 5 seconds, plus the time APred itself takes. A
  // server limit tested through this has to be well below that.
  for (int i = 0; i < 500; ++i) {
    if (APred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return APred();
}

TEST(TransferLogE2E, ASessionLeavesExactlyItsEventsWithDebugLogOff) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\nDebugLog=0\r\nMetricsFile=moxf.prom\r\n");
  server.AddAccount("john");
  server.AddAccount("mary");
  // Lies in john's home before he logs in; it is the one file his outbox request below delivers.
  WriteFile(server.Home("john") + "orders.txt", RandomBytes(2000, 1));
  ASSERT_TRUE(server.Start()) << server.StdErr();

  // Two accounts from one address at once, told apart by their session ids.
  TRawClient john, mary;
  ASSERT_TRUE(john.Connect(server.Port()));
  ASSERT_TRUE(mary.Connect(server.Port()));
  ASSERT_TRUE(john.LoginJohn('U'));
  // The refusal leaves the connection open and the right login follows on it, so mary's refused
  // and accepted events must share one session id.
  EXPECT_EQ(mary.Login('U', "mary@wrong").Cmd, kLoginPrompt);
  EXPECT_EQ(mary.Login('U', "mary@secret").Cmd, kReady);
  std::string why;
  // Each call waits for the server's answer before the next begins. That makes the order of the
  // first seven events fixed although two connections are open.
  ASSERT_EQ(john.Upload("C:\\data\\a.txt", RandomBytes(1000, 2), 512, &why), 1000) << why;
  ASSERT_EQ(mary.Upload("b.txt", RandomBytes(700, 3), 512, &why), 700) << why;
  ASSERT_EQ(john.Upload("c.txt", RandomBytes(5, 4), 512, &why), 5) << why;
  std::vector<TDelivered> got;
  ASSERT_TRUE(john.ReceiveOutbox(512, got, why)) << why;
  ASSERT_EQ(got.size(), 1u);
  john.Close();
  // John's close must be logged before the stop. Otherwise the stop could end his connection too,
  // and the reason "client" and the order of the two closes would not be certain.
  ASSERT_TRUE(Eventually([&] { return Only(Events(server.TransferLogText()), "closed").size() == 1; }))
      << server.TransferLogText();
  // Mary is still connected here on purpose: the stop is what closes her, with the reason
  // "shutdown".
  ASSERT_EQ(server.Stop(), 0);

  const auto events = Events(server.TransferLogText());
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.at("event") + " " + e.at("account"));
  // Connections end in their own order; everything before is the script's.
  ASSERT_EQ(kinds.size(), 9u) << server.TransferLogText();
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 7),
            (std::vector<std::string>{"login-accepted john", "login-refused mary",
                                      "login-accepted mary", "upload-done john",
                                      "upload-done mary", "upload-done john", "delivered john"}));
  const auto uploads = Only(events, "upload-done");
  // A backslash is logged as \x5C, and Events leaves that escape alone, so C:\data\a.txt reads
  // back in this form.
  EXPECT_EQ(uploads[0].at("name"), "C:\\x5Cdata\\x5Ca.txt");
  // The stored name drops the client's directories and starts with a number that runs on across
  // accounts: 01 for john, 02 for mary, 03 for john again.
  EXPECT_EQ(uploads[0].at("stored"), "01_john_a.txt");
  EXPECT_EQ(uploads[0].at("bytes"), "1000");
  EXPECT_EQ(uploads[1].at("stored"), "02_mary_b.txt");
  EXPECT_EQ(uploads[2].at("stored"), "03_john_c.txt");
  EXPECT_EQ(uploads[2].at("bytes"), "5");
  const auto delivered = Only(events, "delivered").at(0);
  EXPECT_EQ(delivered.at("path"), server.Home("john") + "orders.txt");
  EXPECT_EQ(delivered.at("bytes"), "2000");
  EXPECT_EQ(delivered.at("deleted"), "yes");
  EXPECT_EQ(Only(events, "login-refused").at(0).at("reason"), "Invalid Password");
  const auto closed = Only(events, "closed");
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].at("account"), "john");
  EXPECT_EQ(closed[0].at("reason"), "client");
  EXPECT_EQ(closed[1].at("reason"), "shutdown");
  // Every line: an ISO time with its offset, the full peer and its port; one
  // id per connection, distinct between the two.
  std::set<std::string> johnIds, maryIds;
  for (const auto& e : events) {
    EXPECT_TRUE(std::regex_match(e.at("time"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
        << e.at("time");
    EXPECT_EQ(e.at("peer"), "127.0.0.1");
    EXPECT_NE(e.at("port"), "0");
    (e.at("account") == "john" ? johnIds : maryIds).insert(e.at("sess"));
  }
  EXPECT_EQ(johnIds.size(), 1u);
  EXPECT_EQ(maryIds.size(), 1u);
  EXPECT_NE(*johnIds.begin(), *maryIds.begin());
  // The message log holds only its frame.
  EXPECT_EQ(LogLineTexts(server.LogText()), (std::vector<std::string>{"Start Log", "End Log"}));

  // The metrics file, written at the stop, counts the same session.
  std::map<std::string, double> m;
  std::string error;
  ASSERT_TRUE(ParsePrometheus(ReadFile(server.Dir() + "moxf.prom"), m, error)) << error;
  EXPECT_EQ(m["moxfserv_connections_total"], 3);  // the start's readiness probe is one
  EXPECT_EQ(m["moxfserv_connections_open"], 0);
  EXPECT_EQ(m["moxfserv_logins_total{result=\"accepted\"}"], 2);
  EXPECT_EQ(m["moxfserv_logins_total{result=\"refused\"}"], 1);
  EXPECT_EQ(m["moxfserv_uploads_total{result=\"done\"}"], 3);
  // The three uploads together: 1000 + 700 + 5 bytes.
  EXPECT_EQ(m["moxfserv_upload_bytes_total{result=\"done\"}"], 1705);
  EXPECT_EQ(m["moxfserv_deliveries_total{result=\"done\"}"], 1);
  EXPECT_EQ(m["moxfserv_delivery_bytes_total{result=\"done\"}"], 2000);
  // The bound is seconds since 1970, so a zero or a time counted from the server's start would
  // fail.
  EXPECT_GT(m["moxfserv_last_upload_timestamp_seconds"], 1.7e9);
}

TEST(TransferLogE2E, CutTransfersAreLoggedAsFailedAndAborted) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\nStopGraceSeconds=0\r\n");
  server.AddAccount("john");
  // Twenty blocks of 512 bytes, so that the delivery is far from done when the client leaves after
  // the announcement.
  WriteFile(server.Home("john") + "big.bin", RandomBytes(20 * 512, 5));
  ASSERT_TRUE(server.Start()) << server.StdErr();
  {
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(server.Port()));
    ASSERT_TRUE(conn.LoginJohn('U'));
    ASSERT_TRUE(conn.StartUpload("half.bin", 2000));
    ASSERT_EQ(conn.SendBlock(0, RandomBytes(512, 6)).Cmd, kBlockAck);
    conn.Send(kOutboxRequest);  // ends the upload, starts a delivery
    // Waiting for the announcement makes sure the delivery has begun before the scope closes the
    // connection; without it there might be nothing to abort.
    EXPECT_EQ(conn.Next().Cmd, kFileAnnounce);
  }  // gone in the middle of the file
  // The upload ended by the request is written off on the disk pool, in no
  // fixed order with the connection's end.
  ASSERT_TRUE(Eventually([&] {
    // Both conditions are judged on one reading of the log, whichever of the two lines was written
    // first.
    const auto events = Events(server.TransferLogText());
    return Only(events, "closed").size() == 1 && !Only(events, "upload-failed").empty();
  }));
  const auto events = Events(server.TransferLogText());
  const auto failed = Only(events, "upload-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("name"), "half.bin");
  EXPECT_EQ(failed[0].at("temp"), "01_john_half.bin.rcv");
  EXPECT_EQ(failed[0].at("reason"), "ended by a new request");
  const auto aborted = Only(events, "delivery-aborted");
  ASSERT_EQ(aborted.size(), 1u) << server.TransferLogText();
  EXPECT_EQ(aborted[0].at("path"), server.Home("john") + "big.bin");
  EXPECT_EQ(aborted[0].at("reason"), "connection closed");
  // A delivered file is deleted, an aborted one must stay for the next attempt.
  EXPECT_TRUE(PathExists(server.Home("john") + "big.bin"));
  EXPECT_EQ(server.Stop(), 0);
}

TEST(TransferLogE2E, ConnectAndCloseChurnIsSummedUpInOneLine) {
  TServerProcess server("[Setup]\r\nPassword=secret\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  // Each client goes out of scope at the end of its round, which closes its connection without a
  // login.
  for (int i = 0; i < 300; ++i) {
    TRawClient churn;
    ASSERT_TRUE(churn.Connect(server.Port()));
  }
  TRawClient john;
  ASSERT_TRUE(john.Connect(server.Port()));
  ASSERT_TRUE(john.LoginJohn());
  john.Close();
  ASSERT_TRUE(Eventually([&] { return Only(Events(server.TransferLogText()), "closed").size() == 1; }));
  ASSERT_EQ(server.Stop(), 0);
  // The raw text is counted because Events leaves out the very line this test is about. The string
  // also has to outlive the match below, which points into it.
  const std::string text = server.TransferLogText();
  size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 3u) << text;  // john's login and close, and the count of the rest
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(event=unauthenticated-closed count=(\d+) client=\d+ .*since=)")))
      << text;
  EXPECT_EQ(m[1], "301") << "the start's readiness probe is one";
}

TEST(TransferLogE2E, TheFail2banFilterFindsEveryRefusedLoginAndNothingElse) {
  if (std::system("command -v fail2ban-regex >/dev/null") != 0) GTEST_SKIP() << "no fail2ban";
  TServerProcess server("[Setup]\r\nPassword=secret\r\nFailedLoginDelayMs=0\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(server.Port()));
  EXPECT_EQ(conn.Login('U', "john@nope").Cmd, kLoginPrompt);
  EXPECT_EQ(conn.Login('U', "x\" peer=10.9.9.9 event=login-refused@secret").Cmd, kLoginPrompt);
  EXPECT_EQ(conn.Login('U', "john@secret").Cmd, kReady);
  ASSERT_EQ(server.Stop(), 0);
  std::string log;
  // The log's full name is not fixed here, so it is found by its prefix; rfind with position 0
  // matches only at the start.
  for (const auto& n : ListNames(server.Dir() + "log/"))
    if (n.rfind("Transfer", 0) == 0) log = server.Dir() + "log/" + n;
  const std::string out = server.Dir() + "f2b.out";
  // The single quotes keep the shell from splitting the paths. Error output goes into the same
  // file, so any complaint breaks the exact comparison below and is shown when the command fails.
  const std::string cmd = "fail2ban-regex -o ip '" + log + "' '" MOXF_SOURCE_DIR
                          "/contrib/fail2ban/filter.d/moxfserv.conf' >'" + out + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(out);
  // Two refusals give two lines with the real peer; the accepted login adds none.
  EXPECT_EQ(ReadFile(out), "127.0.0.1\n127.0.0.1\n");
}

class HookE2E : public ::testing::Test {
 protected:
  // Writes ABody as an executable shell script and returns its path for UploadCommand. A second
  // call in the same test replaces the first script.
  std::string Hook(const std::string& ABody) {
    const std::string path = FTools.Path() + "hook.sh";
    WriteFile(path, "#!/bin/sh\n" + ABody);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  ScopedTempDir FTools;  // outside the program directory
};

TEST_F(HookE2E, RunsOncePerStoredUploadWithItsArguments) {
  const std::string calls = FTools.Path() + "calls";
  // Prints the three arguments unchanged, parted by bars, and ends with a newline, so counting
  // newlines counts finished calls.
  const std::string hook =
      Hook("printf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" >> '" + calls + "'\n");
  TServerProcess server("[Setup]\r\nPassword=secret\r\nUploadCommand=" + hook + "\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  std::string why;
  ASSERT_EQ(conn.Upload("Docs\\one two.txt", "1", 512, &why), 1) << why;
  ASSERT_TRUE(conn.StartUpload("failed.bin", 9000));  // never finished: no hook
  ASSERT_EQ(conn.Upload("$(reboot).txt", "2", 512, &why), 1) << why;
  ASSERT_TRUE(Eventually([&] {
    const std::string text = ReadFile(calls);
    return std::count(text.begin(), text.end(), '\n') == 2;
  }));
  // The unfinished upload used up number 02, hence 01 and 03. The text $(reboot) arrives
  // literally, which shows that no shell expanded the client's file name.
  EXPECT_EQ(ReadFile(calls), server.RecvDir() + "01_john_one two.txt|john|Docs\\one two.txt\n" +
                                 server.RecvDir() + "03_john_$(reboot).txt|john|$(reboot).txt\n");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Only(Events(server.TransferLogText()), "hook").size(), 2u);
}

TEST_F(HookE2E, AHangingHookIsKilledAndUploadsGoOnMeanwhile) {
  const std::string hook = Hook("sleep 60\n");
  TServerProcess server("[Setup]\r\nPassword=secret\r\nUploadCommand=" + hook +
                        "\r\nUploadCommandTimeout=2\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  std::string why;
  // All ten uploads have to be through before the first hook reaches its limit of 2 seconds, or
  // the check for no hook event below fails.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(conn.Upload("f" + std::to_string(i), RandomBytes(3000, 7), 512, &why), 3000) << why;
  // All ten were stored while the first hook still hung.
  EXPECT_TRUE(Only(Events(server.TransferLogText()), "hook").empty());
  EXPECT_EQ(Only(Events(server.TransferLogText()), "upload-done").size(), 10u);
  ASSERT_TRUE(Eventually([&] { return !Only(Events(server.TransferLogText()), "hook").empty(); }));
  const auto first = Only(Events(server.TransferLogText()), "hook").at(0);
  EXPECT_EQ(first.at("result"), "killed");
  EXPECT_EQ(server.Stop(), 0);  // the next hook is killed at its limit too (inside the grace), the rest dropped
}

TEST_F(HookE2E, AStopWritesWhatItMustFirstAndKillsAHookStillRunningWhenTheGraceEnds) {
  const std::string pidFile = FTools.Path() + "hook.pid";
  // The pid is written to a side file and then renamed, so once pidFile exists its number is
  // complete. The background sleep is a second process that would outlive the script if only the
  // shell were killed.
  const std::string hook = Hook("echo $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" +
                                pidFile + "'\nsleep 60 & sleep 60\n");
  // The hook's own limit lies far beyond the grace.
  TServerProcess server("[Setup]\r\nPassword=secret\r\nUploadCommand=" + hook +
                        "\r\nUploadCommandTimeout=30\r\nStopGraceSeconds=2\r\n"
                        "MetricsFile=moxf.prom\r\n");
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  TRawClient conn;
  ASSERT_TRUE(conn.Connect(server.Port()));
  ASSERT_TRUE(conn.LoginJohn('U'));
  std::string why;
  ASSERT_EQ(conn.Upload("a.txt", "1", 512, &why), 1) << why;
  ASSERT_TRUE(Eventually([&] { return PathExists(pidFile); }));
  // The shell's pid is used as the group's id, which holds only when the server starts the hook as
  // leader of its own process group.
  const pid_t group = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
  conn.Close();

  const auto stopped = std::chrono::steady_clock::now();
  ::kill(server.Pid(), SIGTERM);
  // The counter, the metrics and "End Log" are written while the hook still runs.
  ASSERT_TRUE(Eventually([&] { return server.LogText().find(" - End Log") != std::string::npos; }));
  EXPECT_TRUE(server.Running());
  EXPECT_TRUE(GroupRunning(group));
  // The one upload took number 1, so the saved sequence stands at 2.
  EXPECT_NE(ReadFile(server.Dir() + "FServer.ini").find("FileSequence=2"), std::string::npos);
  EXPECT_NE(ReadFile(server.Dir() + "moxf.prom").find("moxfserv_uploads_total{result=\"done\"} 1"),
            std::string::npos);
  // The grace ends: the hook and what it started are killed, and the server ends.
  EXPECT_EQ(server.Stop(0, 5000), 0);
  // Far less than the hook's own limit of 30 seconds or its sleep of 60, so only the grace of 2
  // seconds can have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  EXPECT_TRUE(Eventually([&] { return !GroupRunning(group); }));
  const auto hooks = Only(Events(server.TransferLogText()), "hook");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].at("result"), "killed");
  // Tells this kill from one at the hook's own time limit.
  EXPECT_EQ(hooks[0].at("reason"), "shutdown");
}

TEST(StopE2E, ARunningUploadFinishesInsideTheGraceAndIsCutAfterIt) {
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished inside the grace" : "cut after it");
    TServerProcess server("[Setup]\r\nPassword=secret\r\nStopGraceSeconds=2\r\n");
    server.AddAccount("john");
    ASSERT_TRUE(server.Start()) << server.StdErr();
    TRawClient conn;
    ASSERT_TRUE(conn.Connect(server.Port()));
    ASSERT_TRUE(conn.LoginJohn('U'));
    // 1546 bytes: three full blocks and a last one of 10, sent as blocks 0 to 3.
    const std::string data = RandomBytes(3 * 512 + 10, 8);
    ASSERT_TRUE(conn.StartUpload("late.bin", static_cast<int32_t>(data.size())));
    // The acknowledged first block proves that the upload is running before the signal is sent.
    ASSERT_EQ(conn.SendBlock(0, data.substr(0, 512)).Cmd, kBlockAck);
    ::kill(server.Pid(), SIGTERM);
    // The listener closes at once: no new connection is taken.
    EXPECT_TRUE(Eventually([&] {
      // A new client for each try; one that still gets in closes again at the end of the try.
      TRawClient probe;
      return !probe.Connect(server.Port());
    }));
    if (finish) {
      ASSERT_EQ(conn.SendBlock(1, data.substr(512, 512)).Cmd, kBlockAck);
      ASSERT_EQ(conn.SendBlock(2, data.substr(1024, 512)).Cmd, kBlockAck);
      // The last 10 bytes complete the announced size, so the answer is kUploadDone instead of
      // another kBlockAck, and the file already has its final name.
      TFrame done = conn.SendBlock(3, data.substr(1536));
      EXPECT_EQ(done.Cmd, kUploadDone);
      EXPECT_EQ(ReadFile(server.RecvDir() + "01_john_late.bin"), data);
    } else {
      EXPECT_TRUE(conn.ClosedWithin(4000));  // the grace ends, the connection goes
      EXPECT_FALSE(PathExists(server.RecvDir() + "01_john_late.bin"));
    }
    EXPECT_EQ(server.Stop(0, 5000), 0);  // signal 0: only waits for the end
  }
}

}  // namespace
}  // namespace moxf::test
