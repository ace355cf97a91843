// The settings table against what reads it: the README's table of the same
// keys and defaults, the reader, "--check" and the reload, one key at a
// time; and the order in which the check reports several faults (the start
// names the first).
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "service/Reload.h"
#include "service/Settings.h"
#include "service/SettingsCheck.h"

namespace moxf::test {
namespace {

// Key (lower case) to default, from every README table headed
// "| key | default | meaning |". A default reads as the file would say it:
// without backticks or a directory's final '/', and "empty" as nothing.
std::map<std::string, std::string> ReadmeDefaults() {
  std::map<std::string, std::string> rows;
  std::istringstream in(ReadFile(std::string(MOXF_SOURCE_DIR) + "/README.md"));
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "| key | default | meaning |") {
      inTable = true;
      continue;
    }
    if (line.empty() || line[0] != '|') inTable = false;
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    std::vector<std::string> cells;
    std::istringstream cellsIn(line.substr(1));
    for (std::string cell; std::getline(cellsIn, cell, '|');) {
      std::string plain;
      for (char c : cell)
        if (c != '`') plain += c;
      const size_t first = plain.find_first_not_of(' ');
      plain = first == std::string::npos
                  ? ""
                  : plain.substr(first, plain.find_last_not_of(' ') - first + 1);
      cells.push_back(plain);
    }
    if (cells.size() < 2) continue;
    std::string key = cells[0], value = cells[1];
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value == "empty") value.clear();
    if (value.size() > 1 && value.back() == '/') value.pop_back();
    rows[key] = value;
  }
  return rows;
}

TEST(SettingsTable, TheReadmeTableHasTheSameKeysAndDefaults) {
  std::map<std::string, std::string> readme = ReadmeDefaults();
  ASSERT_FALSE(readme.empty()) << "no settings table found in README.md";
  for (const auto& row : SettingsTable()) {
    std::string key = row.Key;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = readme.find(key);
    if (at == readme.end()) {
      ADD_FAILURE() << row.Key << " is in the settings table but not in README.md's";
      continue;
    }
    EXPECT_EQ(at->second, row.Default) << "the default of " << row.Key;
    readme.erase(at);
  }
  for (const auto& [key, value] : readme)
    ADD_FAILURE() << key << " is in README.md's settings table but not in the program's";
}

// For each kind, a value other than any default that the check takes
// without a word (beyond the warning an empty password gives).
std::string OtherValue(const TSettingRow& ARow) {
  switch (ARow.Kind) {
    case TSettingKind::Port:
      return "2067";
    case TSettingKind::Number:
      return DefaultNumber(ARow) ? "0" : "7";
    case TSettingKind::Limit:
      return std::to_string(DefaultNumber(ARow) + 7);
    case TSettingKind::Storage:
      return "1";
    case TSettingKind::Networks:
      return "192.0.2.0/24";
    case TSettingKind::Addresses:
      return "127.0.0.1";
    case TSettingKind::Secret:
      return "secret";
    case TSettingKind::PasswordFile:
      return "passwords";
    case TSettingKind::Dir:
      return "Other";
    case TSettingKind::Program:
      return "/bin/true";
    case TSettingKind::OutputFile:
      return "m.prom";
  }
  return "";
}

// One key set to another value than its default changes that key alone:
// what the reader fills, what "--check" shows and what a reload does with
// it, as its row says. A row bound to the wrong field, or a key the
// reload forgets, shows here.
TEST(SettingsTable, EachKeyReachesItsOwnFieldCheckLineAndReloadStep) {
  ScopedTempDir app;
  WriteFile(app / "passwords", "");
  const auto described = [&](const std::string& ALines) {
    WriteFile(app / "FServer.ini", "[Setup]\r\n" + ALines);
    const TSettingsReport report = CheckSettings(app.Path(), DefaultFileSystem());
    for (const auto& e : report.Errors) ADD_FAILURE() << e;
    std::map<std::string, std::string> shown;
    for (const auto& [key, value] :
         DescribeSettings(ReadSettings(app.Path(), DefaultFileSystem()), 100, DefaultFileSystem()))
      shown[key] = value;
    return shown;
  };
  // The settings a server started with the defaults runs with.
  WriteFile(app / "FServer.ini", "[Setup]\r\n");
  TSettings inForce = ReadSettings(app.Path(), DefaultFileSystem());
  for (std::string* dir : {&inForce.RecvDir, &inForce.UsersDir, &inForce.LockDir})
    *dir = app.Path() + *dir;
  const std::map<std::string, std::string> defaults = described("");
  ASSERT_EQ(defaults.size(), SettingsTable().size());

  for (const auto& row : SettingsTable()) {
    SCOPED_TRACE(row.Key);
    const std::string line = std::string(row.Key) + "=" + OtherValue(row) + "\r\n";
    std::map<std::string, std::string> shown = described(line);
    for (const auto& [key, value] : defaults) {
      if (key == row.Key)
        EXPECT_NE(shown[key], value) << "--check shows the default for " << line;
      else
        EXPECT_EQ(shown[key], value) << key << " changed with " << line;
    }
    const TReloadPlan plan = PlanReload(inForce, ReadSettings(app.Path(), DefaultFileSystem()));
    const std::vector<std::string> just = {row.Key}, none;
    EXPECT_EQ(plan.Restart, row.Reload == TReloadStep::Restart ? just : none);
    EXPECT_EQ(plan.Changed,
              row.Reload == TReloadStep::Restart || row.Reload == TReloadStep::Never ? none : just);
  }
}

// Several faults at once: the check reports them kind by kind (the values
// first, then what they name on disk), and a start stops on the first.
TEST(SettingsTable, SeveralFaultsAreReportedKindByKind) {
  ScopedTempDir app;
  WriteFile(app / "Recv", "not a directory");
  WriteFile(app / "FServer.ini",
            "[Setup]\r\nUploadCommand=relative\r\nReceiveFiles=Recv\r\nListenAddress=host\r\n"
            "SharedStorage=maybe\r\nPenaltyExempt=gateway\r\nDeliveryTimeoutSeconds=-1\r\n"
            "MaxConnections=many\r\nRequireAccountPasswords=yes\r\nDebugLog=x\r\nPort=0\r\n"
            "Colour=blue\r\n");
  const TSettingsReport report = CheckSettings(app.Path(), DefaultFileSystem());
  const std::string ini = app / "FServer.ini: [Setup] ";
  const std::vector<std::string> errors = {
      ini + "Port=0: not a port number (1..65535)",
      ini + "MaxConnections=many: not a number of 0 or more",
      ini + "DeliveryTimeoutSeconds=-1: not a number of 0 or more",
      ini + "PenaltyExempt=gateway: gateway is not an address or a network",
      ini + "ListenAddress=host: host is not an IPv4 or IPv6 address",
      ini + "ReceiveFiles=Recv: " + app.Path() + "Recv/ is not a directory",
      ini + "UploadCommand=relative: not an absolute path of a program",
  };
  const std::vector<std::string> warnings = {
      ini + "Colour: unknown key, ignored",
      ini + "DebugLog=x: not a number; the default is used",
      ini + "RequireAccountPasswords=yes: not a number; the default is used",
      ini + "SharedStorage=maybe: not auto, 1 or 0; auto is used",
      ini + "Password is empty; no login can succeed",
  };
  EXPECT_EQ(report.Errors, errors);
  EXPECT_EQ(report.Warnings, warnings);
}

}  // namespace
}  // namespace moxf::test
