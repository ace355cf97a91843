// The systemd unit's text: the program's switches as systemd will split
// them again, the wait for the network, and the lines every unit carries
// (manual page, reload, the short alias), each in its own section.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "platform/ServiceHost.h"

namespace moxf {
namespace {

// The lines of one section ("[Service]"), without the header.
std::vector<std::string> Section(const std::string& AUnit, const std::string& AName) {
  std::vector<std::string> lines;
  bool in = false;
  size_t at = 0;
  while (at < AUnit.size()) {
    size_t end = AUnit.find('\n', at);
    if (end == std::string::npos) end = AUnit.size();
    const std::string line = AUnit.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line[0] == '[') in = line == AName;
    else if (in && !line.empty()) lines.push_back(line);
  }
  return lines;
}

bool Has(const std::vector<std::string>& ALines, const std::string& ALine) {
  for (const auto& l : ALines)
    if (l == ALine) return true;
  return false;
}

TEST(UnitText, ExecStartQuotesEveryWordSoSystemdSplitsItBackUnchanged) {
  struct Case {
    std::string Program;
    std::vector<std::string> Arguments;
    std::string ExecStart;
  } cases[] = {
      {"/opt/moxf/MoxFServ", {}, "ExecStart=\"/opt/moxf/MoxFServ\""},
      {"/usr/sbin/MoxFServ",
       {"--dir", "/var/lib/moxfserv", "--config", "/etc/moxfserv/FServer.ini", "--log-dir",
        "/var/log/moxfserv"},
       "ExecStart=\"/usr/sbin/MoxFServ\" \"--dir\" \"/var/lib/moxfserv\" \"--config\" "
       "\"/etc/moxfserv/FServer.ini\" \"--log-dir\" \"/var/log/moxfserv\""},
      // a blank stays inside its word
      {"/srv/moxf server/MoxFServ", {"--dir", "/srv/moxf data"},
       "ExecStart=\"/srv/moxf server/MoxFServ\" \"--dir\" \"/srv/moxf data\""},
      // systemd would expand a specifier or a variable, end the word at a
      // quote and take a backslash as an escape
      {"/srv/100%/MoxFServ", {"--dir=/srv/$HOME", "a\"b", "c\\d", "%n"},
       "ExecStart=\"/srv/100%%/MoxFServ\" \"--dir=/srv/$$HOME\" \"a\\\"b\" \"c\\\\d\" \"%%n\""},
      // a line break would end the line, and the unit with it
      {"/srv/MoxFServ", {"a\nb", "c\td"}, "ExecStart=\"/srv/MoxFServ\" \"a\\x0ab\" \"c\\x09d\""},
  };
  for (const auto& c : cases) {
    TUnitSpec described;
    described.ProgramPath = c.Program;
    described.Arguments = c.Arguments;
    const auto service = Section(UnitText(described), "[Service]");
    EXPECT_TRUE(Has(service, c.ExecStart)) << c.ExecStart << "\n" << UnitText(described);
  }
}

TEST(UnitText, EveryUnitNamesItsManualItsReloadAndItsShortName) {
  for (bool network : {false, true}) {
    TUnitSpec described;
    described.ProgramPath = "/usr/sbin/MoxFServ";
    described.WaitForNetwork = network;
    const std::string unit = UnitText(described);
    const auto head = Section(unit, "[Unit]");
    const auto service = Section(unit, "[Service]");
    const auto install = Section(unit, "[Install]");
    EXPECT_TRUE(Has(head, "Documentation=man:MoxFServ(8)")) << unit;
    EXPECT_TRUE(Has(service, "ExecReload=/bin/kill -HUP $MAINPID")) << unit;
    EXPECT_TRUE(Has(install, "Alias=moxfserv.service")) << unit;
    EXPECT_TRUE(Has(install, "WantedBy=multi-user.target")) << unit;
    // Addresses of its own exist once the network is up; every address
    // (the wildcard) exists at once.
    EXPECT_EQ(Has(head, "Wants=network-online.target"), network) << unit;
    EXPECT_EQ(Has(head, "After=network-online.target"), network) << unit;
    EXPECT_EQ(Has(head, "After=network.target"), !network) << unit;
  }
}

// The check runs before a start and before a reload, with the very switches
// of ExecStart, so it reads the settings the server will; the reload's signal
// comes only after the check passed (systemd runs ExecReload lines in order
// and stops at the first failure).
TEST(UnitText, StartAndReloadCheckTheSettingsTheServerWillRead) {
  struct Case {
    std::vector<std::string> Arguments;
    std::string Check;
  } cases[] = {
      {{}, "\"/usr/sbin/MoxFServ\" \"-t\" \"-q\""},
      {{"--dir", "/var/lib/moxfserv", "--config", "/etc/moxf 100%/FServer.ini"},
       "\"/usr/sbin/MoxFServ\" \"-t\" \"-q\" \"--dir\" \"/var/lib/moxfserv\" \"--config\" "
       "\"/etc/moxf 100%%/FServer.ini\""},
  };
  for (const auto& c : cases) {
    TUnitSpec described;
    described.ProgramPath = "/usr/sbin/MoxFServ";
    described.Arguments = c.Arguments;
    const std::string unit = UnitText(described);
    const auto service = Section(unit, "[Service]");
    std::vector<std::string> pre, reload;
    std::string start;
    for (const auto& l : service) {
      if (l.rfind("ExecStartPre=", 0) == 0) pre.push_back(l.substr(13));
      if (l.rfind("ExecReload=", 0) == 0) reload.push_back(l.substr(11));
      if (l.rfind("ExecStart=", 0) == 0) start = l.substr(10);
    }
    EXPECT_EQ(pre, std::vector<std::string>{c.Check}) << unit;
    EXPECT_EQ(reload, (std::vector<std::string>{c.Check, "/bin/kill -HUP $MAINPID"})) << unit;
    // the same command but for the check's two switches
    const std::string checkSwitches = " \"-t\" \"-q\"";
    std::string unchecked = c.Check;
    unchecked.erase(unchecked.find(checkSwitches), checkSwitches.size());
    EXPECT_EQ(start, unchecked) << unit;
  }
}

// The back office's group is joined only where the unit is told of one (the
// package's unit); a unit written by "/install" names none.
TEST(UnitText, SupplementaryGroupOnlyWhereGiven) {
  for (const std::string group : {"", "moxfserv-office"}) {
    TUnitSpec described;
    described.ProgramPath = "/usr/sbin/MoxFServ";
    described.User = described.Group = "moxfserv";
    described.SupplementaryGroup = group;
    const std::string unit = UnitText(described);
    const auto service = Section(unit, "[Service]");
    size_t named = 0;
    for (const auto& l : service) named += l.rfind("SupplementaryGroups=", 0) == 0;
    EXPECT_EQ(named, group.empty() ? 0u : 1u) << unit;
    if (!group.empty()) {
      EXPECT_TRUE(Has(service, "SupplementaryGroups=" + group)) << unit;
    }
  }
}

// systemd itself reads the unit without a remark, switches with odd
// characters included. The manual page is not installed here: the package's
// own test looks for it.
TEST(UnitText, SystemdAcceptsTheUnit) {
  if (std::system("command -v systemd-analyze >/dev/null") != 0) GTEST_SKIP() << "no systemd-analyze";
  test::ScopedTempDir dir;
  TUnitSpec described;
  described.ProgramPath = "/bin/true";
  described.Arguments = {"--dir", dir.Path() + "a b", "--config", "/etc/100%/$x\"y\\z.ini"};
  described.WritableDirs = {dir.Path()};
  described.User = described.Group = "root";
  described.SupplementaryGroup = "moxfserv-office";
  for (bool network : {false, true}) {
    described.WaitForNetwork = network;
    const std::string path = dir.Path() + "MoxalFServer.service";
    test::WriteFile(path, UnitText(described));
    const std::string log = dir.Path() + "verify.log";
    EXPECT_EQ(std::system(("systemd-analyze verify --man=no '" + path + "' >'" + log + "' 2>&1").c_str()), 0);
    EXPECT_EQ(test::ReadFile(log), "") << UnitText(described);
  }
}

}  // namespace
}  // namespace moxf
