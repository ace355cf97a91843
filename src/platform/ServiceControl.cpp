// The queue of control codes between the service manager's side and the run
// loop, and the notify messages of its reports, the same on every system.
#include <chrono>

#include "platform/ServiceHost.h"

namespace moxf {

std::string TNotifyMessages::Next(TRunState AState, const std::string& AStatus,
                                  int64_t AMonotonicUsec) {
  // A start or a reload is over when the service runs (or stays paused) again.
  const bool ready = FLast == TRunState::Starting || FLast == TRunState::Reloading;
  FLast = AState;
  switch (AState) {
    case TRunState::Starting: return {};
    case TRunState::Running:
    case TRunState::Paused: {
      // What the last reloads left to tell follows the state.
      std::string status = AState == TRunState::Running ? "STATUS=Running" : "STATUS=Paused";
      if (!AStatus.empty()) status += "; " + AStatus;
      return ready ? "READY=1\n" + status : status;
    }
    case TRunState::Reloading:
      return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(AMonotonicUsec) +
             "\nSTATUS=Reloading the settings";
    case TRunState::Stopping: return "STOPPING=1";
    case TRunState::Failed: return "STATUS=" + AStatus;
  }
  return {};
}

TServiceControl::TServiceControl() : FReport(ServiceManagerReports()) {}

void TServiceControl::SetReportSink(TReportSink ASink) { FReport = std::move(ASink); }

void TServiceControl::Report(TRunState AState, const std::string& AStatus) {
  if (FReport) FReport(AState, AStatus);
}

void TServiceControl::Post(unsigned ACode) {
  {
    std::lock_guard<std::mutex> g(FMutex);
    FQueue.push_back(ACode);
  }
  FCond.notify_all();
}

bool TServiceControl::Take(unsigned& ACode, int AWaitMs) {
  std::unique_lock<std::mutex> g(FMutex);
  if (FQueue.empty() && AWaitMs > 0)
    FCond.wait_for(g, std::chrono::milliseconds(AWaitMs), [this] { return !FQueue.empty(); });
  if (FQueue.empty()) return false;
  ACode = FQueue.front();
  FQueue.pop_front();
  return true;
}

bool TServiceControl::Terminated() {
  std::lock_guard<std::mutex> g(FMutex);
  return FTerminated;
}

void TServiceControl::SetTerminated() {
  std::lock_guard<std::mutex> g(FMutex);
  FTerminated = true;
}

}  // namespace moxf
