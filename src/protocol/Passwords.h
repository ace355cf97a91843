// Per-account passwords: the password file ("account:hash" lines, hashes
// from the system's crypt), read into a book that never changes once
// published, and the rule that decides a login's password with it. Books
// are shared between threads as std::shared_ptr<const TPasswordBook>; the
// only thing in one that changes is the memory of verified passwords, whose
// slots are atomics, one per entry, so it can never outgrow the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/FileSystem.h"
#include "protocol/Live.h"

namespace moxf {

// A login's password counts this many bytes at most; the rest is not read.
constexpr size_t kMaxPassword = 99;

// Whether a login can name AName as its account: a single directory name
// (see the login check) with no '@', which would end the account early.
bool ValidAccountName(const std::string& AName);

// SipHash-2-4 of AData under the 128-bit key AKey (bytes as the reference
// implementation takes them).
uint64_t SipHash24(const uint8_t (&AKey)[16], const void* AData, size_t ALen);

class TPasswordBook {
 public:
  struct TEntry {
    explicit TEntry(std::string AHash) : Hash(std::move(AHash)) {}
    std::string Hash;
    // A keyed hash of the password last verified against Hash; 0: none yet.
    mutable std::atomic<uint64_t> Verified{0};
  };

  // The book of a password file's text; AName names the file in errors.
  // Null with AError ("NAME:LINE: reason") for a line that does not read.
  static std::shared_ptr<TPasswordBook> Parse(const std::string& AText, const std::string& AName,
                                              std::string& AError);
  // Reads and parses the file APath.
  static std::shared_ptr<TPasswordBook> Load(const std::string& APath, TFileSystem& AFs,
                                             std::string& AError);

  // An account without an entry is refused (else it keeps the shared password).
  bool RequireEntries = false;

  // The entry of exactly AAccount (names match as home directories do on
  // Linux: byte for byte), or null.
  const TEntry* Find(const std::string& AAccount) const;
  size_t Size() const { return FEntries.size(); }
  // Whether AOther holds the same accounts with the same hashes (what a
  // reload tells as a changed password file).
  bool SameEntries(const TPasswordBook& AOther) const;
  // Whether APassword is the one last verified for AEntry: no crypt.
  bool KnownGood(const TEntry& AEntry, const std::string& APassword) const;
  // Checks APassword with crypt (slow: never on an event loop); a match is
  // remembered for KnownGood, a failure is not.
  bool Verify(const TEntry& AEntry, const std::string& APassword) const;
  // Spends the time of a Verify on APassword and decides nothing: a
  // refusal for an account without an entry takes as long as one with.
  void Burn(const std::string& APassword) const;

 private:
  std::unordered_map<std::string, TEntry> FEntries;
};

// What a login's password is, before any slow check.
enum class TPasswordCheck { Right, Wrong, Verify };
// The rule: with no book only the shared password (never an empty one)
// logs in. With a book, an account with an entry logs in with its own
// password alone: Right when it was verified before, else Verify (AEntry is
// set; TPasswordBook::Verify decides). An account without an entry keeps
// the shared password unless the book requires entries.
TPasswordCheck CheckPassword(const TPasswordBook* ABook, const std::string& AShared,
                             const std::string& AAccount, const std::string& APassword,
                             const TPasswordBook::TEntry** AEntry);

// Where a server keeps its current book; Get() is null while no password
// file is set. Replace swaps a newly loaded one in at once, and with it an
// empty memory of verified passwords; a login under way finishes with the
// book it began with, and the old book goes with the last login that used
// it. Any thread.
class TPasswordSlot : public TLive<TPasswordBook, TLiveEmpty::Null> {
 public:
  void Replace(std::shared_ptr<const TPasswordBook> ABook) { Set(std::move(ABook)); }
};

// AText (a password file) with AAccount's entry set to AHash: its line
// replaced where it has one, else a line appended; every other line as it was.
std::string WithPasswordEntry(const std::string& AText, const std::string& AAccount,
                              const std::string& AHash);
// Sets AAccount's entry in the file APath, replaced crash-safely with the
// old file's mode and owner, or made with mode 0640 when missing. A file
// that does not read is left alone. False with AError. ARootOnly: for the
// superuser, who writes only an existing file, where root alone can change
// the way to it (see EditRootOnlyFile; AFs is not used then); AGive, where
// given, is the owner, group and mode the superuser's file gets instead of
// the old file's.
bool SetPasswordEntry(TFileSystem& AFs, const std::string& APath, const std::string& AAccount,
                      const std::string& AHash, std::string& AError, bool ARootOnly = false,
                      const TFileOwnership* AGive = nullptr);

}  // namespace moxf
