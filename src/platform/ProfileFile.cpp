// The profile-file reader and writer; see ProfileFile.h. Every call loads the
// file anew, so an edit by the administrator is seen by the next read. Writers
// of the same file must be serialised by the caller (the "FileSequence" lock).
#include "platform/ProfileFile.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

namespace moxf {

namespace {

constexpr size_t kMaxValueLen = 2047;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char AChar) { return static_cast<unsigned char>(AChar) <= 32; }

// Without characters of code 32 or less at both ends.
std::string_view Trim(std::string_view AText) {
  while (!AText.empty() && IsBlank(AText.front())) AText.remove_prefix(1);
  while (!AText.empty() && IsBlank(AText.back())) AText.remove_suffix(1);
  return AText;
}

char AsciiLower(char AChar) {
  return (AChar >= 'A' && AChar <= 'Z') ? static_cast<char>(AChar - 'A' + 'a') : AChar;
}

bool SameName(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (AsciiLower(A[i]) != AsciiLower(B[i])) return false;
  return true;
}

bool HasLineBreak(std::string_view AText) {
  return AText.find_first_of("\r\n") != std::string_view::npos;
}

// What one line means. Lines that are neither a section nor a key (blank,
// comments, anything without '=') are kept but never match.
struct TParsed {
  enum { kOther, kSection, kKey } Kind = kOther;
  std::string_view Name;  // section or key name, trimmed
  size_t ValueStart = 0;  // kKey: offset of the value in the line, blanks skipped
};

TParsed ParseLine(std::string_view ALine) {
  TParsed p;
  std::string_view t = Trim(ALine);
  if (!t.empty() && t.front() == '[') {
    // A '[' line never sets a key; without its ']' it is not a section either.
    size_t close = t.find(']');
    if (close != std::string_view::npos) {
      p.Kind = TParsed::kSection;
      p.Name = Trim(t.substr(1, close - 1));
    }
    return p;
  }
  size_t eq = ALine.find('=');
  if (eq == std::string_view::npos) return p;
  p.Kind = TParsed::kKey;
  p.Name = Trim(ALine.substr(0, eq));
  p.ValueStart = eq + 1;
  while (p.ValueStart < ALine.size() && IsBlank(ALine[p.ValueStart])) ++p.ValueStart;
  return p;
}

// The value of a key line: trimmed, one pair of matching surrounding quotes
// removed, cut to its first 2047 characters.
std::string ValueOf(std::string_view ALine, const TParsed& AParsed) {
  std::string_view v = Trim(ALine.substr(AParsed.ValueStart));
  if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\'')) {
    v.remove_prefix(1);
    v.remove_suffix(1);
  }
  if (v.size() > kMaxValueLen) v = v.substr(0, kMaxValueLen);
  return std::string(v);
}

// A value that reading would change (blanks at an end, a surrounding pair of
// quotes) is written in double quotes, so that it reads back as written.
std::string QuoteIfNeeded(const std::string& AValue) {
  if (AValue.empty()) return AValue;
  bool quoted = AValue.size() >= 2 && AValue.front() == AValue.back() &&
                (AValue.front() == '"' || AValue.front() == '\'');
  if (quoted || IsBlank(AValue.front()) || IsBlank(AValue.back())) return '"' + AValue + '"';
  return AValue;
}

}  // namespace

TProfileFile::TProfileFile(std::string APath, TFileSystem& AFs)
    : FPath(std::move(APath)), FFs(AFs) {}

bool TProfileFile::Load(TContent& AContent) const {
  AContent = TContent();
  std::string text;
  if (const TFsStatus read = FFs.ReadWholeFile(FPath, text); !read) {
    if (read.Error == ENOENT) return true;  // a missing file reads as empty
    errno = read.Error;  // what the callers of a profile file look at
    return false;
  }
  size_t firstLf = text.find('\n');
  if (firstLf != std::string::npos)
    AContent.Eol = (firstLf > 0 && text[firstLf - 1] == '\r') ? "\r\n" : "\n";
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    TLine line;
    if (lf == std::string::npos) {
      line.Text = text.substr(start);
      start = text.size();
    } else {
      size_t end = lf;
      if (end > start && text[end - 1] == '\r') --end;
      line.Text = text.substr(start, end - start);
      line.Eol = text.substr(end, lf + 1 - end);
      start = lf + 1;
    }
    AContent.Lines.push_back(std::move(line));
  }
  // Byte-order marks written by some editors (one, or one per save by a
  // careless one) must not hide the first line; a rewrite puts them back.
  if (!AContent.Lines.empty()) {
    std::string& first = AContent.Lines[0].Text;
    while (first.compare(AContent.Bom.size(), kUtf8Bom.size(), kUtf8Bom) == 0)
      AContent.Bom += kUtf8Bom;
    first.erase(0, AContent.Bom.size());
  }
  return true;
}

int TProfileFile::FindKey(const TContent& AContent, const std::string& ASection,
                          const std::string& AKey) {
  std::string_view section = Trim(ASection), key = Trim(AKey);
  bool inSection = false;  // lines before the first section belong to none
  for (size_t i = 0; i < AContent.Lines.size(); ++i) {
    TParsed p = ParseLine(AContent.Lines[i].Text);
    if (p.Kind == TParsed::kSection)
      inSection = SameName(p.Name, section);
    else if (inSection && p.Kind == TParsed::kKey && SameName(p.Name, key))
      return static_cast<int>(i);
  }
  return -1;
}

