// Terminal services for the command-line client; see Terminal.h.
#include "platform/Terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace moxf {

// Thin wrappers over system calls, keeping no state between calls; the password reader takes its
// input from descriptor 0 and prompts on stderr, so stdout carries neither prompt nor newline.
bool IsTerminal(int AFd) { return ::isatty(AFd) == 1; }

int TerminalWidth(int AFd) {
  winsize ws{};
  if (::ioctl(AFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool ReadPasswordNoEcho(const std::string& APrompt, std::string& AValue) {
  if (!IsTerminal(0)) return false;
  std::fputs(APrompt.c_str(), stderr);
  std::fflush(stderr);
  termios old{};
  ::tcgetattr(0, &old);
  termios quiet = old;
  // Other flags stay as they were, so in canonical mode the terminal still handles backspace
  // before read sees the line.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(0, TCSAFLUSH, &quiet);
  AValue.clear();
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n' && c != '\r') AValue += c;
  ::tcsetattr(0, TCSAFLUSH, &old);
  std::fputs("\n", stderr);
  return true;
}

std::string GetEnv(const std::string& AName, bool& AFound) {
  const char* v = std::getenv(AName.c_str());
  // Tells a variable set to nothing from an unset one, as both return "".
  AFound = v != nullptr;
  return v ? v : "";
}

}  // namespace moxf
