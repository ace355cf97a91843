// The event-driven TCP server on loopback: the handlers of a connection in
// order, output appended by a handler reaching the peer in order, input that
// waits for disk work, disconnects from other threads, read and write
// failures, and a deactivation that waits for every disconnect handler.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "platform/DiskPool.h"
#include "platform/TcpClient.h"
#include "platform/TcpServer.h"

namespace moxf {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;  // the most any step waits for the server

std::string Pattern(size_t ALen) {
  std::string s(ALen, '\0');
  for (size_t i = 0; i < ALen; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A gate that handlers wait at until the test opens it; it opens by itself
// when the test ends, so a failed check cannot leave a loop blocked.
class TGate {
 public:
  ~TGate() { Open(); }
  void Open() {
    {
      std::lock_guard<std::mutex> g(FMutex);
      FOpen = true;
    }
    FCond.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(FMutex);
    FCond.wait(g, [this] { return FOpen; });
  }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FOpen = false;
};

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.DefaultPort = 0;
    FServer.Loops = 2;
    FServer.OnConnect = [this](const auto& ACtx) {
      Event("C", [&] {
        FLast = ACtx;
        FPeer = ACtx->PeerIP();
      });
      ACtx->Out += "hi";
    };
    // By default every byte is echoed.
    FServer.OnInput = [this](const auto& ACtx, const char* AData, size_t ALen) {
      Event("", [&] {
        FInput.append(AData, ALen);
        ++FInputCalls;
      });
      ACtx->Out.append(AData, ALen);
    };
    FServer.OnDisconnect = [this](const auto&) { Event("D"); };
    FServer.OnReadFailure = [this](const auto&, const std::string& AText) {
      Event("R", [&] { FReadError = AText; });
    };
    FServer.OnWriteFailure = [this](const auto&, const std::string& AOut, size_t ASent,
                                    const std::string& AError) {
      Event("W", [&] {
        FUnsent = AOut.size() - ASent;
        FWriteError = AError;
      });
    };
    FServer.OnException = [this](const auto&, const std::string& AText) {
      Event("E", [&] { FException = AText; });
    };
  }
  void TearDown() override {
    FGate.Open();
    FServer.Deactivate();
  }

  // Records an event (and whatever AAlso changes) under the lock and wakes the test.
  void Event(const std::string& AMark, const std::function<void()>& AAlso = {}) {
    {
      std::lock_guard<std::mutex> g(FMutex);
      FEvents += AMark;
      if (AAlso) AAlso();
    }
    FCond.notify_all();
  }
  template <typename TPred>
  bool WaitUntil(TPred APred, std::chrono::milliseconds ATimeout = kWait) {
    std::unique_lock<std::mutex> g(FMutex);
    return FCond.wait_for(g, ATimeout, APred);
  }
  std::string Events() {
    std::lock_guard<std::mutex> g(FMutex);
    return FEvents;
  }
  size_t Count(char AEvent) {
    std::string ev = Events();
    return static_cast<size_t>(std::count(ev.begin(), ev.end(), AEvent));
  }
  // A client connected to the server that has read the greeting.
  bool Open(TTcpClient& AClient) {
    std::string error;
    if (!AClient.Connect("127.0.0.1", FServer.BoundPort(), error)) return false;
    AClient.SetReceiveTimeout(5000);
    char hi[2];
    return AClient.RecvExact(hi, 2) && std::string(hi, 2) == "hi";
  }
  std::string Recv(TTcpClient& AClient, size_t ALen) {
    std::string s(ALen, '\0');
    if (!AClient.RecvExact(s.data(), ALen)) return "<failed>";
    return s;
  }
  std::shared_ptr<TConnContext> Last() {
    std::lock_guard<std::mutex> g(FMutex);
    return FLast;
  }

  std::mutex FMutex;
  std::condition_variable FCond;
  std::string FEvents, FPeer, FInput, FReadError, FWriteError, FException;
  int FInputCalls = 0;
  std::atomic<int> FConnections{0};
  size_t FUnsent = 0;
  std::shared_ptr<TConnContext> FLast;
  TGate FGate;  // opened in TearDown, before the server and the pool end
  TDiskPool FPool{1};
  TTcpServer FServer;  // last: its loops end before what the handlers touch
};

TEST_F(TcpServerTest, ServesAConnectionAndRunsDisconnectWhenThePeerCloses) {
  FServer.Activate();
  ASSERT_TRUE(FServer.Active());
  ASSERT_GT(FServer.BoundPort(), 0);
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.SendAll("hello", 5));
  EXPECT_EQ(Recv(c, 5), "hello");
  {
    std::lock_guard<std::mutex> g(FMutex);
    EXPECT_EQ(FPeer, "127.0.0.1");
    EXPECT_TRUE(FLast->Connected());
  }
  c.Close();
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('D') != std::string::npos; }));
  // The orderly close is no failure.
  EXPECT_EQ(Events(), "CD");
  EXPECT_FALSE(Last()->Connected());
}

