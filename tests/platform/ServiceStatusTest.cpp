// The control handler's state keeping, without a service manager: what each
// control code and each report of the run loop does to the state the
// manager sees, what goes to the run loop's queue, and the reports' fields.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ServiceHost.h"
#include "platform/ServiceStatus.h"

namespace moxf {
namespace {

using S = TServiceState;

using R = TRunState;

// One step: a control code from the manager, or a report of the run loop.
struct TStep {
  unsigned Code = 0;        // 0: Report(State) instead
  R State = R::Starting;
  S After;                  // the state afterwards
  bool Report;              // whether the status goes out now
};
TStep Ctl(unsigned ACode, S AAfter, bool AReport) { return {ACode, R::Starting, AAfter, AReport}; }
TStep Say(R AState, S AAfter, bool AReport) { return {0, AState, AAfter, AReport}; }

struct TCase {
  const char* Name;
  S Start;
  std::vector<TStep> Steps;
};

TEST(ServiceStatus, ControlCodesAndRunLoopReportsMoveTheState) {
  const TCase cases[] = {
      {"start reported ready", S::StartPending, {Say(R::Running, S::Running, true)}},
      {"pause then paused", S::Running,
       {Ctl(kControlPause, S::PausePending, true), Say(R::Paused, S::Paused, true)}},
      {"continue then running", S::Paused,
       {Ctl(kControlContinue, S::ContinuePending, true), Say(R::Running, S::Running, true)}},
      {"stop", S::Running, {Ctl(kControlStop, S::StopPending, true), Say(R::Stopping, S::StopPending, false)}},
      {"shutdown acts as stop", S::Running, {Ctl(kControlShutdown, S::StopPending, true)}},
      {"stop while paused", S::Paused, {Ctl(kControlStop, S::StopPending, true)}},
      // A report the run loop sent before it saw the stop does not undo it.
      {"late running report after a stop", S::Running,
       {Ctl(kControlStop, S::StopPending, true), Say(R::Running, S::StopPending, false),
        Say(R::Paused, S::StopPending, false)}},
      {"interrogate reports unchanged", S::Paused, {Ctl(kControlInterrogate, S::Paused, true)}},
      {"reload reports unchanged", S::Running, {Ctl(kControlParamChange, S::Running, true)}},
      // The run loop's "reloading" and "ready" around a reload keep a pause.
      {"reload while paused", S::Paused,
       {Ctl(kControlParamChange, S::Paused, true),
        Say(R::Reloading, S::Paused, false), Say(R::Paused, S::Paused, true)}},
      {"custom code changes nothing", S::Running, {Ctl(200, S::Running, false)}},
      {"pause while the start is pending", S::StartPending, {Ctl(kControlPause, S::StartPending, false)}},
      {"continue while running", S::Running, {Ctl(kControlContinue, S::Running, false)}},
      {"pause while paused", S::Paused, {Ctl(kControlPause, S::Paused, false)}},
      {"running run loop reports a failure", S::Running, {Say(R::Failed, S::Running, false)}},
      {"stop reported by the run loop", S::Running, {Say(R::Stopping, S::StopPending, true)}},
      {"late starting report", S::Running, {Say(R::Starting, S::Running, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServiceStatusLogic logic;
    logic.SetState(c.Start);
    for (const auto& step : c.Steps) {
      bool report;
      if (step.Code != 0) {
        TServiceStatusLogic::TAction a = logic.Control(step.Code);
        EXPECT_TRUE(a.Post);  // the run loop sees every code
        report = a.Report;
      } else {
        report = logic.Report(step.State);
      }
      EXPECT_EQ(logic.State(), step.After);
      EXPECT_EQ(report, step.Report);
    }
  }
}

TEST(ServiceStatus, ReportsCarryControlsWaitHintCheckPointAndExitCode) {
  TServiceStatusLogic logic;
  // None accepted while the start is pending; the check point counts up.
  TServiceStatusReport r = logic.Current();
  EXPECT_EQ(r.State, S::StartPending);
  EXPECT_EQ(r.Controls, 0u);
  EXPECT_EQ(r.WaitHintMs, 5000u);
  EXPECT_EQ(r.CheckPoint, 1u);
  EXPECT_EQ(logic.Current().CheckPoint, 2u);

  logic.SetState(S::Running);
  r = logic.Current();
  EXPECT_EQ(r.Controls, kAcceptStop | kAcceptPauseContinue | kAcceptShutdown | kAcceptParamChange);
  EXPECT_EQ(r.CheckPoint, 0u);
  EXPECT_EQ(r.ExitCode, 0u);

  // A new pending state begins its count afresh.
  logic.Control(kControlPause);
  EXPECT_EQ(logic.Current().CheckPoint, 1u);

  logic.SetStopped(1);
  r = logic.Current();
  EXPECT_EQ(r.State, S::Stopped);
  EXPECT_EQ(r.Controls, 0u);
  EXPECT_EQ(r.CheckPoint, 0u);
  EXPECT_EQ(r.ExitCode, 1u);
}

TEST(ServiceStatus, DispatchQueuesEveryCodeForTheRunLoopInOrder) {
  TServiceStatusLogic logic;
  logic.SetState(S::Running);
  TServiceControl control;
  EXPECT_TRUE(DispatchControl(logic, control, kControlPause));
  EXPECT_FALSE(DispatchControl(logic, control, 128));
  EXPECT_TRUE(DispatchControl(logic, control, kControlShutdown));
  std::vector<unsigned> got;
  for (unsigned code; control.Take(code, 0);) got.push_back(code);
  EXPECT_EQ(got, (std::vector<unsigned>{kControlPause, 128, kControlShutdown}));
  EXPECT_EQ(logic.State(), S::StopPending);
}

// The handler thread takes a pending report; before it reaches the service
// manager, the run loop reports the state that follows. The manager must
// see the pending state first and the final one last, or the service would
// seem stuck in the pending state.
TEST(ServiceStatus, ReportsReachTheManagerInTheOrderOfTheirStates) {
  TServiceStatusLogic logic;
  logic.SetState(S::Running);
  std::mutex m;
  std::condition_variable cv;
  std::vector<S> sent;
  bool handlerInside = false;
  ASSERT_TRUE(logic.Control(kControlPause).Report);
  std::thread handler([&] {
    logic.Send([&](const TServiceStatusReport& r) {
      std::unique_lock<std::mutex> l(m);
      handlerInside = true;
      cv.notify_all();
      // Gives the run loop's report the chance to overtake this one.
      cv.wait_for(l, std::chrono::milliseconds(200), [&] { return !sent.empty(); });
      sent.push_back(r.State);
    });
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return handlerInside; });
  }
  ASSERT_TRUE(logic.Report(R::Paused));
  logic.Send([&](const TServiceStatusReport& r) {
    std::lock_guard<std::mutex> l(m);
    sent.push_back(r.State);
    cv.notify_all();
  });
  handler.join();
  EXPECT_EQ(sent, (std::vector<S>{S::PausePending, S::Paused}));
}

// What systemd hears of each report of the run loop: "READY=1" only where a
// start or a reload ends, the reload stamped with the clock it began at.
TEST(ServiceStatus, EachReportOfTheRunLoopIsItsNotifyMessage) {
  struct TReport {
    R State;
    const char* Expected;
    std::string Status = {};
  };
  const struct {
    const char* Name;
    std::vector<TReport> Reports;
  } cases[] = {
      {"nothing while starting", {{R::Starting, ""}}},
      {"started", {{R::Running, "READY=1\nSTATUS=Running"}}},
      {"pause, continue, interrogate",
       {{R::Running, "READY=1\nSTATUS=Running"},
        {R::Paused, "STATUS=Paused"},
        {R::Paused, "STATUS=Paused"},
        {R::Running, "STATUS=Running"},
        {R::Running, "STATUS=Running"}}},
      {"reload while running",
       {{R::Running, "READY=1\nSTATUS=Running"},
        {R::Reloading, "RELOADING=1\nMONOTONIC_USEC=4711\nSTATUS=Reloading the settings"},
        {R::Running, "READY=1\nSTATUS=Running"},
        {R::Running, "STATUS=Running"}}},
      {"reload while paused",
       {{R::Running, "READY=1\nSTATUS=Running"},
        {R::Paused, "STATUS=Paused"},
        {R::Reloading, "RELOADING=1\nMONOTONIC_USEC=4711\nSTATUS=Reloading the settings"},
        {R::Paused, "READY=1\nSTATUS=Paused"}}},
      {"stop", {{R::Running, "READY=1\nSTATUS=Running"}, {R::Stopping, "STOPPING=1"}}},
      {"failed start",
       {{R::Failed, "STATUS=Service failed on execute: Invalid ListenAddress x",
         "Service failed on execute: Invalid ListenAddress x"}}},
      {"what the reloads left follows the state",
       {{R::Running, "READY=1\nSTATUS=Running"},
        {R::Reloading, "RELOADING=1\nMONOTONIC_USEC=4711\nSTATUS=Reloading the settings"},
        {R::Running, "READY=1\nSTATUS=Running; restart pending for Port",
         "restart pending for Port"},
        {R::Paused, "STATUS=Paused; restart pending for Port", "restart pending for Port"},
        {R::Reloading, "RELOADING=1\nMONOTONIC_USEC=4711\nSTATUS=Reloading the settings"},
        {R::Paused, "READY=1\nSTATUS=Paused", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TNotifyMessages messages;
    for (const auto& r : c.Reports) EXPECT_EQ(messages.Next(r.State, r.Status, 4711), r.Expected);
  }
}

}  // namespace
}  // namespace moxf
