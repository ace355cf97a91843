// Penalties by source address for refused logins: a source that keeps
// failing is refused for a time that grows with each offence, while a source
// whose password was right lately is never penalised. The tables can be
// saved as text and read back after a restart. One object serves every
// event loop; its lock guards both tables and is taken alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"
#include "protocol/Live.h"

namespace moxf {

// An IPv4 or IPv6 address, or a network of them.
struct TNetwork {
  std::array<uint8_t, 16> Bytes{};
  int Size = 0;    // 4 (IPv4) or 16 (IPv6)
  int Prefix = 0;  // bits that count: 32 or 128 for one address
};

// "a.b.c.d" or an IPv6 address (with "::" and a dotted tail allowed), each
// with an optional "/prefix"; a zone ("%eth0") is left out. An IPv4 address
// mapped into IPv6 ("::ffff:a.b.c.d") reads as the IPv4 one. False when the
// text is none of these.
bool ParseNetwork(const std::string& AText, TNetwork& ANet);
// A list separated by commas or blanks; false with the first entry that
// does not read in ABad.
bool ParseNetworks(const std::string& AText, std::vector<TNetwork>& AList, std::string& ABad);
// Whether the address AAddress lies in ANet (never across the families).
bool InNetwork(const TNetwork& AAddress, const TNetwork& ANet);
// The source a peer address counts as, for the penalties and the bounds of
// the password checks: an IPv4 address, or an IPv6 address's /64 (a host is
// given a whole /64 and can take any address in it); an address that does
// not read is its own text.
std::string SourceKey(const std::string& AAddress);

struct TPenaltyRules {
  int FreeFailures = 5;         // refused logins of a source before its first penalty
  int64_t FirstMs = 30 * 1000;  // the first penalty; each further one is twice as long
  int64_t MaxMs = 600 * 1000;   // up to this
  // A source whose last failure and penalty lie this far back starts afresh.
  int64_t ForgetMs = 3600 * 1000;
  // A source whose password was right is exempt this long after that login.
  int64_t TrustMs = 24 * 3600 * 1000;
  // Sources kept in each table (failing, trusted), so that a flood of
  // addresses cannot grow either. A full table never forgets a running
  // penalty, a repeat offender before it goes stale, nor trust that holds:
  // only a failing source with free tries alone, or an entry run out, gives
  // its place up (see BeginLogin and PasswordRight).
  size_t MaxSources = 65536;
};

class TSourcePenalties {
 public:
  TSourcePenalties(const TPenaltyRules& ARules, std::vector<TNetwork> AExempt, TTickFn ATick);

  // A connection from AAddress (the peer's text): true while the source is
  // penalised, so that it is closed without a prompt.
  bool Penalised(const std::string& AAddress);

  struct TAttempt {
    bool Refused = false;   // penalised: refuse it without looking at the password
    int64_t PenaltyMs = 0;  // a penalty this attempt began, should its password be wrong
  };
  // A login from AAddress is about to be checked. The attempt counts as a
  // failure at once, so that logins checked at the same moment on other
  // connections cannot pass the limit together; PasswordRight takes it back.
  // A source not yet in the failing table while every place there holds a
  // penalty or an offender is refused as a penalised one is, until a place
  // frees: it cannot be counted, so it is not checked.
  TAttempt BeginLogin(const std::string& AAddress);
  // The password of a login from AAddress was right: what its source had
  // failed is forgotten, and the source is exempt for TrustMs; while every
  // place in the trusted table holds trust, a new source earns none.
  void PasswordRight(const std::string& AAddress);
  // Whether AAddress's source holds trust now, or is exempt: its logins
  // are never penalised.
  bool HoldsTrust(const std::string& AAddress);

  // Replaces the addresses and networks never penalised; what the sources
  // have failed so far is kept (a reload of the settings).
  void SetExempt(std::vector<TNetwork> AExempt);

  // The tables as the state file keeps them across a restart: each time
  // relative to the moment of writing, AWallMs on the wall clock (ms since
  // 1970), since the monotonic ticks start anew. Addresses and counts only.
  std::string SaveState(int64_t AWallMs);
  // Replaces both tables with those of AText, read at AWallMs: the wall
  // time since its writing counts as passed. False with the reason in
  // AError for a text that is damaged (or not this format); then the tables
  // stay as they were.
  bool LoadState(const std::string& AText, int64_t AWallMs, std::string& AError);
  // The most bytes a state text of these tables can take.
  size_t MaxStateBytes() const;
  // Grows with each change of the tables: a state written at one count
  // needs no writing again while the count stays.
  uint64_t Changes();
  // Logins refused for want of a place in the failing table since the last call.
  uint64_t TakeOverflowRefusals();

  // The sources tracked, failing and trusted.
  size_t Tracked();

 private:
  // A table of sources, the one seen most recently first; its owner keeps
  // it bounded.
  template <typename TValue>
  class TRecent {
   public:
    TValue* Find(const std::string& AKey);
    // AKey's entry, made when missing, now the most recent.
    TValue& Touch(const std::string& AKey);
    void Erase(const std::string& AKey);
    // The entry seen longest ago; null when empty.
    TValue* Oldest();
    void EraseOldest();
    size_t Size() const { return FMap.size(); }
    // AFn(key, value) for each entry, the one seen longest ago first.
    template <typename TFn>
    void ForEachOldestFirst(TFn&& AFn) const {
      for (auto it = FOrder.rbegin(); it != FOrder.rend(); ++it) AFn(it->first, it->second);
    }

   private:
    using TOrder = std::list<std::pair<std::string, TValue>>;
    TOrder FOrder;
    std::unordered_map<std::string, typename TOrder::iterator> FMap;
  };
  struct TFailing {
    int Failures = 0;   // since the last penalty
    int Offences = 0;   // penalties so far
    int64_t Last = 0;   // tick of the latest failure
    int64_t Until = 0;  // the penalty holds before this tick
  };
  struct TTrusted {
    int64_t Last = 0;  // tick of the latest right password
  };

  // The key of AAddress's source (IPv4 by address, IPv6 by its /64); empty
  // for an exempt address.
  std::string SourceOf(const std::string& AAddress) const;
  bool Stale(const TFailing& ARecord, int64_t ANow) const;
  bool Trusted(const std::string& AKey, int64_t ANow);
  // Drops a few stale entries from the old end of each table.
  void Expire(int64_t ANow);
  // Room for one more failing source: a stale offender or, failing that,
  // the oldest source with free tries alone gives its place up. False when
  // every place holds a penalty or an offender.
  bool RoomForFailing(int64_t ANow);

  const TPenaltyRules FRules;
  const size_t FCap;  // entries in each table at most
  TLive<std::vector<TNetwork>> FExempt;  // read without FLock
  const TTickFn FTick;
  std::mutex FLock;
  // The failing table in two orders of recency, so that what may give its
  // place up is found at once: sources with free tries alone (Offences 0),
  // and offenders. Together they hold at most FCap.
  TRecent<TFailing> FTrying;     // guarded by FLock
  TRecent<TFailing> FOffenders;  // guarded by FLock
  TRecent<TTrusted> FTrusted;    // guarded by FLock
  uint64_t FChanges = 0;         // guarded by FLock
  uint64_t FOverflowRefusals = 0;  // guarded by FLock
};

}  // namespace moxf
