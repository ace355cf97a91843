// What a control handler answers the service manager, kept apart from the
// manager itself so that it can be tested anywhere: the state each control
// code and each report of the run loop leads to, and the status report that
// goes out. The handler thread and the service thread both use one object.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace moxf {

enum class TRunState;

// The states as the service manager numbers them.
enum class TServiceState : unsigned {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7
};

// Controls a running service accepts: stop, pause and continue, shutdown,
// and a change of its settings (a reload).
constexpr unsigned kAcceptStop = 1, kAcceptPauseContinue = 2, kAcceptShutdown = 4,
                   kAcceptParamChange = 8;
constexpr unsigned kStatusWaitHintMs = 5000;

struct TServiceStatusReport {
  TServiceState State = TServiceState::StartPending;
  unsigned Controls = 0;    // none while the start is pending
  unsigned WaitHintMs = kStatusWaitHintMs;
  unsigned CheckPoint = 0;  // counts up through each pending state
  unsigned ExitCode = 0;    // 0, or the program's exit status once it stopped
};

class TServiceStatusLogic {
 public:
  // What the handler does with one control code.
  struct TAction {
    bool Post = false;    // the run loop's queue gets the code
    bool Report = false;  // the status (Current) goes out now
  };
  TAction Control(unsigned ACode);
  // A report of the run loop; true when the status must go out again.
  bool Report(TRunState AState);
  void SetState(TServiceState AState);
  void SetStopped(unsigned AExitCode);
  // The report to send now; each call in a pending state moves the check point on.
  TServiceStatusReport Current();
  // Takes the report and hands it to ASend (the call to the service manager)
  // while no other thread can send one: reports leave in the order their
  // states were reached, so a late pending report never hides the state
  // that followed it.
  void Send(const std::function<void(const TServiceStatusReport&)>& ASend);
  TServiceState State();

 private:
  void SetStateLocked(TServiceState AState);
  std::mutex FSendMutex;  // held from taking a report until it is sent
  std::mutex FMutex;
  TServiceState FState = TServiceState::StartPending;  // guarded by FMutex
  unsigned FCheckPoint = 0;                            // guarded by FMutex
  unsigned FExitCode = 0;                              // guarded by FMutex
};

class TServiceControl;

// The control handler's work for one code, without the service manager:
// the state moves on and the run loop's queue gets the code. True when the
// status must be reported now.
bool DispatchControl(TServiceStatusLogic& ALogic, TServiceControl& AControl, unsigned ACode);

}  // namespace moxf
