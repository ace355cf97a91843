// The Windows service manager: registration by INSTALL and UNINSTALL, the
// control dispatcher with its handler, status reports and the event log;
// in the console, Ctrl-C and its kin as the stop request. See ServiceHost.h.
#include <windows.h>

#include <tlhelp32.h>
#include <io.h>

#include <cstdio>

#include <chrono>
#include <thread>

#include "platform/FileSystem.h"
#include "platform/ServiceHost.h"
#include "platform/ServiceStatus.h"
#include "platform/win32/WinText.h"

namespace moxf {

namespace {

constexpr const wchar_t* kName = L"MoxalFServer";
constexpr const wchar_t* kDisplay = L"File Server for Moxal";
constexpr const wchar_t* kDescription =
    L"Exchanges files with handheld clients over TCP (port 2066 unless FServer.ini says otherwise).";
constexpr const wchar_t* kEventKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\MoxalFServer";

// The one service this program hosts, while the service manager runs it.
struct THost {
  const std::function<int(TServiceControl&)>* Run = nullptr;
  TServiceControl Control;
  TServiceStatusLogic Logic;
  SERVICE_STATUS_HANDLE Handle = nullptr;
  int ExitStatus = 0;
  bool Active = false;
};
THost* gHost = nullptr;

void Report(THost& AHost) {
  AHost.Logic.Send([&AHost](const TServiceStatusReport& r) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = static_cast<DWORD>(r.State);
    status.dwControlsAccepted = (r.Controls & kAcceptStop ? SERVICE_ACCEPT_STOP : 0) |
                                (r.Controls & kAcceptPauseContinue ? SERVICE_ACCEPT_PAUSE_CONTINUE : 0) |
                                (r.Controls & kAcceptShutdown ? SERVICE_ACCEPT_SHUTDOWN : 0) |
                                (r.Controls & kAcceptParamChange ? SERVICE_ACCEPT_PARAMCHANGE : 0);
    status.dwWaitHint = r.WaitHintMs;
    status.dwCheckPoint = r.CheckPoint;
    status.dwWin32ExitCode = r.ExitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    status.dwServiceSpecificExitCode = r.ExitCode;
    if (!::SetServiceStatus(AHost.Handle, &status))
      WriteEventLog("MoxalFServer", SystemErrorText(::GetLastError()), true);
  });
}

DWORD WINAPI ControlHandler(DWORD ACode, DWORD, LPVOID, LPVOID AContext) {
  THost& host = *static_cast<THost*>(AContext);
  if (DispatchControl(host.Logic, host.Control, ACode)) Report(host);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  THost& host = *gHost;
  host.Handle = ::RegisterServiceCtrlHandlerExW(kName, ControlHandler, &host);
  if (!host.Handle) {
    WriteEventLog("MoxalFServer", SystemErrorText(::GetLastError()), true);
    host.ExitStatus = 1;
    return;
  }
  host.Logic.SetState(TServiceState::StartPending);
  Report(host);
  std::thread service([&host] {
    Report(host);  // start-pending once more, from the service thread
    host.Logic.SetState(TServiceState::Running);
    host.Active = true;
    Report(host);
    host.ExitStatus = (*host.Run)(host.Control);
  });
  service.join();
  host.Active = false;
  host.Logic.SetStopped(static_cast<unsigned>(host.ExitStatus));
  Report(host);
}

TServiceControl* gConsoleControl = nullptr;

BOOL WINAPI ConsoleStop(DWORD AEvent) {
  switch (AEvent) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (gConsoleControl) {
        try {
          gConsoleControl->Post(kControlStop);
        } catch (...) {
        }
      }
      // The system ends the process when the handler of a closing console
      // returns: give the run loop its time to stop.
      if (AEvent == CTRL_CLOSE_EVENT || AEvent == CTRL_SHUTDOWN_EVENT) ::Sleep(4000);
      return TRUE;
    default:
      return FALSE;  // a logoff is not ours to act on
  }
}