TEST_F(TcpServerTest, BytesSentJustBeforeTheCloseReachOnInputBeforeTheDisconnect) {
  FServer.OnInput = [this](const auto&, const char* AData, size_t ALen) {
    Event("", [&] { FInput.append(AData, ALen); });
  };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  const std::string burst = Pattern(300 * 1024);
  ASSERT_TRUE(c.SendAll(burst.data(), burst.size()));
  c.Close();
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('D') != std::string::npos; }));
  std::lock_guard<std::mutex> g(FMutex);
  EXPECT_EQ(FEvents, "CD");
  EXPECT_EQ(FInput.size(), burst.size());
  EXPECT_TRUE(FInput == burst) << "the bytes arrived changed or out of order";
}

TEST_F(TcpServerTest, ManyFramesInOneWriteAllReachOnInput) {
  FServer.OnInput = [this](const auto&, const char* AData, size_t ALen) {
    Event("", [&] {
      FInput.append(AData, ALen);
      ++FInputCalls;
    });
  };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  // 300 small frames in one write: reads are not cut at frame boundaries.
  std::string frames;
  for (int i = 0; i < 300; ++i) {
    std::string payload = "f" + std::to_string(i);
    frames += std::string{'M', static_cast<char>(payload.size()), '\0'} + payload;
  }
  ASSERT_TRUE(c.SendAll(frames.data(), frames.size()));
  ASSERT_TRUE(WaitUntil([&] { return FInput.size() >= frames.size(); }));
  std::lock_guard<std::mutex> g(FMutex);
  EXPECT_EQ(FInput, frames);
  EXPECT_LT(FInputCalls, 300);
}

TEST_F(TcpServerTest, OutputAppendedInHandlersReachesThePeerInOrder) {
  // 'a' asks for far more output than the socket takes at once; 'b' for a
  // short reply, which must follow it; every other byte is echoed.
  const std::string big = Pattern(16 * 1024 * 1024);
  FServer.OnInput = [&](const auto& ACtx, const char* AData, size_t ALen) {
    for (size_t i = 0; i < ALen; ++i) {
      if (AData[i] == 'a')
        ACtx->Out += big;
      else if (AData[i] == 'b')
        ACtx->Out += "<b>";
      else
        ACtx->Out += AData[i];
    }
  };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  // The client sends everything before it reads anything.
  ASSERT_TRUE(c.SendAll("1a2b3", 5));
  std::string want = "1" + big + "2<b>3";
  std::string got = Recv(c, want.size());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "output out of order or changed";
  // The connection still serves afterwards.
  ASSERT_TRUE(c.SendAll("xb", 2));
  EXPECT_EQ(Recv(c, 4), "x<b>");
  EXPECT_EQ(Count('W'), 0u);
}

// OnSent follows an answer that went out, not input left unanswered, and
// what it appends goes out too.
TEST_F(TcpServerTest, OnSentFollowsEachAnswerThatWentOut) {
  FServer.OnInput = [](const auto& ACtx, const char* AData, size_t ALen) {
    for (size_t i = 0; i < ALen; ++i)
      if (AData[i] != 's') ACtx->Out += AData[i];
  };
  FServer.OnSent = [this](const auto& ACtx) {
    Event("S");
    ACtx->Out += "!";
  };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.SendAll("x", 1));
  EXPECT_EQ(Recv(c, 2), "x!");
  ASSERT_TRUE(c.SendAll("s", 1));
  ASSERT_TRUE(c.SendAll("y", 1));
  EXPECT_EQ(Recv(c, 2), "y!");
  EXPECT_EQ(Count('S'), 2u);
}

