// Fuzz target: the settings-file reader and writer. The input gives a
// section, a key and a value (each ended by a backslash and one further
// byte; a doubled backslash stands for one) and then the text of
// "FServer.ini" (none: no file). The file is read, the key written, and the
// round trip must hold: the key reads back as written (cut to 2047
// characters), every other line stays byte for byte, the file keeps its
// mode, and writing the same value again changes nothing. A write that is
// refused leaves the file as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "MemFileSystem.h"
#include "platform/ProfileFile.h"

namespace {

using moxf::fuzz::TMemFileSystem;

const char* const kPath = "/fuzz/app/FServer.ini";

[[noreturn]] void Fault(const std::string& AWhat) {
  std::fprintf(stderr, "profile check failed: %s\n", AWhat.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

struct TLine {
  std::string Text, Eol;
  bool operator==(const TLine& A) const { return Text == A.Text && Eol == A.Eol; }
};

// Lines as the reader splits them: at LF, a CR before it belongs to the line end.
std::vector<TLine> Lines(const std::string& AText) {
  std::vector<TLine> lines;
  for (size_t at = 0; at < AText.size();) {
    size_t lf = AText.find('\n', at);
    if (lf == std::string::npos) {
      lines.push_back({AText.substr(at), ""});
      break;
    }
    size_t end = lf > at && AText[lf - 1] == '\r' ? lf - 1 : lf;
    lines.push_back({AText.substr(at, end - at), AText.substr(end, lf + 1 - end)});
    at = lf + 1;
  }
  return lines;
}

std::string Trim(const std::string& AText) {
  size_t b = 0, e = AText.size();
  while (b < e && static_cast<unsigned char>(AText[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(AText[e - 1]) <= 32) --e;
  return AText.substr(b, e - b);
}

bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(A[i]) != lower(B[i])) return false;
  }
  return true;
}

// A line that sets AKey, whatever its value.
bool SetsKey(const std::string& ALine, const std::string& AKey) {
  size_t eq = ALine.find('=');
  return eq != std::string::npos && Trim(ALine).front() != '[' &&
         SameName(Trim(ALine.substr(0, eq)), Trim(AKey));
}

bool OpensSection(const std::string& ALine, const std::string& ASection) {
  return Trim(ALine) == "[" + Trim(ASection) + "]";
}

// The new file is the old one with the key's line replaced, or with the
// key's line (and its section's) added; every other line is as it was,
// except that a last line without a line end gets one when lines follow it.
// AQuiet: nothing else need change. Empty when it holds, else what broke.
std::string OtherLinesBroken(std::vector<TLine> ABefore, const std::vector<TLine>& AAfter,
                             const std::string& ASection, const std::string& AKey, bool AQuiet) {
  size_t i = 0, j = 0;
  int replaced = 0, added = 0;
  while (i < ABefore.size() || j < AAfter.size()) {
    if (i < ABefore.size() && j < AAfter.size()) {
      const TLine& o = ABefore[i];
      const TLine& n = AAfter[j];
      // A last line without a line end keeps its bytes when one is added.
      const std::string grown = n.Text + n.Eol;
      const bool ended = i + 1 == ABefore.size() && o.Eol.empty() &&
                         (grown == o.Text + "\n" || grown == o.Text + "\r\n");
      if (o == n || ended) {
        ++i, ++j;
        continue;
      }
      if (!replaced && SetsKey(o.Text, AKey) && SetsKey(n.Text, AKey)) {
        ++replaced, ++i, ++j;
        continue;
      }
    }
    if (j < AAfter.size() &&
        (SetsKey(AAfter[j].Text, AKey) || OpensSection(AAfter[j].Text, ASection))) {
      ++added, ++j;
      continue;
    }
    return "line " + std::to_string(i + 1) + " of the settings file did not survive the write";
  }
  if ((replaced + added == 0 && !AQuiet) || added > 2 || (replaced && added))
    return "the write did not change just the key's line";
  return {};
}

void CheckOtherLines(const std::string& ABefore, const std::string& AAfter,
                     const std::string& ASection, const std::string& AKey) {
  if (ABefore == AAfter) return;  // the key's line said so already
  const auto before = Lines(ABefore);
  const auto after = Lines(AAfter);
  std::string broken = OtherLinesBroken(before, after, ASection, AKey, false);
  if (!broken.empty()) Fault(broken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  FuzzedDataProvider input(AData, ASize);
  const std::string section = input.ConsumeRandomLengthString(64);
  const std::string key = input.ConsumeRandomLengthString(64);
  const std::string value = input.ConsumeRandomLengthString(2100);
  const std::string text = input.ConsumeRemainingBytesAsString();

  TMemFileSystem fs({"/fuzz/app/"}, {}, true);
  fs.AddDir("/fuzz/app/");
  if (!text.empty()) fs.AddFile(kPath, text, 0600);
  moxf::TProfileFile ini(kPath, fs);

  // The readers: an integer reads as the text it is made of.
  const std::string shown = ini.ReadString(section, key, "\x01none");
  int32_t parsed = 0;
  const int32_t number = ini.ReadInteger(section, key, -7);
  if (shown != "\x01none" && moxf::ParseProfileInteger(shown, parsed) && number != parsed)
    Fault("ReadInteger disagrees with ReadString");
  (void)ini.ReadFloat(section, key, 0.5);

  if (!ini.WriteString(section, key, value)) {
    const auto* node = fs.Find(kPath);
    if (text.empty() ? node != nullptr : (!node || node->Data != text))
      Fault("a refused write changed the file");
  } else {
    const auto* node = fs.Find(kPath);
    if (!node) Fault("the file is gone after the write");
    const std::string after = node->Data;
    if (ini.ReadString(section, key, "\x01none") != value.substr(0, 2047))
      Fault("the value does not read back as written");
    CheckOtherLines(text, after, section, key);
    if (!text.empty() && node->Mode != 0600) Fault("the file lost its mode");
    if (!ini.WriteString(section, key, value)) Fault("writing the same value again failed");
    if (fs.Find(kPath)->Data != after) Fault("writing the same value again changed the file");
  }
  if (fs.Find(std::string(kPath) + ".new")) Fault("the new file was left behind");
  if (fs.OpenDescriptors() != 0) Fault("a descriptor was left open");
  return 0;
}
