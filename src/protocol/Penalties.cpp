// Penalties by source address; see Penalties.h. Addresses are read by
// platform/Address.h rather than by the system, so the rules behave alike
// on every platform.
#include "protocol/Penalties.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/Address.h"

namespace moxf {

bool ParseNetwork(const std::string& AText, TNetwork& ANet) {
  std::string_view text(AText);
  int prefix = -1;
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return false;
    prefix = 0;
    for (char c : bits) {
      if (!IsDigit(c)) return false;
      prefix = prefix * 10 + (c - '0');
    }
    text = text.substr(0, slash);
  }
  // A zone names an interface, not a part of the address: it is left out.
  TIpAddress address;
  if (!ParseIpAddress(text, address) || address.Bracketed) return false;
  TNetwork net;
  net.Size = address.Size;
  net.Bytes = address.Bytes;
  if (address.Size == 16 && (prefix < 0 || prefix >= 96)) {
    if (const TIpAddress v4 = Unmapped(address); v4.Size == 4) {
      net.Size = 4;
      net.Bytes = v4.Bytes;
      if (prefix >= 0) prefix -= 96;
    }
  }
  if (prefix > net.Size * 8) return false;
  net.Prefix = prefix < 0 ? net.Size * 8 : prefix;
  ANet = net;
  return true;
}

bool ParseNetworks(const std::string& AText, std::vector<TNetwork>& AList, std::string& ABad) {
  AList.clear();
  for (const std::string& entry : AddressListEntries(AText)) {
    TNetwork net;
    if (!ParseNetwork(entry, net)) {
      ABad = entry;
      return false;
    }
    AList.push_back(net);
  }
  return true;
}

bool InNetwork(const TNetwork& AAddress, const TNetwork& ANet) {
  if (AAddress.Size != ANet.Size) return false;
  const int whole = ANet.Prefix / 8;
  if (!std::equal(ANet.Bytes.begin(), ANet.Bytes.begin() + whole, AAddress.Bytes.begin()))
    return false;
  const int rest = ANet.Prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (AAddress.Bytes[static_cast<size_t>(whole)] & mask) ==
         (ANet.Bytes[static_cast<size_t>(whole)] & mask);
}

namespace {

// The source key of an address that read whole.
std::string KeyOf(const TNetwork& AAddress) {
  // (Appended rather than added up: GCC 12 warns wrongly on the sum.)
  std::string key(1, AAddress.Size == 4 ? '4' : '6');
  key.append(AAddress.Bytes.begin(), AAddress.Bytes.begin() + (AAddress.Size == 4 ? 4 : 8));
  return key;
}

bool ReadWhole(const std::string& AAddress, TNetwork& AOut) {
  return ParseNetwork(AAddress, AOut) && AOut.Prefix == AOut.Size * 8;
}

}  // namespace

std::string SourceKey(const std::string& AAddress) {
  TNetwork address;
  return ReadWhole(AAddress, address) ? KeyOf(address) : "?" + AAddress;
}

template <typename TValue>
TValue* TSourcePenalties::TRecent<TValue>::Find(const std::string& AKey) {
  auto it = FMap.find(AKey);
  return it == FMap.end() ? nullptr : &it->second->second;
}

template <typename TValue>
TValue& TSourcePenalties::TRecent<TValue>::Touch(const std::string& AKey) {
  if (auto it = FMap.find(AKey); it != FMap.end()) {
    FOrder.splice(FOrder.begin(), FOrder, it->second);
    return it->second->second;
  }
  FOrder.emplace_front(AKey, TValue{});
  FMap.emplace(AKey, FOrder.begin());
  return FOrder.front().second;
}

template <typename TValue>
void TSourcePenalties::TRecent<TValue>::Erase(const std::string& AKey) {
  if (auto it = FMap.find(AKey); it != FMap.end()) {
    FOrder.erase(it->second);
    FMap.erase(it);
  }
}

template <typename TValue>
TValue* TSourcePenalties::TRecent<TValue>::Oldest() {
  return FOrder.empty() ? nullptr : &FOrder.back().second;
}

template <typename TValue>
void TSourcePenalties::TRecent<TValue>::EraseOldest() {
  if (FOrder.empty()) return;
  FMap.erase(FOrder.back().first);
  FOrder.pop_back();
}

TSourcePenalties::TSourcePenalties(const TPenaltyRules& ARules, std::vector<TNetwork> AExempt,
                                   TTickFn ATick)
    : FRules(ARules), FCap(std::max<size_t>(1, ARules.MaxSources)), FTick(std::move(ATick)) {
  SetExempt(std::move(AExempt));
}

void TSourcePenalties::SetExempt(std::vector<TNetwork> AExempt) {
  FExempt.Set(std::make_shared<const std::vector<TNetwork>>(std::move(AExempt)));
}

