// How path texts are built on this system: the directory separator that
// directory texts end with, which characters separate levels, and what
// counts as an absolute path; and who turns the transfer log's files.
#pragma once

#include <string>

namespace moxf {

#ifdef _WIN32
// No log rotation of the system's own: the transfer log keeps a weekly ring.
constexpr bool kTransferLogRing = true;
constexpr char kPathDelim = '\\';
constexpr const char* kPathDelimText = "\\";
// Both separators divide levels; the system takes either.
inline bool IsPathDelim(char c) { return c == '\\' || c == '/'; }
// From the root of a drive ("\Data", "\\srv\share") or with a drive letter
// ("D:\Inbox", "D:Inbox", the latter against that drive's current directory).
inline bool IsAbsolutePath(const std::string& APath) {
  if (!APath.empty() && IsPathDelim(APath[0])) return true;
  return APath.size() >= 2 && APath[1] == ':' &&
         ((APath[0] >= 'A' && APath[0] <= 'Z') || (APath[0] >= 'a' && APath[0] <= 'z'));
}
// How many leading characters of a directory text name levels that are no
// directory of their own to create: a drive ("C:") and the server and share
// of a network path ("\\srv\share").
inline size_t FixedPathPrefix(const std::string& ADir) {
  size_t first = 0;
  if (ADir.size() >= 2 && ADir[1] == ':') first = 2;
  if (ADir.size() >= 2 && IsPathDelim(ADir[0]) && IsPathDelim(ADir[1])) {
    first = 2;
    for (int part = 0; part < 2 && first != std::string::npos; ++part) {
      while (first < ADir.size() && !IsPathDelim(ADir[first])) ++first;
      if (part == 0 && first < ADir.size()) ++first;
    }
  }
  return first;
}
#else
// One file that the system's rotation (logrotate) turns, as it turns others.
constexpr bool kTransferLogRing = false;
constexpr char kPathDelim = '/';
constexpr const char* kPathDelimText = "/";
inline bool IsPathDelim(char c) { return c == '/'; }
inline bool IsAbsolutePath(const std::string& APath) { return !APath.empty() && APath[0] == '/'; }
// Every level of a path can be a directory of its own.
inline size_t FixedPathPrefix(const std::string&) { return 0; }
#endif

// Index of the last separator in APath, or npos.
inline size_t LastPathDelim(const std::string& APath) {
  for (size_t i = APath.size(); i > 0; --i)
    if (IsPathDelim(APath[i - 1])) return i - 1;
  return std::string::npos;
}

// Without characters of code 32 or less at both ends; when not empty, ends with a separator.
inline std::string NormalizeDir(const std::string& AValue) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  size_t begin = 0, end = AValue.size();
  while (begin < end && blank(AValue[begin])) ++begin;
  while (end > begin && blank(AValue[end - 1])) --end;
  std::string dir = AValue.substr(begin, end - begin);
  if (!dir.empty() && !IsPathDelim(dir.back())) dir += kPathDelim;
  return dir;
}

}  // namespace moxf