TEST_F(TcpServerTest, DisconnectFromAnotherThreadEndsTheConnection) {
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(WaitUntil([&] { return FLast != nullptr; }));
  std::shared_ptr<TConnContext> ctx = Last();
  std::thread([ctx] {
    ctx->Disconnect();
    ctx->Disconnect();  // a second call changes nothing
  }).join();
  EXPECT_FALSE(ctx->Connected());
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('D') != std::string::npos; }));
  EXPECT_EQ(Events(), "CD");
  // The peer sees the connection end.
  char byte;
  EXPECT_FALSE(c.RecvExact(&byte, 1));
}

TEST_F(TcpServerTest, DeactivateWaitsForEveryDisconnectHandler) {
  FServer.OnDisconnect = [&](const auto&) {
    Event("D");
    FGate.Wait();
    Event("d");  // the handler has ended
  };
  FServer.Activate();
  std::vector<std::unique_ptr<TTcpClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<TTcpClient>());
    ASSERT_TRUE(Open(*clients.back()));
  }
  ASSERT_TRUE(WaitUntil([&] { return std::count(FEvents.begin(), FEvents.end(), 'C') == 20; }));
  EXPECT_EQ(FServer.ConnectionCount(), 20u);
  auto deactivated = std::async(std::launch::async, [&] { FServer.Deactivate(); });
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('D') != std::string::npos; }));
  // A disconnect handler is still running: Deactivate has not returned.
  EXPECT_EQ(deactivated.wait_for(50ms), std::future_status::timeout);
  FGate.Open();
  ASSERT_EQ(deactivated.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(Count('D'), 20u);
  EXPECT_EQ(Count('d'), 20u);
  EXPECT_EQ(FServer.ConnectionCount(), 0u);
  EXPECT_FALSE(FServer.Active());
}

TEST_F(TcpServerTest, SecondServerOnTheSamePortFailsToActivate) {
  FServer.Activate();
  TTcpServer other;
  other.DefaultPort = FServer.BoundPort();
  try {
    other.Activate();
    ADD_FAILURE() << "the second server activated";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(FServer.BoundPort())), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(other.Active());
  other.Deactivate();
  // The first one still serves.
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.SendAll("ok", 2));
  EXPECT_EQ(Recv(c, 2), "ok");
}

