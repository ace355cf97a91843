// The timer thread: ticks while enabled, restarts its interval on enable,
// and a shutdown waits for a running tick and keeps the timer off for good.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Timer.h"

namespace moxf {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& ACond) {
  for (int i = 0; i < 2000; ++i) {
    if (ACond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Timer, TicksOnlyWhileEnabled) {
  TTimer timer;
  std::atomic<int> ticks{0};
  timer.OnTimer = [&] { ++ticks; };
  timer.SetInterval(5);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), 0);  // disabled at creation
  timer.SetEnabled(true);
  EXPECT_TRUE(WaitFor([&] { return ticks.load() >= 3; }));
  timer.SetEnabled(false);
  int seen = ticks.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(ticks.load(), seen + 1);  // at most a tick that was already running
}

TEST(Timer, ShutdownWaitsForTheRunningTickWhichCannotReEnable) {
  TTimer timer;
  std::atomic<bool> inTick{false}, release{false};
  std::atomic<int> ticks{0};
  timer.OnTimer = [&] {
    timer.SetEnabled(false);
    ++ticks;
    inTick = true;
    while (!release) std::this_thread::sleep_for(1ms);
    timer.SetEnabled(true);  // as the idle sweep does at its end
  };
  timer.SetInterval(1);
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitFor([&] { return inTick.load(); }));
  std::atomic<bool> shutDown{false};
  std::thread stopper([&] {
    timer.Shutdown();
    shutDown = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(shutDown.load());  // still waiting for the tick
  release = true;
  stopper.join();
  EXPECT_FALSE(timer.Enabled());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace moxf
