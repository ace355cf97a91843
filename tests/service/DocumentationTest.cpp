// The documents an administrator reads against the program: every key the
// settings may hold has its entry, with its default, in the settings file's
// manual page and its line in the sample settings file, and neither the
// page nor the README's short table names a key the program does not know;
// every switch a program's help lists is an option of its manual page; and
// the sample reads as a settings file whose commented lines show the
// defaults.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "service/Settings.h"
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

// The rows "| `Key` | default | meaning |" of every README table whose
// heading is "| key | default | meaning |": key (lower case) to its default
// as the row gives it, backquotes dropped.
std::map<std::string, std::string> ReadmeSettingRows() {
  std::map<std::string, std::string> rows;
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
    const size_t cell = line.find('|', end);
    if (end == std::string::npos || cell == std::string::npos) continue;
    std::string value = line.substr(cell + 1, line.find('|', cell + 1) - cell - 1);
    std::string plain;
    for (char c : value)
      if (c != '`') plain += c;
    const size_t first = plain.find_first_not_of(' '), last = plain.find_last_not_of(' ');
    rows[Lower(line.substr(3, end - 3))] =
        first == std::string::npos ? "" : plain.substr(first, last - first + 1);
  }
  return rows;
}

// The arguments of a macro line, quotes grouping words.
std::vector<std::string> MacroArguments(const std::string& ALine) {
  std::vector<std::string> args;
  size_t i = ALine.find(' ');
  while (i != std::string::npos && i < ALine.size()) {
    while (i < ALine.size() && ALine[i] == ' ') ++i;
    if (i >= ALine.size()) break;
    std::string arg;
    if (ALine[i] == '"') {
      const size_t close = ALine.find('"', i + 1);
      arg = ALine.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
      i = close == std::string::npos ? ALine.size() : close + 1;
    } else {
      const size_t end = ALine.find(' ', i);
      arg = ALine.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end;
    }
    args.push_back(arg);
  }
  return args;
}

// The text of roff source lines as a reader sees it, on one line: font
// macros give their words (".BR a b" gives "ab", as the alternating fonts
// join), other macros and comments nothing, escapes their character.
std::string RoffText(const std::vector<std::string>& ALines) {
  std::string text;
  for (const auto& line : ALines) {
    std::string words;
    if (StartsWith(line, ".")) {
      const std::string macro = line.substr(1, line.find(' ') - 1);
      const std::vector<std::string> args = MacroArguments(line);
      if (macro == "B" || macro == "I" || macro == "SM") {
        for (const auto& a : args) words += (words.empty() ? "" : " ") + a;
      } else if (macro.size() == 2 && std::string("BIR").find(macro[0]) != std::string::npos &&
                 std::string("BIR").find(macro[1]) != std::string::npos) {
        for (const auto& a : args) words += a;
      } else {
        continue;  // .PP, .TP, .RS, .EX, comments: no words of their own
      }
    } else {
      words = line;
    }
    // Escapes: "\-" a minus, "\&" nothing, "\ " a blank, "\e" a
    // backslash, "\(dq" a quote, "\fX" a font change.
    std::string plain;
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] != '\\' || i + 1 >= words.size()) {
        plain += words[i];
        continue;
      }
      const char next = words[++i];
      if (next == '-' || next == ' ') plain += next;
      else if (next == 'e') plain += '\\';
      else if (next == 'f') ++i;
      else if (next == '(' && words.compare(i + 1, 2, "dq") == 0) plain += '"', i += 2;
      // "\&" and escapes this page does not use give nothing
    }
    text += (text.empty() ? "" : " ") + plain;
  }
  return text;
}

// The entries of the manual page's section ASection: the first word of
// each tag (the line after ".TP"), lower case, to the entry's text up to the
// next tag or section.
std::map<std::string, std::string> ManEntries(const std::string& APage,
                                              const std::string& ASection) {
  std::map<std::string, std::string> entries;
  std::string key;
  std::vector<std::string> body;
  const auto flush = [&] {
    if (!key.empty()) entries[key] = RoffText(body);
    key.clear();
    body.clear();
  };
  bool inSection = false, tagNext = false;
  for (const auto& line : Lines(ReadFile(APage))) {
    if (StartsWith(line, ".SH ") || StartsWith(line, ".SS ") || line == ".TP") {
      flush();
      if (StartsWith(line, ".SH ")) inSection = RoffPlain(line.substr(4)) == ASection;
      tagNext = inSection && line == ".TP";
      continue;
    }
    if (!inSection) continue;
    if (tagNext) {
      tagNext = false;
      const std::string tag = RoffText({line});
      key = Lower(tag.substr(0, tag.find(' ')));
      continue;
    }
    if (!key.empty()) body.push_back(line);
  }
  flush();
  return entries;
}

// Whether AText says "Default VALUE" with AValue as a whole word ("empty"
// for an empty default); a directory may carry its '/'.
bool SaysDefault(const std::string& AText, const std::string& AValue) {
  const std::string want = "Default " + (AValue.empty() ? std::string("empty") : AValue);
  for (size_t at = AText.find(want); at != std::string::npos; at = AText.find(want, at + 1)) {
    const size_t end = at + want.size();
    if (end == AText.size() || !std::isalnum(static_cast<unsigned char>(AText[end]))) return true;
  }
  return false;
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

TEST(Documentation, EverySettingIsInTheManualWithItsDefaultAndInTheSample) {
  const std::string page = kSource + "packaging/FServer.ini.5";
  const std::map<std::string, std::string> entries = ManEntries(page, "SETTINGS");
  ASSERT_FALSE(SettingsTable().empty());
  std::set<std::string> entryKeys;
  for (const auto& [key, text] : entries) entryKeys.insert(key);
  EXPECT_EQ(Missing(SetupKeys(), entryKeys), "") << page << " has no entry for these settings";
  EXPECT_EQ(Missing(SetupKeys(), SampleKeys()), "")
      << "packaging/FServer.ini.sample, section [Setup], lacks these settings";
  for (const auto& row : SettingsTable()) {
    const auto entry = entries.find(Lower(row.Key));
    if (entry == entries.end()) continue;  // told above
    EXPECT_TRUE(SaysDefault(entry->second, row.Default))
        << page << ": the entry of " << row.Key << " does not say \"Default "
        << (*row.Default ? row.Default : "empty") << "\": " << entry->second;
  }
  for (const auto& [key, text] : entries)
    EXPECT_NE(FindSetting(key), nullptr) << page << " describes " << key
                                         << ", which is no key of [Setup]";
}

TEST(Documentation, TheReadmeTableNamesOnlyKeysWithTheirDefaults) {
  const std::map<std::string, std::string> rows = ReadmeSettingRows();
  // A table this test cannot read would pass whatever it says.
  ASSERT_FALSE(rows.empty()) << "README.md has no table headed | key | default | meaning |";
  for (const auto& [key, shown] : rows) {
    const TSettingRow* row = FindSetting(key);
    if (!row) {
      ADD_FAILURE() << "README.md's settings table names " << key << ", which is no key of [Setup]";
      continue;
    }
    std::string value = shown;
    if (row->Kind == TSettingKind::Dir && !value.empty() && value.back() == '/') value.pop_back();
    EXPECT_EQ(value, *row->Default ? std::string(row->Default) : std::string("empty"))
        << "README.md's default of " << row->Key;
  }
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
