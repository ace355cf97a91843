// A small controller for the service tests: sends one control code to a
// service through the service manager and waits until the service reports
// the state the code leads to.
//   moxf_svcctl NAME pause|continue|interrogate|stop|status [TIMEOUT_MS]
// Prints the state reached ("RUNNING", "PAUSED", ...); exit status 0 when
// it is the expected one, 1 when not (or on a failure), 2 on bad usage.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* StateName(DWORD AState) {
  switch (AState) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

int Fail(const char* AWhat) {
  std::fprintf(stderr, "moxf_svcctl: %s failed: error %lu\n", AWhat,
               static_cast<unsigned long>(::GetLastError()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: moxf_svcctl NAME pause|continue|interrogate|stop|status [TIMEOUT_MS]\n");
    return 2;
  }
  const std::string verb = argv[2];
  const DWORD timeoutMs = argc > 3 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : 20000;
  DWORD code = 0, expected = 0;
  if (verb == "pause") code = SERVICE_CONTROL_PAUSE, expected = SERVICE_PAUSED;
  else if (verb == "continue") code = SERVICE_CONTROL_CONTINUE, expected = SERVICE_RUNNING;
  else if (verb == "stop") code = SERVICE_CONTROL_STOP, expected = SERVICE_STOPPED;
  else if (verb == "interrogate") code = SERVICE_CONTROL_INTERROGATE;
  else if (verb != "status") return 2;

  SC_HANDLE scm = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return Fail("OpenSCManager");
  SC_HANDLE service = ::OpenServiceA(scm, argv[1], SERVICE_QUERY_STATUS | SERVICE_PAUSE_CONTINUE |
                                                       SERVICE_INTERROGATE | SERVICE_STOP);
  if (!service) return Fail("OpenService");
  SERVICE_STATUS status{};
  if (code != 0 && !::ControlService(service, code, &status)) return Fail("ControlService");
  if (code == SERVICE_CONTROL_INTERROGATE || code == 0) {
    // The state as the service reports it now.
    if (code == 0 && !::QueryServiceStatus(service, &status)) return Fail("QueryServiceStatus");
    std::printf("%s\n", StateName(status.dwCurrentState));
    return 0;
  }
  // Pending states pass; the one the code leads to must come within the time.
  const ULONGLONG end = ::GetTickCount64() + timeoutMs;
  for (;;) {
    if (!::QueryServiceStatus(service, &status)) return Fail("QueryServiceStatus");
    if (status.dwCurrentState == expected || ::GetTickCount64() >= end) break;
    ::Sleep(50);
  }
  std::printf("%s\n", StateName(status.dwCurrentState));
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(scm);
  return status.dwCurrentState == expected ? 0 : 1;
}
