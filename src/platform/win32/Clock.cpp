// The Windows clock: UTC from the system, local time from the time-zone
// bias in force; the date arithmetic is shared (../Clock.cpp).
#include <windows.h>

#include <atomic>

#include "platform/Clock.h"

namespace moxf {

namespace {

constexpr long long kUnixEpochDay = 25569;  // 1970-01-01 in days since 1899-12-30
constexpr int64_t kEpochTicks = 116444736000000000LL;  // 1970 in 100 ns since 1601

// Milliseconds since 1970-01-01 UTC.
int64_t UtcMs() {
  FILETIME ft{};
  ::GetSystemTimeAsFileTime(&ft);
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (ticks - kEpochTicks) / 10000;
}

// Local time minus UTC, in seconds, as the time zone sets it now.
int32_t CurrentOffset() {
  TIME_ZONE_INFORMATION tz{};
  const DWORD which = ::GetTimeZoneInformation(&tz);
  LONG bias = tz.Bias;  // minutes: UTC = local + bias
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += tz.DaylightBias;
  else if (which == TIME_ZONE_ID_STANDARD) bias += tz.StandardBias;
  return static_cast<int32_t>(-bias * 60);
}

// The offset, looked up at most once per second: the frame reader asks for
// the time several times per frame. Packed as (second << 20) | (offset + 2^19).
int32_t OffsetAt(int64_t ASecond) {
  static std::atomic<int64_t> cache{-1};
  int64_t packed = cache.load(std::memory_order_relaxed);
  if (packed >= 0 && (packed >> 20) == ASecond) return static_cast<int32_t>((packed & 0xFFFFF) - (1 << 19));
  const int32_t offset = CurrentOffset();
  cache.store((ASecond << 20) | (offset + (1 << 19)), std::memory_order_relaxed);
  return offset;
}

}  // namespace

TDateTime NowLocal() {
  const int64_t utc = UtcMs();
  const int64_t sec = utc >= 0 ? utc / 1000 : -((-utc + 999) / 1000);
  const long long local = utc + static_cast<int64_t>(OffsetAt(sec)) * 1000;
  const long long days = local >= 0 ? local / 86400000 : -((-local + 86399999) / 86400000);
  const long long ms = local - days * 86400000;
  return static_cast<double>(days + kUnixEpochDay) + static_cast<double>(ms) / kMSecPerDay;
}

void WallClock(int64_t& AUnixSec, int32_t& AMSec, int32_t& AOffsetSec) {
  const int64_t utc = UtcMs();
  AUnixSec = utc / 1000;
  AMSec = static_cast<int32_t>(utc % 1000);
  AOffsetSec = OffsetAt(AUnixSec);
}

int64_t NowTick() { return static_cast<int64_t>(::GetTickCount64()); }

int64_t NowMicroTick() { return NowTick() * 1000; }

}  // namespace moxf
