// A reader and writer of profile files ("FServer.ini", "TimeZone.ini"):
// [Section] lines and key=value lines of 8-bit text. Section and key names
// compare without regard to case. A value is the text after the first '=',
// trimmed of blanks, with one pair of surrounding double or single quotes
// removed and cut to 2047 characters. A missing file reads as empty.
// One object is not shared between threads; each reader loads the file anew.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace moxf {

class TProfileFile {
 public:
  explicit TProfileFile(std::string APath, TFileSystem& AFs = DefaultFileSystem());

  // A key that is present with an empty value gives "", not ADefault.
  std::string ReadString(const std::string& ASection, const std::string& AKey,
                         const std::string& ADefault) const;
  // Decimal with optional sign, or hexadecimal after "0x", "0X" or "$".
  // Empty, not a number or out of the 32-bit range gives ADefault.
  int32_t ReadInteger(const std::string& ASection, const std::string& AKey,
                      int32_t ADefault) const;
  // A decimal number with '.' as separator; anything else gives ADefault.
  double ReadFloat(const std::string& ASection, const std::string& AKey, double ADefault) const;

  // Replaces the value in place, or adds the key (and the section) at the end
  // of its section; every other line stays byte for byte. The file is
  // replaced crash-safely and keeps its permissions. False with errno on
  // failure, and with EINVAL for a name or value that holds a line break.
  bool WriteString(const std::string& ASection, const std::string& AKey,
                   const std::string& AValue);
  bool WriteInteger(const std::string& ASection, const std::string& AKey, int32_t AValue);

  // The names of the keys set in every part of a section, in file order;
  // false with errno when the file exists but cannot be read.
  bool ReadKeys(const std::string& ASection, std::vector<std::string>& AKeys,
                bool& ASectionFound) const;

  const std::string& Path() const { return FPath; }

 private:
  struct TLine {
    std::string Text;  // without its line end
    std::string Eol;   // "\n" or "\r\n"; empty only on a last line that has none
  };
  struct TContent {
    std::vector<TLine> Lines;
    std::string Eol = "\r\n";  // the file's own line end, used for added lines
    std::string Bom;           // the byte-order marks the file began with, if any
  };
  // Reads and splits the file; a missing file gives no lines. False with
  // errno when the file exists but cannot be read.
  bool Load(TContent& AContent) const;
  // Index of the line that sets the key (the first one), -1 when absent.
  static int FindKey(const TContent& AContent, const std::string& ASection,
                     const std::string& AKey);
  // The value of the key, false when absent.
  bool ReadValue(const std::string& ASection, const std::string& AKey,
                 std::string& AValue) const;

  std::string FPath;
  TFileSystem& FFs;
};

// Parses an integer the profile way; false when it is not one.
bool ParseProfileInteger(const std::string& AText, int32_t& AValue);

}  // namespace moxf
