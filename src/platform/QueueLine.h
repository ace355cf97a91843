// The lines of an account's command file as a delivery reads them, for the
// delivery and for the views that count what waits: one reader, so that both
// name the same file for a line.
#pragma once

#include <string>

namespace moxf {

// The first comma-separated field of a command line, unquoted where it is
// quoted ("" inside quotes is one quote); false when the line has none.
inline bool FirstField(const std::string& ALine, std::string& AField) {
  size_t i = 0;
  auto blank = [](char c) { return c >= 1 && c <= 32; };
  while (i < ALine.size() && blank(ALine[i])) ++i;
  if (i >= ALine.size()) return false;
  AField.clear();
  if (ALine[i] == '"') {
    for (++i; i < ALine.size(); ++i) {
      if (ALine[i] != '"') {
        AField += ALine[i];
      } else if (i + 1 < ALine.size() && ALine[i + 1] == '"') {
        AField += '"';
        ++i;
      } else {
        break;
      }
    }
    return true;
  }
  while (i < ALine.size() && ALine[i] != ',' && !blank(ALine[i])) AField += ALine[i++];
  return true;
}

}  // namespace moxf