// One argument of a command line as the C runtime splits it again: quoted,
// a quote escaped, and the backslashes before a quote (or the closing one)
// doubled.
std::string QuotedArgument(const std::string& AText) {
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : AText) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

// The program and its arguments, as the service manager starts it.
std::string CommandLine(const std::string& AProgram, const std::vector<std::string>& AArguments) {
  std::string line = "\"" + AProgram + "\"";
  for (const auto& a : AArguments) line += " " + QuotedArgument(a);
  return line;
}

struct TScm {
  SC_HANDLE H = nullptr;
  ~TScm() {
    if (H) ::CloseServiceHandle(H);
  }
};

bool Fail(std::string& AError) {
  AError = SystemErrorText(::GetLastError());
  return false;
}

// The event source of the service in the Application log.
void RegisterEventSource(const std::string& AProgram) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
    return;
  const std::wstring file = Widen(AProgram);
  ::RegSetValueExW(key, L"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                   static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                   sizeof types);
  ::RegCloseKey(key);
}

// Whether the service manager started this process: its parent is
// services.exe. Asked first, because the dispatcher of some systems waits
// for a manager that never calls when a person started the program.
bool StartedByServiceManager() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return true;  // cannot tell: ask the dispatcher
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry))
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
    }
  bool byManager = !found;
  if (found) {
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry))
      if (entry.th32ProcessID == parent) byManager = ::_wcsicmp(entry.szExeFile, L"services.exe") == 0;
  }
  ::CloseHandle(snap);
  return byManager;
}

}  // namespace

TServiceControl::TReportSink ServiceManagerReports() {
  // A console run has no service manager to tell.
  return {};
}

// The message file of the program holds one message, number 1: "%1".
constexpr DWORD kEventTextOnly = 1;

void WriteEventLog(const std::string& AIdent, const std::string& AText, bool AError) {
  HANDLE source = ::RegisterEventSourceW(nullptr, Widen(AIdent).c_str());
  if (!source) return;
  const std::wstring text = Widen(AText);
  LPCWSTR strings[1] = {text.c_str()};
  ::ReportEventW(source, AError ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
                 kEventTextOnly, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(source);
}

// The event log takes a line or fails; it never leaves the caller waiting
// long, so the time allowed is not used.
struct TEventLogWriter::TState {
  std::string Ident;
  HANDLE Source = nullptr;
};

TEventLogWriter::TEventLogWriter(std::string AIdent) : FState(std::make_unique<TState>()) {
  FState->Ident = std::move(AIdent);
}

TEventLogWriter::~TEventLogWriter() {
  if (FState->Source) ::DeregisterEventSource(FState->Source);
}

TEventLogResult TEventLogWriter::Write(const std::string& AText, bool AError, int) {
  TState& st = *FState;
  if (!st.Source) st.Source = ::RegisterEventSourceW(nullptr, Widen(st.Ident).c_str());
  if (!st.Source) return TEventLogResult::Failed;
  const std::wstring text = Widen(AText);
  LPCWSTR strings[1] = {text.c_str()};
  return ::ReportEventW(st.Source, AError ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
                        kEventTextOnly, nullptr, 1, 0, strings, nullptr)
             ? TEventLogResult::Written
             : TEventLogResult::Failed;
}

void RouteSignalsTo(TServiceControl& AControl) {
  gConsoleControl = &AControl;
  ::SetConsoleCtrlHandler(ConsoleStop, TRUE);
}

void ReleaseFreeMemory() {
  // The process heap gives free pages back by itself.
}

void RaiseDescriptorLimit() {
  // Open files hold C runtime descriptors; sockets do not.
  ::_setmaxstdio(8192);
}

long long DescriptorLimit() { return ::_getmaxstdio(); }

const char* ServiceUsageText() {
  return "Started by the service manager, the file server runs as the service\n"
         "MoxalFServer; started by hand, it runs in the console until Ctrl-C.\n"
         "\n"
         "  /install    register the service MoxalFServer (automatic start), started\n"
         "              with the LOCATIONS given here\n"
         "  /uninstall  delete that registration\n";
}

std::string ProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

void ShowOutcome(const std::string& AText, bool AError) {
  std::fprintf(AError ? stderr : stdout, "%s\n", AText.c_str());
  std::fflush(AError ? stderr : stdout);
  // Started from the desktop, the program's console closes with it: the
  // outcome is shown in a message box as well.
  DWORD processes[2];
  if (::GetConsoleWindow() && ::GetConsoleProcessList(processes, 2) == 1)
    ::MessageBoxW(nullptr, Widen(AText).c_str(), kDisplay,
                  MB_OK | (AError ? MB_ICONERROR : MB_ICONINFORMATION));
}

bool RunUnderServiceManager(const std::function<int(TServiceControl&)>& ARun, int& AExitStatus) {
  if (!StartedByServiceManager()) return false;
  static THost host;
  host.Run = &ARun;
  // The service control manager's status has no text: what a reload left
  // to tell stays in the event log, where the reload wrote it.
  host.Control.SetReportSink([h = &host](TRunState AState, const std::string&) {
    if (h->Active && h->Logic.Report(AState)) Report(*h);
  });
  gHost = &host;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kName), ServiceMain}, {nullptr, nullptr}};
  // The main thread stays in here until the service has stopped.
  if (::StartServiceCtrlDispatcherW(table)) {
    AExitStatus = host.ExitStatus;
    return true;
  }
  const DWORD err = ::GetLastError();
  gHost = nullptr;
  if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return false;  // started by hand
  std::string program = ProgramPath();
  const size_t slash = program.find_last_of("\\/");
  WriteEventLog(slash == std::string::npos ? program : program.substr(slash + 1),
                SystemErrorText(err), true);
  AExitStatus = 1;
  return true;
}

