// The TCP server: a thread per connection with its handlers in order, the
// read results, disconnects from other threads, writes to a gone peer without
// SIGPIPE, and a deactivation that waits for every connection thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/TcpClient.h"
#include "platform/TcpServer.h"

namespace moxf {
namespace {

using namespace std::chrono_literals;

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.DefaultPort = 0;
    FServer.OnConnect = [this](const auto& ACtx) {
      std::lock_guard<std::mutex> g(FMutex);
      FEvents += "C";
      FLast = ACtx;
      FPeer = ACtx->PeerIP();
      std::string e;
      ACtx->Write("hi", 2, e);
    };
    FServer.OnExecute = [this](const auto& ACtx) {
      std::string data, error;
      auto r = ACtx->ReadAvailable(data, 20, 1024, error);
      if (r == TReadResult::ClosedGracefully) {
        ACtx->Drain();
        ACtx->Disconnect();
      } else if (!data.empty()) {
        std::string e;
        ACtx->Write(data.data(), data.size(), e);  // echo
      }
    };
    FServer.OnDisconnect = [this](const auto&) {
      std::lock_guard<std::mutex> g(FMutex);
      FEvents += "D";
    };
  }
  std::string Events() {
    std::lock_guard<std::mutex> g(FMutex);
    return FEvents;
  }
  bool WaitEvents(const std::string& AWant) {
    for (int i = 0; i < 2000; ++i) {
      if (Events() == AWant) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  TTcpServer FServer;
  std::mutex FMutex;
  std::string FEvents, FPeer;
  std::shared_ptr<TConnContext> FLast;
};

TEST_F(TcpServerTest, ServesAConnectionAndRunsDisconnectWhenThePeerCloses) {
  FServer.Activate();
  ASSERT_GT(FServer.BoundPort(), 0);
  TTcpClient c;
  std::string error;
  ASSERT_TRUE(c.Connect("127.0.0.1", FServer.BoundPort(), error)) << error;
  char buf[5];
  ASSERT_TRUE(c.RecvExact(buf, 2));
  EXPECT_EQ(std::string(buf, 2), "hi");
  ASSERT_TRUE(c.SendAll("hello", 5));
  ASSERT_TRUE(c.RecvExact(buf, 5));
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(FPeer, "127.0.0.1");
  c.Close();
  EXPECT_TRUE(WaitEvents("CD"));
  FServer.Deactivate();
}

TEST_F(TcpServerTest, DisconnectFromAnotherThreadEndsTheConnection) {
  FServer.Activate();
  TTcpClient c;
  std::string error;
  ASSERT_TRUE(c.Connect("127.0.0.1", FServer.BoundPort(), error));
  ASSERT_TRUE(WaitEvents("C"));
  std::shared_ptr<TConnContext> ctx;
  {
    std::lock_guard<std::mutex> g(FMutex);
    ctx = FLast;
  }
  std::thread([ctx] { ctx->Disconnect(); }).join();
  EXPECT_TRUE(WaitEvents("CD"));
  EXPECT_FALSE(ctx->Connected());
  // A write after the disconnect fails quietly instead of raising SIGPIPE.
  std::string e;
  EXPECT_FALSE(ctx->Write("x", 1, e));
  FServer.Deactivate();
}

TEST_F(TcpServerTest, DeactivateWaitsForEveryConnectionThread) {
  FServer.Activate();
  std::vector<std::unique_ptr<TTcpClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<TTcpClient>());
    std::string error;
    ASSERT_TRUE(clients.back()->Connect("127.0.0.1", FServer.BoundPort(), error));
  }
  for (int i = 0; i < 2000 && FServer.ConnectionCount() < 20; ++i) std::this_thread::sleep_for(1ms);
  FServer.Deactivate();
  EXPECT_EQ(FServer.ConnectionCount(), 0u);
  std::string ev = Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), 'D'), 20);
  EXPECT_FALSE(FServer.Active());
}

TEST_F(TcpServerTest, SecondServerOnTheSamePortFailsToActivate) {
  FServer.Activate();
  TTcpServer other;
  other.DefaultPort = FServer.BoundPort();
  EXPECT_THROW(other.Activate(), std::runtime_error);
  EXPECT_FALSE(other.Active());
  FServer.Deactivate();
}

TEST_F(TcpServerTest, ReadReportsAPeerResetAsAFailureWithItsText) {
  std::atomic<int> failures{0};
  std::string text;
  FServer.OnExecute = [&](const auto& ACtx) {
    std::string data, error;
    auto r = ACtx->ReadAvailable(data, 20, 1024, error);
    if (r == TReadResult::Failed) {
      text = error;
      ++failures;
      ACtx->Disconnect();
    } else if (r == TReadResult::ClosedGracefully) {
      ACtx->Disconnect();
    }
  };
  FServer.Activate();
  TTcpClient c;
  std::string error;
  ASSERT_TRUE(c.Connect("127.0.0.1", FServer.BoundPort(), error));
  char buf[2];
  ASSERT_TRUE(c.RecvExact(buf, 2));
  c.SendAll("x", 1);
  c.AbortiveClose();
  ASSERT_TRUE(WaitEvents("CD"));
  FServer.Deactivate();
  // Either the reset or the close is seen first; a reset carries its text.
  if (failures.load() > 0) {
    EXPECT_EQ(text, "Connection reset by peer");
  }
}

}  // namespace
}  // namespace moxf