TEST(ListenAddresses, EachEntryIsTakenOnceInItsUsualForm) {
  const struct {
    const char* Text;
    bool Ok;
    std::vector<std::string> Addresses;
    const char* Bad;
  } cases[] = {
      {"", true, {}, ""},
      {" , ", true, {}, ""},
      {"127.0.0.1", true, {"127.0.0.1"}, ""},
      {" 192.0.2.7, 2001:db8::1\t10.1.2.3 ", true, {"192.0.2.7", "2001:db8::1", "10.1.2.3"}, ""},
      {"[::1],127.0.0.1 127.0.0.1", true, {"::1", "127.0.0.1"}, ""},
      {"0:0:0:0:0:0:0:1 ::1", true, {"::1"}, ""},
      {"::ffff:10.0.0.1", true, {"10.0.0.1"}, ""},  // served by an IPv4 socket
      {"localhost", false, {}, "localhost"},
      {"127.0.0.1,300.1.1.1", false, {}, "300.1.1.1"},
      {"127.0.0.1:2066", false, {}, "127.0.0.1:2066"},
      {"[127.0.0.1]", false, {}, "[127.0.0.1]"},
      {"::1:", false, {}, "::1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    std::vector<std::string> addresses = {"left over"};
    std::string bad;
    EXPECT_EQ(ParseListenAddresses(c.Text, addresses, bad), c.Ok);
    EXPECT_EQ(addresses, c.Addresses);
    EXPECT_EQ(bad, c.Bad);
  }
}

// Named addresses are the only ones served: a peer on another address of
// the machine finds no listener, and each peer is told in its own family.
TEST_F(TcpServerTest, ListensOnTheNamedAddressesOnly) {
#ifdef _WIN32
  // Under Wine a connection to ::1 was seen accepted and then never served,
  // and a refused one to hang: the Windows side is not judged by it here.
  GTEST_SKIP() << "IPv6 loopback under Wine";
#endif
  if (!test::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address here";
  const struct {
    const char* Listen;
    const char* Served;
    const char* Refused;
  } cases[] = {{"127.0.0.1", "127.0.0.1", "::1"}, {"::1", "::1", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Listen);
    FServer.Deactivate();
    FServer.ListenAddresses = {c.Listen};
    FServer.Activate();
    TTcpClient served, refused;
    std::string error;
    ASSERT_TRUE(served.Connect(c.Served, FServer.BoundPort(), error)) << error;
    served.SetReceiveTimeout(5000);
    EXPECT_EQ(Recv(served, 2), "hi");
    {
      std::lock_guard<std::mutex> g(FMutex);
      EXPECT_EQ(FPeer, c.Served);
    }
    EXPECT_FALSE(refused.Connect(c.Refused, FServer.BoundPort(), error));
  }
}

// Listen binds at once, so that a start finds the port in use before it
// opens anything else; Activate then serves what waited in the backlog.
TEST_F(TcpServerTest, ListenHoldsThePortBeforeActivateServes) {
  FServer.ListenAddresses = {"127.0.0.1"};
  FServer.Listen();
  ASSERT_GT(FServer.BoundPort(), 0);
  EXPECT_FALSE(FServer.Active());
  TTcpServer other;
  other.DefaultPort = FServer.BoundPort();
  other.ListenIPv6 = false;
  EXPECT_THROW(other.Activate(), std::runtime_error);
  TTcpClient early;
  std::string error;
  ASSERT_TRUE(early.Connect("127.0.0.1", FServer.BoundPort(), error)) << error;
  FServer.Activate();
  early.SetReceiveTimeout(5000);
  EXPECT_EQ(Recv(early, 2), "hi");
}

// A listener that was never served, or whose later address failed to bind,
// leaves no socket behind: the port can be taken at once.
TEST(TcpServerListen, NothingStaysBoundAfterAFailureOrAnUnservedListen) {
  TTcpServer holder;  // holds 127.0.0.2 on a free port
  holder.DefaultPort = 0;
  holder.ListenAddresses = {"127.0.0.2"};
  holder.Listen();
  const int port = holder.BoundPort();

  TTcpServer failing;
  failing.DefaultPort = port;
  failing.ListenAddresses = {"127.0.0.1", "127.0.0.2"};
  try {
    failing.Listen();
    ADD_FAILURE() << "bound an address in use";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.2 port " + std::to_string(port)),
              std::string::npos)
        << e.what();
  }
  TTcpServer unserved;
  unserved.DefaultPort = port;
  unserved.ListenAddresses = {"127.0.0.1"};
  ASSERT_NO_THROW(unserved.Listen()) << "the failed listen kept 127.0.0.1";
  unserved.Deactivate();
  TTcpServer last;
  last.DefaultPort = port;
  last.ListenAddresses = {"127.0.0.1"};
  EXPECT_NO_THROW(last.Activate()) << "the unserved listen kept 127.0.0.1";
  last.Deactivate();
}

TEST_F(TcpServerTest, PeerResetReachesOnReadFailureWithItsText) {
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.SendAll("x", 1));
  EXPECT_EQ(Recv(c, 1), "x");
  c.AbortiveClose();
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('D') != std::string::npos; }));
  std::lock_guard<std::mutex> g(FMutex);
  EXPECT_EQ(FEvents, "CRD");
  EXPECT_EQ(FReadError, "Connection reset by peer");
}

TEST_F(TcpServerTest, OutputToAPeerThatResetReachesOnWriteFailure) {
  // More than the socket buffers hold, so the server is still writing when
  // the peer resets; the write fails without a signal ending the process.
  const std::string big = Pattern(16 * 1024 * 1024);
  FServer.OnInput = [&](const auto& ACtx, const char*, size_t) { ACtx->Out += big; };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.SendAll("a", 1));
  EXPECT_EQ(Recv(c, 1), big.substr(0, 1));
  c.AbortiveClose();
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('D') != std::string::npos; }));
  std::lock_guard<std::mutex> g(FMutex);
  ASSERT_NE(FEvents.find('W'), std::string::npos) << FEvents;
  EXPECT_LT(FEvents.find('W'), FEvents.find('D'));
  EXPECT_GT(FUnsent, 0u);
  EXPECT_LT(FUnsent, big.size());
  EXPECT_FALSE(FWriteError.empty());
}