std::string TSourcePenalties::SourceOf(const std::string& AAddress) const {
  TNetwork address;
  // A peer whose address cannot be read is kept by its text.
  if (!ReadWhole(AAddress, address)) return "?" + AAddress;
  for (const auto& net : *FExempt.Get())
    if (InNetwork(address, net)) return {};
  return KeyOf(address);
}

bool TSourcePenalties::Stale(const TFailing& ARecord, int64_t ANow) const {
  return ANow - std::max(ARecord.Last, ARecord.Until) >= FRules.ForgetMs;
}

bool TSourcePenalties::Trusted(const std::string& AKey, int64_t ANow) {
  const TTrusted* trusted = FTrusted.Find(AKey);
  if (!trusted) return false;
  if (ANow - trusted->Last < FRules.TrustMs) return true;
  FTrusted.Erase(AKey);
  return false;
}

void TSourcePenalties::Expire(int64_t ANow) {
  // Two at a time keeps each call short and still outpaces the entries made.
  for (int i = 0; i < 2; ++i) {
    for (TRecent<TFailing>* table : {&FTrying, &FOffenders})
      if (const TFailing* oldest = table->Oldest(); oldest && Stale(*oldest, ANow))
        table->EraseOldest();
    if (const TTrusted* oldest = FTrusted.Oldest(); oldest && ANow - oldest->Last >= FRules.TrustMs)
      FTrusted.EraseOldest();
  }
}

bool TSourcePenalties::RoomForFailing(int64_t ANow) {
  if (FTrying.Size() + FOffenders.Size() < FCap) return true;
  if (const TFailing* oldest = FOffenders.Oldest(); oldest && Stale(*oldest, ANow)) {
    FOffenders.EraseOldest();
    return true;
  }
  // Forgetting a few free tries costs a guesser little; forgetting an
  // offender would give it its free tries again.
  if (FTrying.Size() == 0) return false;
  FTrying.EraseOldest();
  return true;
}

bool TSourcePenalties::Penalised(const std::string& AAddress) {
  const std::string key = SourceOf(AAddress);
  if (key.empty()) return false;
  std::lock_guard<std::mutex> g(FLock);
  const int64_t now = FTick();
  Expire(now);
  if (Trusted(key, now)) return false;
  const TFailing* record = FOffenders.Find(key);
  return record && now < record->Until;
}

TSourcePenalties::TAttempt TSourcePenalties::BeginLogin(const std::string& AAddress) {
  const std::string key = SourceOf(AAddress);
  if (key.empty()) return {};
  std::lock_guard<std::mutex> g(FLock);
  const int64_t now = FTick();
  Expire(now);
  if (Trusted(key, now)) return {};
  bool offender = true;
  TFailing* record = FOffenders.Find(key);
  if (!record) {
    offender = false;
    record = FTrying.Find(key);
  }
  if (record && now < record->Until) return {true, 0};
  if (record && Stale(*record, now)) {
    // Starts afresh, with free tries alone.
    if (offender) FOffenders.Erase(key);
    else FTrying.Erase(key);
    record = nullptr;
    offender = false;
  }
  if (!record && !RoomForFailing(now)) {
    // Counting it would push a penalty or an offence out: refused unchecked.
    ++FOverflowRefusals;
    return {true, 0};
  }
  ++FChanges;
  TFailing& r = offender ? FOffenders.Touch(key) : FTrying.Touch(key);
  r.Last = now;
  ++r.Failures;
  // Once a source has been penalised, each failure after the penalty
  // brings the next one at once.
  if (r.Offences == 0 && r.Failures < FRules.FreeFailures) return {};
  const int64_t ms = std::min(FRules.FirstMs << std::min(r.Offences, 30), FRules.MaxMs);
  ++r.Offences;
  r.Failures = 0;
  r.Until = now + ms;
  if (!offender) {
    const TFailing moved = r;
    FTrying.Erase(key);
    FOffenders.Touch(key) = moved;
  }
  return {false, ms};
}

void TSourcePenalties::PasswordRight(const std::string& AAddress) {
  const std::string key = SourceOf(AAddress);
  if (key.empty()) return;
  std::lock_guard<std::mutex> g(FLock);
  const int64_t now = FTick();
  ++FChanges;
  FTrying.Erase(key);
  FOffenders.Erase(key);
  if (!FTrusted.Find(key) && FTrusted.Size() >= FCap) {
    // Only trust that has run out gives its place up; the oldest entry is
    // the first to run out.
    const TTrusted* oldest = FTrusted.Oldest();
    if (now - oldest->Last < FRules.TrustMs) return;
    FTrusted.EraseOldest();
  }
  FTrusted.Touch(key).Last = now;
}

