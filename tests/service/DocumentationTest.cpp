// The documents an administrator reads against the program: every key the
// settings may hold has its row in the README's settings table, its entry
// in the manual page and its line in the sample settings file; every switch
// a program's help lists is an option of its manual page; and the sample
// reads as a settings file whose commented lines show the defaults.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "service/SettingsCheck.h"
#include "service/fMain.h"

namespace moxf {
namespace {

using test::ReadFile;
using test::ScopedTempDir;
using test::WriteFile;

const std::string kSource = std::string(MOXF_SOURCE_DIR) + "/";

std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> lines;
  std::istringstream in(AText);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool StartsWith(const std::string& AText, const std::string& APrefix) {
  return AText.compare(0, APrefix.size(), APrefix) == 0;
}

std::string Lower(std::string AText) {
  for (char& c : AText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return AText;
}

// The entries of ANeeded that AHave lacks, comma-separated ("" when none);
// key names are case-insensitive, as the settings file takes them.
std::string Missing(const std::vector<std::string>& ANeeded, const std::set<std::string>& AHave) {
  std::string missing;
  for (const auto& n : ANeeded)
    if (!AHave.count(Lower(n))) missing += (missing.empty() ? "" : ", ") + n;
  return missing;
}

// Roff source as it reads: "\-" is a minus, font changes and quotes vanish.
std::string RoffPlain(std::string AText) {
  std::string out;
  for (size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == '\\' && i + 1 < AText.size()) {
      const char next = AText[i + 1];
      if (next == '-') {
        out += '-';
        ++i;
        continue;
      }
      if (next == 'f' && i + 2 < AText.size()) {  // \fB, \fI, \fR, \fP
        i += 2;
        continue;
      }
    }
    if (AText[i] != '"') out += AText[i];
  }
  return out;
}

// The words of the tags (the line after ".TP") in the manual page's
// section ASection, macro names dropped; a tag like ".BR \-t ", " \-\-check"
// gives "-t" and "--check".
std::set<std::string> ManTags(const std::string& APage, const std::string& ASection) {
  std::set<std::string> words;
  bool inSection = false, tagNext = false;
  for (const auto& line : Lines(ReadFile(APage))) {
    if (StartsWith(line, ".SH ")) {
      inSection = RoffPlain(line.substr(4)) == ASection;
      continue;
    }
    if (!inSection) continue;
    if (line == ".TP") {
      tagNext = true;
      continue;
    }
    if (!tagNext) continue;
    tagNext = false;
    std::istringstream in(RoffPlain(line));
    std::string word;
    if (StartsWith(line, ".")) in >> word;  // the macro
    while (in >> word) {
      while (!word.empty() && (word.back() == ',' || word.back() == '.')) word.pop_back();
      if (!word.empty()) words.insert(Lower(word));
    }
  }
  return words;
}

// The keys of the README's settings tables: rows "| `Key` | default | meaning |"
// of every table whose heading is "| key | default | meaning |".
std::set<std::string> ReadmeSettingRows() {
  std::set<std::string> keys;
  bool inTable = false;
  for (const auto& line : Lines(ReadFile(kSource + "README.md"))) {
    if (line == "| key | default | meaning |") {
      inTable = true;
      continue;
    }
    if (!StartsWith(line, "|")) {
      inTable = false;
      continue;
    }
    if (!inTable || !StartsWith(line, "| `")) continue;
    const size_t end = line.find('`', 3);
    if (end != std::string::npos) keys.insert(Lower(line.substr(3, end - 3)));
  }
  return keys;
}

// The keys of the sample's section [Setup], set ("Key=") or shown with
// their default (";Key=").
std::set<std::string> SampleKeys(std::vector<std::string>* ACommented = nullptr) {
  std::set<std::string> keys;
  bool inSetup = false;
  for (const auto& line : Lines(ReadFile(kSource + "packaging/FServer.ini.sample"))) {
    if (StartsWith(line, "[")) {
      inSetup = strcasecmp(line.c_str(), "[Setup]") == 0;
      continue;
    }
    const size_t eq = line.find('=');
    if (!inSetup || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    const bool commented = StartsWith(key, ";");
    if (commented) key.erase(0, 1);
    if (key.empty() || key.find_first_of(" \t;#") != std::string::npos) continue;  // prose
    keys.insert(Lower(key));
    if (commented && ACommented) ACommented->push_back(line.substr(1));
  }
  return keys;
}

TEST(Documentation, EverySettingIsInTheReadmeTheManualAndTheSample) {
  const std::vector<std::string>& keys = SetupKeys();
  ASSERT_FALSE(keys.empty());
  const struct {
    const char* Where;
    std::set<std::string> Keys;
  } documents[] = {
      {"README.md's settings table", ReadmeSettingRows()},
      {"packaging/MoxFServ.8, section SETTINGS", ManTags(kSource + "packaging/MoxFServ.8", "SETTINGS")},
      {"packaging/FServer.ini.sample, section [Setup]", SampleKeys()},
  };
  for (const auto& d : documents)
    EXPECT_EQ(Missing(keys, d.Keys), "") << d.Where << " lacks these settings";
}

// The switches that open the option lines of a program's --help ("  -t,
// --check  check ..."): every word up to the first one without a switch mark.
std::vector<std::string> HelpSwitches(const std::string& AProgram) {
  std::string text;
  if (FILE* p = ::popen(("'" + AProgram + "' --help").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    ::pclose(p);
  }
  std::vector<std::string> switches;
  for (const auto& line : Lines(text)) {
    if (!StartsWith(line, "  ") || line.size() < 3 || (line[2] != '-' && line[2] != '/')) continue;
    std::istringstream in(line);
    for (std::string word; in >> word && (word[0] == '-' || word[0] == '/');) {
      if (word.back() == ',') word.pop_back();
      switches.push_back(word);
    }
  }
  return switches;
}

TEST(Documentation, EverySwitchOfTheHelpIsAnOptionOfTheManual) {
  const struct {
    const char* Program;
    const char* Page;
  } cases[] = {
      {MOXF_SERVER_BIN, "packaging/MoxFServ.8"},
      {MOXF_CLIENT_BIN, "packaging/moxfclient.1"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> switches = HelpSwitches(c.Program);
    // A help text this test cannot read would let every page pass.
    ASSERT_NE(std::find(switches.begin(), switches.end(), "--help"), switches.end())
        << c.Program << " --help lists no --help";
    EXPECT_EQ(Missing(switches, ManTags(kSource + c.Page, "OPTIONS")), "")
        << c.Page << " has no option entry for these switches of " << c.Program << " --help";
  }
}

TEST(Documentation, TheSampleIsAValidSettingsFileWhoseCommentedKeysShowTheDefaults) {
  ScopedTempDir app;
  const std::string sample = kSource + "packaging/FServer.ini.sample";
  const TLocations where{app.Path(), sample, app / "log/"};
  const TSettingsReport report = CheckSettings(where, DefaultFileSystem());
  EXPECT_TRUE(report.Errors.empty()) << report.Errors.front();
  for (const auto& w : report.Warnings)  // an empty password is the administrator's to set
    EXPECT_NE(w.find("Password is empty"), std::string::npos) << w;

  // A commented line set for real must change nothing a start would use.
  const auto described = [&](const std::string& AIni) {
    WriteFile(app / "one.ini", AIni);
    const TLocations one{app.Path(), app / "one.ini", app / "log/"};
    std::string text;
    for (const auto& [key, value] :
         DescribeSettings(ReadSettings(one, DefaultFileSystem()), 100, DefaultFileSystem()))
      text += key + "=" + value + "\n";
    return text;
  };
  const std::string defaults = described("[Setup]\n");
  std::vector<std::string> commented;
  SampleKeys(&commented);
  EXPECT_FALSE(commented.empty());
  for (const auto& line : commented)
    EXPECT_EQ(described("[Setup]\n" + line + "\n"), defaults) << "the sample's ;" << line;
}

}  // namespace
}  // namespace moxf