TEST_F(TcpServerTest, HandlerThatThrowsIsReportedAndEndsItsConnection) {
  FServer.OnInput = [](const auto&, const char*, size_t) { throw std::runtime_error("bad input"); };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.SendAll("x", 1));
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('D') != std::string::npos; }));
  std::lock_guard<std::mutex> g(FMutex);
  EXPECT_EQ(FEvents, "CED");
  EXPECT_EQ(FException, "bad input");
}

// RunBlocking with the disk pool: the work runs off the loop, the done step
// on it afterwards; input of the connection waits in between.
TEST_F(TcpServerTest, RunBlockingDoneRunsOnTheLoopAfterTheWorkAndInputWaits) {
  std::thread::id loopThread, workThread, doneThread;
  FServer.Disk = &FPool;
  FServer.OnInput = [&](const std::shared_ptr<TConnContext>& ACtx, const char* AData, size_t ALen) {
    for (size_t i = 0; i < ALen; ++i) {
      if (AData[i] != 'w') {
        Event(std::string("i") + AData[i]);
        ACtx->Out += AData[i];
        continue;
      }
      Event("", [&] { loopThread = std::this_thread::get_id(); });
      ACtx->RunBlocking(
          [&] {
            Event("w", [&] { workThread = std::this_thread::get_id(); });
            FGate.Wait();
            Event("W");
          },
          [&, ACtx] {
            Event("d", [&] { doneThread = std::this_thread::get_id(); });
            ACtx->Out += "<done>";
          });
    }
  };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.SendAll("w", 1));
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('w') != std::string::npos; }));
  ASSERT_TRUE(c.SendAll("x", 1));
  // The work blocks: the input behind it is not handed over meanwhile.
  EXPECT_FALSE(WaitUntil([&] { return FEvents.find("ix") != std::string::npos; }, 50ms));
  FGate.Open();
  EXPECT_EQ(Recv(c, 7), "<done>x");
  std::lock_guard<std::mutex> g(FMutex);
  EXPECT_EQ(FEvents, "CwWdix");
  EXPECT_EQ(doneThread, loopThread);
  EXPECT_NE(workThread, loopThread);
}

// Work given a pool of its own runs there, not on the disk pool, and its
// done step comes back to the loop like any other.
TEST_F(TcpServerTest, RunBlockingOnRunsTheWorkOnTheGivenPool) {
  TDiskPool own(1);
  std::thread::id ownThread, workThread;
  own.Post([&] { ownThread = std::this_thread::get_id(); });
  own.Wait();
  FServer.Disk = &FPool;
  FServer.OnInput = [&](const std::shared_ptr<TConnContext>& ACtx, const char*, size_t) {
    ACtx->RunBlockingOn(
        &own, [&] { Event("w", [&] { workThread = std::this_thread::get_id(); }); },
        [&, ACtx] {
          Event("d");
          ACtx->Out += "<done>";
        });
  };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.SendAll("w", 1));
  EXPECT_EQ(Recv(c, 6), "<done>");
  std::lock_guard<std::mutex> g(FMutex);
  EXPECT_EQ(FEvents, "Cwd");
  EXPECT_EQ(workThread, ownThread);
}

TEST_F(TcpServerTest, RunBlockingWithoutAPoolRunsTheWorkAtOnceAndDoneAfterTheHandler) {
  std::thread::id loopThread, workThread, doneThread;
  FServer.OnInput = [&](const std::shared_ptr<TConnContext>& ACtx, const char*, size_t) {
    Event("[", [&] { loopThread = std::this_thread::get_id(); });
    ACtx->RunBlocking([&] { Event("w", [&] { workThread = std::this_thread::get_id(); }); },
                      [&, ACtx] {
                        Event("d", [&] { doneThread = std::this_thread::get_id(); });
                        ACtx->Out += "<done>";
                      });
    Event("]");
  };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.SendAll("w", 1));
  EXPECT_EQ(Recv(c, 6), "<done>");
  std::lock_guard<std::mutex> g(FMutex);
  EXPECT_EQ(FEvents, "C[w]d");
  EXPECT_EQ(workThread, loopThread);
  EXPECT_EQ(doneThread, loopThread);
}

