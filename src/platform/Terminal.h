// The few terminal services the command-line client needs.
#pragma once

#include <string>

namespace moxf {

bool IsTerminal(int AFd);
int TerminalWidth(int AFd);  // 80 when unknown
// Prompts on the terminal and reads a line without echo; false without one.
bool ReadPasswordNoEcho(const std::string& APrompt, std::string& AValue);
std::string GetEnv(const std::string& AName, bool& AFound);

}  // namespace moxf