uint64_t TSourcePenalties::Changes() {
  std::lock_guard<std::mutex> g(FLock);
  return FChanges;
}

uint64_t TSourcePenalties::TakeOverflowRefusals() {
  std::lock_guard<std::mutex> g(FLock);
  return std::exchange(FOverflowRefusals, 0);
}

bool TSourcePenalties::HoldsTrust(const std::string& AAddress) {
  const std::string key = SourceOf(AAddress);
  if (key.empty()) return true;
  std::lock_guard<std::mutex> g(FLock);
  return Trusted(key, FTick());
}

size_t TSourcePenalties::Tracked() {
  std::lock_guard<std::mutex> g(FLock);
  return FTrying.Size() + FOffenders.Size() + FTrusted.Size();
}

// The state text, line by line (each ends with "\n"):
//   MoxFServ penalty state 1
//   written <wall clock ms since 1970>
//   f <key> <failures> <offences> <ms since the last failure> <ms until the penalty's end>
//   t <key> <ms since the last right password>
//   end
// A key is its family ('4', '6', '?') and ':' with the rest of the source's
// key in hex: the address's bytes (an IPv6 source's /64), or the peer's text
// where it did not read as an address. The end of a penalty past lies back
// (negative); a source never penalised has 0 there. Each table is written
// the entry seen longest ago first, so that reading it back keeps the order.
namespace {

constexpr const char* kStateHead = "MoxFServ penalty state ";
constexpr int kStateVersion = 1;
// Longer times than this cannot come from a running server.
constexpr int64_t kMaxAgeMs = 100LL * 366 * 24 * 3600 * 1000;
constexpr int64_t kMaxCount = 1 << 30;
constexpr size_t kMaxPeerText = 64;  // of a '?' key
constexpr size_t kMaxStateLine = 3 + 2 + 2 * kMaxPeerText + 5 * 21;

std::string KeyText(const std::string& AKey) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(1, AKey[0]);
  text += ':';
  for (size_t i = 1; i < AKey.size(); ++i) {
    const auto byte = static_cast<unsigned char>(AKey[i]);
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

bool ReadKey(std::string_view AText, std::string& AKey) {
  if (AText.size() < 2 || AText[1] != ':' || AText.size() % 2 != 0) return false;
  const std::string_view hex = AText.substr(2);
  const size_t bytes = hex.size() / 2;
  if (AText[0] == '4' ? bytes != 4
      : AText[0] == '6' ? bytes != 8
      : AText[0] == '?' ? bytes > kMaxPeerText
                        : true)
    return false;
  AKey.assign(1, AText[0]);
  for (size_t i = 0; i < bytes; ++i) {
    const int high = HexValue(hex[2 * i]), low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    AKey += static_cast<char>(high << 4 | low);
  }
  return true;
}

// A whole decimal number in [AMin, AMax].
bool ReadNumber(std::string_view AText, int64_t AMin, int64_t AMax, int64_t& AValue) {
  if (AText.empty() || AText[0] == '+') return false;
  const auto [end, ec] = std::from_chars(AText.data(), AText.data() + AText.size(), AValue);
  return ec == std::errc() && end == AText.data() + AText.size() && AValue >= AMin &&
         AValue <= AMax;
}

// AText's fields, split at single blanks.
std::vector<std::string_view> Fields(std::string_view AText) {
  std::vector<std::string_view> fields;
  for (size_t at = 0;;) {
    const size_t blank = AText.find(' ', at);
    fields.push_back(AText.substr(at, blank == std::string_view::npos ? blank : blank - at));
    if (blank == std::string_view::npos) return fields;
    at = blank + 1;
  }
}

}  // namespace

size_t TSourcePenalties::MaxStateBytes() const { return 64 + 2 * FCap * kMaxStateLine; }

std::string TSourcePenalties::SaveState(int64_t AWallMs) {
  struct TLine {
    std::string Key;
    TFailing Failing;
    int64_t Trusted = 0;
  };
  std::vector<TLine> offenders, trying, trusted;
  int64_t now = 0;
  {
    // Copied under the lock, written out after it.
    std::lock_guard<std::mutex> g(FLock);
    now = FTick();
    offenders.reserve(FOffenders.Size());
    trying.reserve(FTrying.Size());
    trusted.reserve(FTrusted.Size());
    for (const auto& table : {std::pair{&FOffenders, &offenders}, std::pair{&FTrying, &trying}}) {
      std::vector<TLine>* into = table.second;
      table.first->ForEachOldestFirst([&](const std::string& AKey, const TFailing& AValue) {
        if (!Stale(AValue, now) && AKey.size() <= 1 + kMaxPeerText)
          into->push_back({AKey, AValue, 0});
      });
    }
    FTrusted.ForEachOldestFirst([&](const std::string& AKey, const TTrusted& AValue) {
      if (now - AValue.Last < FRules.TrustMs && AKey.size() <= 1 + kMaxPeerText)
        trusted.push_back({AKey, {}, AValue.Last});
    });
  }
  std::string text = kStateHead + std::to_string(kStateVersion) + "\nwritten " +
                     std::to_string(AWallMs) + "\n";
  text.reserve(text.size() + (offenders.size() + trying.size() + trusted.size()) * 48 + 4);
  for (const auto* table : {&offenders, &trying})
    for (const TLine& line : *table) {
      const TFailing& f = line.Failing;
      const int64_t until = f.Offences == 0 ? 0 : std::max(f.Until - now, -kMaxAgeMs);
      text += "f " + KeyText(line.Key) + " " + std::to_string(f.Failures) + " " +
              std::to_string(f.Offences) + " " +
              std::to_string(std::clamp<int64_t>(now - f.Last, 0, kMaxAgeMs)) + " " +
              std::to_string(until) + "\n";
    }
  for (const TLine& line : trusted)
    text += "t " + KeyText(line.Key) + " " +
            std::to_string(std::clamp<int64_t>(now - line.Trusted, 0, kMaxAgeMs)) + "\n";
  text += "end\n";
  return text;
}

bool TSourcePenalties::LoadState(const std::string& AText, int64_t AWallMs, std::string& AError) {
  std::string_view text(AText);
  int lineNo = 0;
  std::string_view line;
  // The next line, without its "\n"; false at the end of the text or for a
  // last line cut short.
  const auto next = [&] {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++lineNo;
    return true;
  };
  const auto fail = [&](const std::string& AWhy) {
    AError = (lineNo > 0 ? "line " + std::to_string(lineNo) + ": " : std::string()) + AWhy;
    return false;
  };
  if (!next() || !line.starts_with(kStateHead)) return fail("not a penalty state");
  if (line != kStateHead + std::to_string(kStateVersion))
    return fail("unknown version " + std::string(line.substr(std::strlen(kStateHead))));
  int64_t written = 0;
  if (!next()) return fail("cut short");
  if (const auto f = Fields(line);
      f.size() != 2 || f[0] != "written" || !ReadNumber(f[1], 1, kMaxAgeMs * 100, written))
    return fail("no time of writing");

  // Time spent down counts as passed; a clock set back counts as none.
  const int64_t down = std::clamp<int64_t>(AWallMs - written, 0, kMaxAgeMs);
  const int64_t now = FTick();
  TRecent<TFailing> trying, offenders;
  TRecent<TTrusted> trusted;
  size_t failingLines = 0, trustedLines = 0;
  for (;;) {
    if (!next()) return fail("cut short");
    if (line == "end") break;
    const auto f = Fields(line);
    std::string key;
    if (f.size() < 2 || !ReadKey(f[1], key)) return fail("no source");
    if (f[0] == "f" && f.size() == 6) {
      int64_t failures, offences, last, until;
      if (!ReadNumber(f[2], 0, kMaxCount, failures) || !ReadNumber(f[3], 0, kMaxCount, offences) ||
          !ReadNumber(f[4], 0, kMaxAgeMs, last) || !ReadNumber(f[5], -kMaxAgeMs, FRules.MaxMs, until))
        return fail("impossible numbers");
      if (offences == 0 && until != 0) return fail("a penalty without an offence");
      if (++failingLines > FCap) return fail("more sources than the table holds");
      if (trying.Find(key) || offenders.Find(key)) return fail("a source twice");
      TFailing r;
      r.Failures = static_cast<int>(failures);
      r.Offences = static_cast<int>(offences);
      r.Last = now - last - down;
      // Never penalised: no penalty's end to go by.
      r.Until = offences == 0 ? r.Last : now + until - down;
      if (!Stale(r, now)) (offences == 0 ? trying : offenders).Touch(key) = r;
    } else if (f[0] == "t" && f.size() == 3) {
      int64_t age;
      if (!ReadNumber(f[2], 0, kMaxAgeMs, age)) return fail("impossible numbers");
      if (++trustedLines > FCap) return fail("more sources than the table holds");
      if (trusted.Find(key)) return fail("a source twice");
      const int64_t last = now - age - down;
      if (now - last < FRules.TrustMs) trusted.Touch(key).Last = last;
    } else {
      return fail("not a source");
    }
  }
  if (!text.empty()) return fail("more after the end");
  std::lock_guard<std::mutex> g(FLock);
  std::swap(FTrying, trying);
  std::swap(FOffenders, offenders);
  std::swap(FTrusted, trusted);
  return true;
}

}  // namespace moxf