TEST_F(TcpServerTest, DoneRunsEvenAfterADisconnectAndTheDisconnectHandlerWaitsForIt) {
  FServer.Disk = &FPool;
  FServer.OnInput = [&](const std::shared_ptr<TConnContext>& ACtx, const char*, size_t) {
    ACtx->RunBlocking(
        [&] {
          Event("w");
          FGate.Wait();
        },
        [&] { Event("d"); });
  };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.SendAll("w", 1));
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('w') != std::string::npos; }));
  Last()->Disconnect();
  EXPECT_FALSE(WaitUntil([&] { return FEvents.find('D') != std::string::npos; }, 50ms))
      << "the disconnect handler ran while the work was under way";
  FGate.Open();
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('D') != std::string::npos; }));
  EXPECT_EQ(Events(), "CwdD");
}

TEST_F(TcpServerTest, ConnectionsBeyondALimitAreClosedAtOnceAndAFreedPlaceIsTaken) {
  const struct {
    const char* Name;
    size_t Total, PerAddress;
    TTcpServer::TRefusal Reason;
  } cases[] = {
      {"total", 2, 0, TTcpServer::TRefusal::TooMany},
      {"per address", 0, 2, TTcpServer::TRefusal::TooManyFromAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::pair<std::string, TTcpServer::TRefusal>> refused;
    int refusedPort = 0;
    FServer.MaxConnections = c.Total;
    FServer.MaxPerAddress = c.PerAddress;
    FServer.OnRefused = [&](const std::string& APeer, int APort, TTcpServer::TRefusal AReason) {
      Event("X", [&] {
        refused.push_back({APeer, AReason});
        refusedPort = APort;
      });
    };
    FServer.Activate();
    TTcpClient a, b, over;
    ASSERT_TRUE(Open(a));
    ASSERT_TRUE(Open(b));
    std::string error;
    ASSERT_TRUE(over.Connect("127.0.0.1", FServer.BoundPort(), error));
    over.SetReceiveTimeout(5000);
    char byte;
    EXPECT_FALSE(over.RecvExact(&byte, 1)) << "closed without a greeting";
    ASSERT_TRUE(WaitUntil([&] { return FEvents.find('X') != std::string::npos; }));
    EXPECT_EQ(Events(), "CCX") << "no handler ran for the refused connection";
    {
      std::lock_guard<std::mutex> g(FMutex);
      EXPECT_EQ(refused, (std::vector<std::pair<std::string, TTcpServer::TRefusal>>{
                             {"127.0.0.1", c.Reason}}));
      EXPECT_GT(refusedPort, 0) << "the refused peer's port is told";
    }
    a.Close();
    ASSERT_TRUE(WaitUntil([&] { return FEvents.find('D') != std::string::npos; }));
    TTcpClient next;
    EXPECT_TRUE(Open(next));
    EXPECT_EQ(FServer.ConnectionCount(), 2u);
    FServer.Deactivate();
    std::lock_guard<std::mutex> g(FMutex);
    FEvents.clear();
  }
}

TEST_F(TcpServerTest, APenalisedPeerIsClosedAtOnceWithoutAHandler) {
  std::atomic<bool> penalised{true};
  std::vector<std::pair<std::string, TTcpServer::TRefusal>> refused;
  FServer.IsPenalised = [&](const std::string& APeer) { return APeer == "127.0.0.1" && penalised; };
  FServer.OnRefused = [&](const std::string& APeer, int, TTcpServer::TRefusal AReason) {
    Event("X", [&] { refused.push_back({APeer, AReason}); });
  };
  FServer.Activate();
  TTcpClient over;
  std::string error;
  ASSERT_TRUE(over.Connect("127.0.0.1", FServer.BoundPort(), error));
  over.SetReceiveTimeout(5000);
  char byte;
  EXPECT_FALSE(over.RecvExact(&byte, 1)) << "closed without a greeting";
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('X') != std::string::npos; }));
  EXPECT_EQ(Events(), "X");
  {
    std::lock_guard<std::mutex> g(FMutex);
    EXPECT_EQ(refused, (std::vector<std::pair<std::string, TTcpServer::TRefusal>>{
                           {"127.0.0.1", TTcpServer::TRefusal::Penalised}}));
  }
  EXPECT_EQ(FServer.ConnectionCount(), 0u);
  penalised = false;  // the penalty is over
  TTcpClient next;
  EXPECT_TRUE(Open(next));
}

