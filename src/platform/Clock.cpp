// Local date-time values and their texts; see Clock.h.
#include "platform/Clock.h"

#ifndef _WIN32
#include <time.h>
#endif

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace moxf {

namespace {

// Packs a moment into one double and takes it apart again. NowLocal adds the UTC offset to the
// system clock; the formatters go through DecodeDateTime, which rounds to whole milliseconds and
// gets the date from CivilFromDays, while EncodeDateTime builds the value through DaysFromCivil.
// Days are rounded down on both ways, so the time of day counts forward even before 1899-12-30.
// The one shared state is NowLocal's atomic cache, and no call depends on an earlier one.
constexpr long long kUnixEpochDay = 25569;  // 1970-01-01 in days since 1899-12-30

// Days since 1970-01-01 from a civil date, and back (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end and month lengths follow one
  // formula. January and February belong to the year before.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself era is 4 and
  // doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

void CivilFromDays(long long z, int& y, int& m, int& d) {
  z += 719468;
  // An era is 400 years, 146097 days. The shift for negative z makes the division round down,
  // which keeps doe within 0..146096.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

#ifndef _WIN32
// The clock itself; the Windows one is in win32/Clock.cpp.
TDateTime NowLocal() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The offset from UTC is looked up once per second: the frame reader asks
  // for the time several times per frame, and the lookup takes a lock.
  // Packed as (second << 20) | (offset + 2^19) so one atomic holds both.
  static std::atomic<int64_t> cache{-1};
  // The initial -1 fails the sign test and forces a lookup. Relaxed order is enough because second
  // and offset travel in one value; threads that race merely repeat the lookup.
  int64_t packed = cache.load(std::memory_order_relaxed);
  int64_t offset;
  if (packed >= 0 && (packed >> 20) == static_cast<int64_t>(ts.tv_sec)) {
    // The bias of 2^19 keeps offsets west of UTC from going negative in the low 20 bits: -18000 is
    // stored as 506288.
    offset = (packed & 0xFFFFF) - (1 << 19);
  } else {
    tm lt;
    localtime_r(&ts.tv_sec, &lt);
    offset = lt.tm_gmtoff;
    cache.store((static_cast<int64_t>(ts.tv_sec) << 20) | (offset + (1 << 19)),
                std::memory_order_relaxed);
  }
  long long local = static_cast<long long>(ts.tv_sec) + offset;
  // Rounded down, so that ms is never negative: local -1 gives day -1 and second 86399.
  long long days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  long long ms = (local - days * 86400) * 1000 + ts.tv_nsec / 1000000;
  return static_cast<double>(days + kUnixEpochDay) + static_cast<double>(ms) / kMSecPerDay;
}

void WallClock(int64_t& AUnixSec, int32_t& AMSec, int32_t& AOffsetSec) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // The offset is taken for the very second read above, so the two agree even across a change to
  // or from summer time.
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  AUnixSec = ts.tv_sec;
  AMSec = static_cast<int32_t>(ts.tv_nsec / 1000000);
  AOffsetSec = static_cast<int32_t>(local.tm_gmtoff);
}

int64_t NowTick() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t NowMicroTick() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
#endif

TDateTime EncodeDateTime(const TDateParts& AParts) {
  long long days = DaysFromCivil(AParts.Year, AParts.Month, AParts.Day) + kUnixEpochDay;
  // The time is added to the day even when the day is negative: 1899-12-29 06:00 is -1 + 0.25 =
  // -0.75, which DecodeDateTime reads back the same way.
  long long ms = ((AParts.Hour * 60LL + AParts.Min) * 60 + AParts.Sec) * 1000 + AParts.MSec;
  return static_cast<double>(days) + static_cast<double>(ms) / kMSecPerDay;
}

TDateParts DecodeDateTime(TDateTime AValue) {
  // Whole milliseconds since the epoch of the format, rounded once.
  long long total = std::llround(AValue * kMSecPerDay);
  // Because total is already rounded, 23:59:59.9996 carries into the next day here instead of
  // showing as second 60.
  long long days = total >= 0 ? total / 86400000 : -((-total + 86399999) / 86400000);
  long long ms = total - days * 86400000;
  TDateParts p;
  CivilFromDays(days - kUnixEpochDay, p.Year, p.Month, p.Day);
  p.MSec = static_cast<int>(ms % 1000);
  long long secs = ms / 1000;
  p.Sec = static_cast<int>(secs % 60);
  p.Min = static_cast<int>((secs / 60) % 60);
  p.Hour = static_cast<int>(secs / 3600);
  // 1899-12-30 was a Saturday (7).
  long long dow = ((days % 7) + 7 + 6) % 7;  // 0 = Sunday
  // Day 0 gives 6, hence 7 (Saturday); day 1 gives 0, hence 1 (Sunday). The added 7 keeps the
  // remainder from going negative for earlier days.
  p.DayOfWeek = static_cast<int>(dow) + 1;
  return p;
}

std::string FormatLogStamp(TDateTime AValue) {
  TDateParts p = DecodeDateTime(AValue);
  char buf[64];
  // Day before month, unlike FormatShortStamp. The double remainder keeps the year's two digits
  // within 0..99 for negative years too.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d %02d/%02d/%02d", p.Hour, p.Min, p.Sec,
                p.MSec, p.Day, p.Month, ((p.Year % 100) + 100) % 100);
  return buf;
}

std::string FormatShortStamp(TDateTime AValue) {
  TDateParts p = DecodeDateTime(AValue);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", ((p.Year % 100) + 100) % 100,
                p.Month, p.Day, p.Hour, p.Min, p.Sec);
  return buf;
}

std::string FormatStamp14(TDateTime AValue) {
  TDateParts p = DecodeDateTime(AValue);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", p.Year, p.Month, p.Day, p.Hour,
                p.Min, p.Sec);
  return buf;
}

long long WholeSecondsBetween(TDateTime A, TDateTime B) {
  // Each time is rounded on its own before subtracting, so the noise of the doubles is gone before
  // the division cuts: 1999 ms apart counts as 1 second.
  long long ms = std::llabs(std::llround(A * kMSecPerDay) - std::llround(B * kMSecPerDay));
  return ms / 1000;
}

}  // namespace moxf
