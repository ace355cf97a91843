// The control handler's state keeping; see ServiceStatus.h.
#include "platform/ServiceStatus.h"

#include "platform/ServiceHost.h"

namespace moxf {

namespace {

bool IsPending(TServiceState AState) {
  return AState == TServiceState::StartPending || AState == TServiceState::StopPending ||
         AState == TServiceState::PausePending || AState == TServiceState::ContinuePending;
}

bool Stopping(TServiceState AState) {
  return AState == TServiceState::StopPending || AState == TServiceState::Stopped;
}

}  // namespace

void TServiceStatusLogic::SetStateLocked(TServiceState AState) {
  if (AState != FState) FCheckPoint = 0;
  FState = AState;
}

TServiceStatusLogic::TAction TServiceStatusLogic::Control(unsigned ACode) {
  std::lock_guard<std::mutex> g(FMutex);
  TAction action;
  action.Post = true;  // the run loop sees every code; what it does not know it ignores
  switch (ACode) {
    case kControlStop:
    case kControlShutdown:
      if (!Stopping(FState)) SetStateLocked(TServiceState::StopPending);
      action.Report = true;
      break;
    case kControlPause:
      if (FState == TServiceState::Running || FState == TServiceState::ContinuePending) {
        SetStateLocked(TServiceState::PausePending);
        action.Report = true;
      }
      break;
    case kControlContinue:
      if (FState == TServiceState::Paused || FState == TServiceState::PausePending) {
        SetStateLocked(TServiceState::ContinuePending);
        action.Report = true;
      }
      break;
    case kControlInterrogate:
    case kControlParamChange:  // the reload itself is the run loop's
      action.Report = true;
      break;
    default:
      break;
  }
  return action;
}

bool TServiceStatusLogic::Report(TRunState AState) {
  std::lock_guard<std::mutex> g(FMutex);
  // A stop under way is never undone by a late state report.
  if (Stopping(FState)) return false;
  switch (AState) {
    case TRunState::Stopping: SetStateLocked(TServiceState::StopPending); return true;
    case TRunState::Running: SetStateLocked(TServiceState::Running); return true;
    case TRunState::Paused: SetStateLocked(TServiceState::Paused); return true;
    case TRunState::Starting:   // the host reports the start itself
    case TRunState::Reloading:  // the manager has no state for it: the service stays as it was
    case TRunState::Failed:     // the stop that follows reports the exit code
      return false;
  }
  return false;
}

void TServiceStatusLogic::SetState(TServiceState AState) {
  std::lock_guard<std::mutex> g(FMutex);
  SetStateLocked(AState);
}

void TServiceStatusLogic::SetStopped(unsigned AExitCode) {
  std::lock_guard<std::mutex> g(FMutex);
  SetStateLocked(TServiceState::Stopped);
  FExitCode = AExitCode;
}

TServiceState TServiceStatusLogic::State() {
  std::lock_guard<std::mutex> g(FMutex);
  return FState;
}

TServiceStatusReport TServiceStatusLogic::Current() {
  std::lock_guard<std::mutex> g(FMutex);
  TServiceStatusReport r;
  r.State = FState;
  r.Controls = FState == TServiceState::StartPending || FState == TServiceState::Stopped
                   ? 0
                   : kAcceptStop | kAcceptPauseContinue | kAcceptShutdown | kAcceptParamChange;
  r.WaitHintMs = kStatusWaitHintMs;
  r.CheckPoint = IsPending(FState) ? ++FCheckPoint : 0;
  r.ExitCode = FState == TServiceState::Stopped ? FExitCode : 0;
  return r;
}

void TServiceStatusLogic::Send(const std::function<void(const TServiceStatusReport&)>& ASend) {
  std::lock_guard<std::mutex> g(FSendMutex);
  ASend(Current());
}

bool DispatchControl(TServiceStatusLogic& ALogic, TServiceControl& AControl, unsigned ACode) {
  const TServiceStatusLogic::TAction action = ALogic.Control(ACode);
  if (action.Post) {
    try {
      AControl.Post(ACode);
    } catch (...) {
      // out of memory for the queue: this request is lost, the next may not be
    }
  }
  return action.Report;
}

}  // namespace moxf