TEST_F(TcpServerTest, InputThatArrivesDuringWorkStartedByATimerWaitsForItsEnd) {
  // The connection already waits for input when its timer starts disk work:
  // what arrives meanwhile is handed over only after the work's done step.
  FServer.Disk = &FPool;
  FServer.OnConnect = [this](const auto& ACtx) {
    Event("C", [&] { FLast = ACtx; });
    ACtx->Out += "hi";
    ACtx->RunAfter(20, [this, ACtx] {
      ACtx->RunBlocking(
          [this] {
            Event("w");
            FGate.Wait();
          },
          [this, ACtx] {
            Event("d");
            ACtx->Out += "<done>";
          });
    });
  };
  FServer.OnInput = [this](const auto& ACtx, const char* AData, size_t ALen) {
    Event("i", [&] { FInput.append(AData, ALen); });
    ACtx->Out.append(AData, ALen);
  };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('w') != std::string::npos; }));
  const std::string big = Pattern(100000);  // more than any one read takes
  ASSERT_TRUE(c.SendAll("x", 1));
  EXPECT_FALSE(WaitUntil([&] { return FEvents.find('i') != std::string::npos; }, 50ms));
  FGate.Open();
  EXPECT_EQ(Recv(c, 7), "<done>x");
  ASSERT_TRUE(c.SendAll(big.data(), big.size()));
  EXPECT_EQ(Recv(c, big.size()), big);
  std::lock_guard<std::mutex> g(FMutex);
  EXPECT_EQ(FEvents.substr(0, 4), "Cwdi");
  EXPECT_EQ(FInput, "x" + big);
}

TEST_F(TcpServerTest, DelayHoldsInputThenRunsItsDoneOnTheLoop) {
  // 'd' asks for a pause whose end answers "<done>"; other input is echoed.
  std::atomic<std::thread::id> doneOn{}, inputOn{};
  FServer.OnInput = [&](const auto& ACtx, const char* AData, size_t ALen) {
    const std::string text(AData, ALen);
    Event("I", [&] { FInput += text; });
    inputOn = std::this_thread::get_id();
    if (text != "d") {
      ACtx->Out += text;
      return;
    }
    ACtx->Delay(100, [this, &doneOn, ACtx] {
      Event("d");
      doneOn = std::this_thread::get_id();
      ACtx->Out += "<done>";
    });
  };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.SendAll("d", 1));
  ASSERT_TRUE(WaitUntil([&] { return FInput == "d"; }));
  ASSERT_TRUE(c.SendAll("x", 1));  // arrives during the pause and waits for its end
  EXPECT_EQ(Recv(c, 7), "<done>x");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_EQ(Events(), "CIdI");
  EXPECT_EQ(doneOn.load(), inputOn.load()) << "the done step runs on the connection's loop";
}

TEST_F(TcpServerTest, DisconnectEndsADelayAtOnceAndTheDisconnectHandlerFollowsItsDone) {
  FServer.OnInput = [&](const auto& ACtx, const char*, size_t) {
    Event("I");
    ACtx->Delay(60000, [this] { Event("d"); });
  };
  FServer.Activate();
  TTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.SendAll("x", 1));
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('I') != std::string::npos; }));
  Last()->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('D') != std::string::npos; }));
  EXPECT_EQ(Events(), "CIdD");
}

TEST_F(TcpServerTest, RunAfterRunsOnTheLoopUnlessTheConnectionEndedFirst) {
  FServer.OnConnect = [this](const auto& ACtx) {
    Event("C", [&] { FLast = ACtx; });
    ACtx->Out += "hi";
    // The first connection's timer is short, the second's a minute.
    const int ms = FConnections++ == 0 ? 50 : 60000;
    ACtx->RunAfter(ms, [this, ACtx] {
      Event("T");
      ACtx->Out += "late";
    });
  };
  FServer.Activate();
  TTcpClient first;
  ASSERT_TRUE(Open(first));
  EXPECT_EQ(Recv(first, 4), "late");
  // A connection that ends does not wait for its timer, and the timer never runs.
  TTcpClient second;
  ASSERT_TRUE(Open(second));
  second.Close();
  ASSERT_TRUE(WaitUntil([&] { return FEvents.find('D') != std::string::npos; }));
  EXPECT_EQ(Events(), "CTCD");
}

}  // namespace
}  // namespace moxf
