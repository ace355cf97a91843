// The service's command line on Windows: each argument comes back from the
// system's splitting exactly as it was given, blanks, quotes and
// backslashes included.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ServiceHost.h"
#include "platform/win32/WinText.h"

namespace moxf::test {
namespace {

// The words the command line that UnitText shows splits into.
std::vector<std::string> SplitCommandLine(const std::string& AUnit) {
  const std::string marker = "local system account: ";
  const size_t at = AUnit.find(marker);
  if (at == std::string::npos) return {};
  std::string line = AUnit.substr(at + marker.size());
  if (!line.empty() && line.back() == '\n') line.pop_back();
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(Widen(line).c_str(), &count);
  std::vector<std::string> out;
  for (int i = 0; words && i < count; ++i) out.push_back(Narrow(words[i]));
  ::LocalFree(words);
  return out;
}

TEST(WinUnitText, ArgumentsComeBackFromTheSystemsSplittingUnchanged) {
  const std::vector<std::string> cases[] = {
      {},
      {"--dir", "C:\\ProgramData\\MoxFServ", "--config", "C:\\ProgramData\\MoxFServ\\FServer.ini"},
      {"--dir", "C:\\Program Files\\MoxFServ data\\"},  // a blank, and a backslash at the end
      {"a\"b", "c\\\"d", "e\\\\", ""},                  // quotes, backslashes before one, empty
  };
  for (const auto& args : cases) {
    TUnitSpec described;
    described.ProgramPath = "C:\\Program Files\\MoxFServ\\MoxFServ.exe";
    described.Arguments = args;
    std::vector<std::string> want = {described.ProgramPath};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(SplitCommandLine(UnitText(described)), want) << UnitText(described);
  }
}

}  // namespace
}  // namespace moxf::test
