// The password file, its book and the login's password rule; see Passwords.h.
#include "protocol/Passwords.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "log/MessLog.h"
#include "platform/PasswordHash.h"
#include "protocol/ClientInfo.h"

namespace moxf {

namespace {

// Compares without an early exit, so the time taken does not tell how many
// leading characters were right.
bool SameSecret(const std::string& A, const std::string& B) {
  size_t n = A.size() > B.size() ? A.size() : B.size();
  unsigned diff = A.size() == B.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < A.size() ? static_cast<unsigned char>(A[i]) : 0;
    unsigned char b = i < B.size() ? static_cast<unsigned char>(B[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

// The key of the memory of verified passwords: random, made once per
// process, never written anywhere. Without it nothing is remembered.
struct TMemoryKey {
  uint8_t Bytes[16] = {};
  bool Ready = false;
};

const TMemoryKey& MemoryKey() {
  static const TMemoryKey key = [] {
    TMemoryKey k;
    k.Ready = SystemRandom(k.Bytes, sizeof k.Bytes);
    return k;
  }();
  return key;
}

// What a slot holds for APassword; 0 (the empty slot) when nothing may be kept.
uint64_t MemoryTag(const std::string& APassword) {
  const TMemoryKey& key = MemoryKey();
  if (!key.Ready) return 0;
  const uint64_t tag = SipHash24(key.Bytes, APassword.data(), APassword.size());
  return tag == 0 ? 1 : tag;
}

uint64_t Rotl(uint64_t AValue, int ABits) { return (AValue << ABits) | (AValue >> (64 - ABits)); }

uint64_t LittleEndian64(const uint8_t* AData) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | AData[i];
  return v;
}

// Characters crypt writes into a hash (the "$" separators and its base64).
bool HashCharacters(const std::string& AHash) {
  for (unsigned char c : AHash)
    if (!(std::isalnum(c) || c == '.' || c == '/' || c == '$')) return false;
  return true;
}

bool Blank(char AChar) { return AChar == ' ' || AChar == '\t' || AChar == '\r'; }

// The lines of a text, each without its '\n'; a last line without one counts.
template <typename TFn>
void ForEachLine(const std::string& AText, TFn AFn) {
  size_t begin = 0;
  while (begin < AText.size()) {
    size_t end = AText.find('\n', begin);
    if (end == std::string::npos) end = AText.size();
    AFn(AText.substr(begin, end - begin), end < AText.size());
    begin = end + 1;
  }
}

// The line without blanks (and a CR) at its end; empty for a blank line or
// a comment, which hold no entry.
std::string EntryText(const std::string& ALine) {
  size_t end = ALine.size();
  while (end > 0 && Blank(ALine[end - 1])) --end;
  size_t first = 0;
  while (first < end && Blank(ALine[first])) ++first;
  if (first == end || ALine[first] == '#') return {};
  return ALine.substr(0, end);
}

}  // namespace

bool ValidAccountName(const std::string& AName) {
  if (AName.empty() || AName.size() > kMaxUserName) return false;
  if (AName == "." || AName == "..") return false;
  // No blank or control character at either end: the home directory is
  // named through NormalizeDir, which would drop those and so serve another
  // directory than the one checked.
  const auto trimmed = [](char AChar) { return static_cast<unsigned char>(AChar) <= 32; };
  if (trimmed(AName.front()) || trimmed(AName.back())) return false;
  return AName.find_first_of(std::string("\\/:@\0", 5)) == std::string::npos;
}

uint64_t SipHash24(const uint8_t (&AKey)[16], const void* AData, size_t ALen) {
  const uint64_t k0 = LittleEndian64(AKey), k1 = LittleEndian64(AKey + 8);
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  const auto round = [&] {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  };
  const auto* in = static_cast<const uint8_t*>(AData);
  const size_t whole = ALen - ALen % 8;
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = LittleEndian64(in + i);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The last word: the bytes left over, and the length's low byte on top.
  uint64_t last = static_cast<uint64_t>(ALen & 0xff) << 56;
  for (size_t i = 0; i < ALen % 8; ++i) last |= static_cast<uint64_t>(in[whole + i]) << (8 * i);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::shared_ptr<TPasswordBook> TPasswordBook::Parse(const std::string& AText,
                                                    const std::string& AName,
                                                    std::string& AError) {
  auto book = std::make_shared<TPasswordBook>();
  std::unordered_map<std::string, int> lineOf;
  int lineNo = 0;
  std::string failure;
  ForEachLine(AText, [&](const std::string& ALine, bool) {
    ++lineNo;
    if (!failure.empty()) return;
    const std::string entry = EntryText(ALine);
    if (entry.empty()) return;
    const auto fail = [&](const std::string& AReason) {
      failure = AName + ":" + std::to_string(lineNo) + ": " + AReason;
    };
    const size_t colon = entry.find(':');
    if (colon == std::string::npos) return fail("no ':' between account and hash");
    const std::string account = entry.substr(0, colon);
    const std::string hash = entry.substr(colon + 1);
    if (!ValidAccountName(account))
      return fail("\"" + LogSafe(account) + "\" is no account name a login can carry");
    if (hash.empty()) return fail("no hash after the account");
    if (!HashCharacters(hash)) return fail("a hash with characters crypt never writes");
    std::string reason;
    if (!KnownHashMethod(hash, reason)) return fail(reason);
    if (auto [at, fresh] = lineOf.emplace(account, lineNo); !fresh)
      return fail("a second entry for \"" + LogSafe(account) + "\" (the first is on line " +
                  std::to_string(at->second) + ")");
    book->FEntries.emplace(std::piecewise_construct, std::forward_as_tuple(account),
                           std::forward_as_tuple(hash));
  });
  if (!failure.empty()) {
    AError = failure;
    return nullptr;
  }
  return book;
}

std::shared_ptr<TPasswordBook> TPasswordBook::Load(const std::string& APath, TFileSystem& AFs,
                                                   std::string& AError) {
  if (std::string reason; !PasswordHashAvailable()) {
    KnownHashMethod({}, reason);  // says why
    AError = APath + ": " + reason;
    return nullptr;
  }
  std::string text;
  if (const TFsStatus read = AFs.ReadWholeFile(APath, text); !read) {
    AError = APath + ": cannot read - " + read.Text();
    return nullptr;
  }
  return Parse(text, APath, AError);
}

const TPasswordBook::TEntry* TPasswordBook::Find(const std::string& AAccount) const {
  auto it = FEntries.find(AAccount);
  return it == FEntries.end() ? nullptr : &it->second;
}

bool TPasswordBook::SameEntries(const TPasswordBook& AOther) const {
  if (FEntries.size() != AOther.FEntries.size()) return false;
  for (const auto& [account, entry] : FEntries) {
    const TEntry* other = AOther.Find(account);
    if (!other || other->Hash != entry.Hash) return false;
  }
  return true;
}

bool TPasswordBook::KnownGood(const TEntry& AEntry, const std::string& APassword) const {
  const uint64_t kept = AEntry.Verified.load(std::memory_order_acquire);
  return kept != 0 && kept == MemoryTag(APassword);
}

bool TPasswordBook::Verify(const TEntry& AEntry, const std::string& APassword) const {
  if (!PasswordMatches(APassword, AEntry.Hash)) return false;
  AEntry.Verified.store(MemoryTag(APassword), std::memory_order_release);
  return true;
}

void TPasswordBook::Burn(const std::string& APassword) const {
  // Any entry's hash has the method and cost of the file's; the result is
  // thrown away, so a match with it grants nothing.
  if (!FEntries.empty()) (void)PasswordMatches(APassword, FEntries.begin()->second.Hash);
}

TPasswordCheck CheckPassword(const TPasswordBook* ABook, const std::string& AShared,
                             const std::string& AAccount, const std::string& APassword,
                             const TPasswordBook::TEntry** AEntry) {
  *AEntry = nullptr;
  if (ABook) {
    if (const TPasswordBook::TEntry* entry = ABook->Find(AAccount)) {
      if (ABook->KnownGood(*entry, APassword)) return TPasswordCheck::Right;
      *AEntry = entry;
      return TPasswordCheck::Verify;
    }
    if (ABook->RequireEntries) return TPasswordCheck::Wrong;
  }
  return !AShared.empty() && SameSecret(APassword, AShared) ? TPasswordCheck::Right
                                                            : TPasswordCheck::Wrong;
}

std::string WithPasswordEntry(const std::string& AText, const std::string& AAccount,
                              const std::string& AHash) {
  std::string out;
  bool replaced = false;
  ForEachLine(AText, [&](const std::string& ALine, bool ANewline) {
    const std::string entry = EntryText(ALine);
    if (!replaced && entry.find(':') == AAccount.size() &&
        entry.compare(0, AAccount.size(), AAccount) == 0) {
      out += AAccount + ":" + AHash;
      if (!ALine.empty() && ALine.back() == '\r') out += '\r';
      replaced = true;
    } else {
      out += ALine;
    }
    if (ANewline) out += '\n';
  });
  if (!replaced) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += AAccount + ":" + AHash + "\n";
  }
  return out;
}

bool SetPasswordEntry(TFileSystem& AFs, const std::string& APath, const std::string& AAccount,
                      const std::string& AHash, std::string& AError, bool ARootOnly,
                      const TFileOwnership* AGive) {
  if (!ValidAccountName(AAccount)) {
    AError = "\"" + LogSafe(AAccount) + "\" is no account name a login can carry";
    return false;
  }
  // The file's text (empty: missing) with the entry set; one that does not
  // read is left alone.
  const auto edit = [&](const std::string& AOld, std::string& ANew, std::string& AWhy) {
    if (!TPasswordBook::Parse(AOld, APath, AWhy)) {
      AWhy += " (the file is left as it is)";
      return false;
    }
    ANew = WithPasswordEntry(AOld, AAccount, AHash);
    return true;
  };
  if (ARootOnly) return EditRootOnlyFile(APath, edit, AError, AGive);
  std::string text, next;
  if (const TFsStatus read = AFs.ReadWholeFile(APath, text); !read && read.Error != ENOENT) {
    AError = APath + ": cannot read - " + read.Text();
    return false;
  }
  if (!edit(text, next, AError)) return false;
  if (const TFsStatus written = ReplaceFileDurably(AFs, APath, next, {}, true); !written) {
    AError = APath + ": cannot write - " + written.Text();
    return false;
  }
  return true;
}

}  // namespace moxf
