// Console services for the command-line client on Windows; see Terminal.h.
#include <windows.h>

#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/Terminal.h"
#include "platform/win32/WinText.h"

namespace moxf {

bool IsTerminal(int AFd) { return ::_isatty(AFd) != 0; }

int TerminalWidth(int AFd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(AFd));
  if (h != INVALID_HANDLE_VALUE && ::GetConsoleScreenBufferInfo(h, &info)) {
    // The window's edges are inclusive: Left 0 and Right 119 make 120 columns. It is the visible
    // part that is measured, not the whole buffer.
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return width;
  }
  // Taken when the output is a file or a pipe, which has no console buffer to ask.
  return 80;
}

bool ReadPasswordNoEcho(const std::string& APrompt, std::string& AValue) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // Fails when the input is redirected, before anything is prompted or changed.
  if (in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) return false;
  // The prompt goes to stderr, so redirected standard output does not receive it.
  std::fputs(APrompt.c_str(), stderr);
  std::fflush(stderr);
  ::SetConsoleMode(in, (mode | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  // Read as UTF-16, so the password's characters arrive whatever the code page.
  std::wstring line;
  wchar_t buf[256];
  DWORD got = 0;
  bool done = false;
  // A line longer than 256 units arrives over several reads, so reading goes on until a line end
  // is seen.
  while (!done && ::ReadConsoleW(in, buf, 256, &got, nullptr) && got > 0) {
    for (DWORD i = 0; i < got && !done; ++i) {
      if (buf[i] == L'\r' || buf[i] == L'\n') done = true;
      else line += buf[i];
    }
  }
  ::SetConsoleMode(in, mode);
  // With echo off the user's Enter does not move the cursor either.
  std::fputs("\n", stderr);
  AValue = Narrow(line);
  return true;
}

std::string GetEnv(const std::string& AName, bool& AFound) {
  const char* v = std::getenv(AName.c_str());
  // Tells an unset variable from an empty one, since both return an empty string.
  AFound = v != nullptr;
  return v ? v : "";
}

}  // namespace moxf