bool TProfileFile::ReadValue(const std::string& ASection, const std::string& AKey,
                             std::string& AValue) const {
  TContent content;
  if (!Load(content)) return false;
  int i = FindKey(content, ASection, AKey);
  if (i < 0) return false;
  const std::string& line = content.Lines[static_cast<size_t>(i)].Text;
  AValue = ValueOf(line, ParseLine(line));
  return true;
}

std::string TProfileFile::ReadString(const std::string& ASection, const std::string& AKey,
                                     const std::string& ADefault) const {
  std::string value;
  return ReadValue(ASection, AKey, value) ? value : ADefault;
}

int32_t TProfileFile::ReadInteger(const std::string& ASection, const std::string& AKey,
                                  int32_t ADefault) const {
  std::string text;
  int32_t value;
  if (ReadValue(ASection, AKey, text) && ParseProfileInteger(text, value)) return value;
  return ADefault;
}

double TProfileFile::ReadFloat(const std::string& ASection, const std::string& AKey,
                               double ADefault) const {
  std::string text;
  if (!ReadValue(ASection, AKey, text)) return ADefault;
  // Only digits, '.', signs and an exponent: from_chars alone would also take
  // "inf" and "nan".
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos)
    return ADefault;
  std::string_view t = text;
  if (t.front() == '+') {
    t.remove_prefix(1);  // from_chars takes no '+'; a second sign stays wrong
    if (t.empty() || t.front() == '+' || t.front() == '-') return ADefault;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return ADefault;
  return value;
}

bool TProfileFile::WriteString(const std::string& ASection, const std::string& AKey,
                               const std::string& AValue) {
  std::string_view section = Trim(ASection), key = Trim(AKey);
  // Such names and values would split the line or read back as another key.
  if (HasLineBreak(ASection) || HasLineBreak(AKey) || HasLineBreak(AValue) ||
      section.find(']') != std::string_view::npos || key.empty() ||
      key.find('=') != std::string_view::npos || key.front() == '[') {
    errno = EINVAL;
    return false;
  }
  TContent content;
  if (!Load(content)) return false;  // never replace a file we could not read
  std::vector<TLine>& lines = content.Lines;
  std::string value = QuoteIfNeeded(AValue);

  int found = FindKey(content, ASection, AKey);
  if (found >= 0) {
    // Keep the key as spelled in the file and the blanks up to the value.
    TLine& line = lines[static_cast<size_t>(found)];
    line.Text = line.Text.substr(0, ParseLine(line.Text).ValueStart) + value;
  } else {
    // After the last non-blank line of the first matching section.
    size_t insertAt = lines.size();
    bool haveSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      TParsed p = ParseLine(lines[i].Text);
      if (p.Kind == TParsed::kSection) {
        if (haveSection) break;
        if (SameName(p.Name, section)) {
          haveSection = true;
          insertAt = i + 1;
        }
      } else if (haveSection && !Trim(lines[i].Text).empty()) {
        insertAt = i + 1;
      }
    }
    std::vector<TLine> added;
    if (!haveSection) added.push_back({"[" + std::string(section) + "]", content.Eol});
    added.push_back({std::string(key) + "=" + value, content.Eol});
    // The line before the new ones may be the file's last, without a line end.
    if (insertAt > 0 && lines[insertAt - 1].Eol.empty()) lines[insertAt - 1].Eol = content.Eol;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), added.begin(),
                 added.end());
  }

  std::string text = content.Bom;
  for (const TLine& line : lines) text += line.Text + line.Eol;
  const TFsStatus written = ReplaceFileDurably(FFs, FPath, text);
  if (!written) errno = written.Error;
  return static_cast<bool>(written);
}

bool TProfileFile::ReadKeys(const std::string& ASection, std::vector<std::string>& AKeys,
                            bool& ASectionFound) const {
  AKeys.clear();
  ASectionFound = false;
  TContent content;
  if (!Load(content)) return false;
  const std::string_view section = Trim(ASection);
  bool inSection = false;
  for (const TLine& line : content.Lines) {
    TParsed p = ParseLine(line.Text);
    if (p.Kind == TParsed::kSection) {
      inSection = SameName(p.Name, section);
      ASectionFound = ASectionFound || inSection;
    } else if (inSection && p.Kind == TParsed::kKey && !p.Name.empty() &&
               p.Name.front() != ';' && p.Name.front() != '#') {
      AKeys.emplace_back(p.Name);
    }
  }
  return true;
}

bool TProfileFile::WriteInteger(const std::string& ASection, const std::string& AKey,
                                int32_t AValue) {
  return WriteString(ASection, AKey, std::to_string(AValue));
}

bool ParseProfileInteger(const std::string& AText, int32_t& AValue) {
  std::string_view t = AText;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.starts_with("0x") || t.starts_with("0X")) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.starts_with("$")) {
    base = 16;
    t.remove_prefix(1);
  }
  if (t.empty()) return false;
  // The magnitude may reach 2^31 only for a negative number.
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  int64_t magnitude = 0;
  for (char c : t) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    magnitude = magnitude * base + digit;
    if (magnitude > limit) return false;
  }
  AValue = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

}  // namespace moxf
