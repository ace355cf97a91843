// RunProcess on Windows: CreateProcessW in a job object of its own, so that
// a time-out ends what the program started too. Only its three standard
// handles are inherited.
#include <windows.h>

#include <algorithm>
#include <thread>

#include "platform/Process.h"
#include "platform/win32/WinText.h"

namespace moxf {

namespace {

// One argument quoted the way the C runtime's parser reads it back.
std::wstring Quote(const std::wstring& AArg) {
  if (!AArg.empty() && AArg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return AArg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : AArg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

struct THandle {
  HANDLE H = nullptr;
  ~THandle() {
    if (H && H != INVALID_HANDLE_VALUE) ::CloseHandle(H);
  }
};

}  // namespace

TProcessResult RunProcess(const std::vector<std::string>& AArgv, int ATimeoutMs,
                          size_t AMaxStdErr, const TProcessStop* AStop) {
  TProcessResult r;
  if (AArgv.empty()) {
    r.Error = "no program";
    return r;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  THandle readErr, writeErr, nulIn, nulOut, job;
  if (!::CreatePipe(&readErr.H, &writeErr.H, &inherit, 0)) {
    r.Error = SystemErrorText(::GetLastError());
    return r;
  }
  ::SetHandleInformation(readErr.H, HANDLE_FLAG_INHERIT, 0);
  nulIn.H = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  nulOut.H = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  job.H = ::CreateJobObjectW(nullptr, nullptr);
  if (job.H) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.H, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  HANDLE handles[3] = {nulIn.H, nulOut.H, writeErr.H};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs = ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                   ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                               sizeof handles, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn.H;
  si.StartupInfo.hStdOutput = nulOut.H;
  si.StartupInfo.hStdError = writeErr.H;
  if (haveAttrs) si.lpAttributeList = attrs;

  std::wstring cmd;
  for (const auto& a : AArgv) cmd += (cmd.empty() ? L"" : L" ") + Quote(Widen(a));
  const std::wstring program = Widen(AArgv[0]);
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_SUSPENDED |
                                 (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0),
                             nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD startError = ::GetLastError();
  if (haveAttrs) ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(writeErr.H);
  writeErr.H = nullptr;
  if (!ok) {
    r.Error = SystemErrorText(startError);
    return r;
  }
  if (job.H) ::AssignProcessToJobObject(job.H, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  r.Started = true;

  // Its standard error is read on a thread of its own until every writer has
  // closed it; what is beyond the limit is read and dropped.
  std::string err;
  std::thread reader([&err, &readErr, AMaxStdErr] {
    char buf[1024];
    DWORD got = 0;
    while (::ReadFile(readErr.H, buf, sizeof buf, &got, nullptr) && got > 0) {
      size_t room = AMaxStdErr > err.size() ? AMaxStdErr - err.size() : 0;
      err.append(buf, std::min(room, static_cast<size_t>(got)));
    }
  });
  // In steps of a tenth of a second, so that a stop is seen in time.
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(ATimeoutMs < 0 ? 0 : ATimeoutMs);
  DWORD wait = WAIT_TIMEOUT;
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    const DWORD step = now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 100));
    wait = ::WaitForSingleObject(pi.hProcess, step);
    if (wait != WAIT_TIMEOUT || ::GetTickCount64() >= deadline || (AStop && AStop->Stopped())) break;
  }
  if (wait != WAIT_OBJECT_0) {
    if (job.H) ::TerminateJobObject(job.H, 1);
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    (AStop && AStop->Stopped() ? r.Stopped : r.TimedOut) = true;
  }
  // A child it left behind may hold the pipe open: the job ends it.
  if (job.H) {
    ::CloseHandle(job.H);
    job.H = nullptr;
  }
  ::CancelIoEx(readErr.H, nullptr);
  reader.join();
  r.StdErr = err;
  DWORD code = 0;
  if (!r.TimedOut && !r.Stopped && ::GetExitCodeProcess(pi.hProcess, &code)) r.ExitStatus = static_cast<int>(code);
  ::CloseHandle(pi.hProcess);
  return r;
}

}  // namespace moxf