std::string UnitText(const TUnitSpec& ASpec) {
  return "Service MoxalFServer (File Server for Moxal), automatic start, local system account: " +
         CommandLine(ASpec.ProgramPath, ASpec.Arguments) + "\n";
}

TUnitSpec UnitSpecFor(const std::string& AProgramPath, const std::string& AAppDir,
                      const std::vector<std::string>& ADataDirs) {
  TUnitSpec unit;
  unit.ProgramPath = AProgramPath;
  unit.WritableDirs.push_back(AAppDir);
  for (const auto& d : ADataDirs) unit.WritableDirs.push_back(d);
  return unit;
}

bool CanWriteUnitDir(const TUnitOptions&, std::string& AError) {
  TScm scm;
  scm.H = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  return scm.H ? true : Fail(AError);
}

bool InstallUnit(const TUnitOptions& AOptions, std::string& AError) {
  TScm scm, service;
  scm.H = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!scm.H) return Fail(AError);
  const std::string program =
      AOptions.Unit.ProgramPath.empty() ? ProgramPath() : AOptions.Unit.ProgramPath;
  const std::wstring command = Widen(CommandLine(program, AOptions.Unit.Arguments));
  // The local system account: no account name and no password.
  service.H = ::CreateServiceW(scm.H, kName, kDisplay, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
                               nullptr, nullptr, nullptr, nullptr);
  if (!service.H) return Fail(AError);
  SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(kDescription)};
  ::ChangeServiceConfig2W(service.H, SERVICE_CONFIG_DESCRIPTION, &description);
  RegisterEventSource(program);
  return true;
}

bool UninstallUnit(const TUnitOptions&, std::string& AError) {
  TScm scm, service;
  scm.H = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm.H) return Fail(AError);
  service.H = ::OpenServiceW(scm.H, kName, DELETE);
  if (!service.H || !::DeleteService(service.H)) return Fail(AError);
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventKey);
  return true;
}

}  // namespace moxf
