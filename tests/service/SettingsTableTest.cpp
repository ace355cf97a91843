// The settings table against what reads it: the reader, "--check" and the
// reload, one key at a time; and the order in which the check reports
// several faults (the start names the first). The manual page's keys and
// defaults are held to the table in DocumentationTest.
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
