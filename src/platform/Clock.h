// Date-time values as the server keeps them: days since 30 December 1899 as
// a double, the time of day as the fraction, local time. Pure functions, safe
// from any thread; the clock itself can be replaced for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace moxf {

using TDateTime = double;
using TNowFn = std::function<TDateTime()>;
// Milliseconds of a clock that never steps (not the wall clock): what
// durations are measured with, so a clock change cannot shorten them.
using TTickFn = std::function<int64_t()>;

struct TDateParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Min = 0, Sec = 0, MSec = 0;
  int DayOfWeek = 7;  // 1 = Sunday .. 7 = Saturday
};

TDateTime NowLocal();  // the system clock in local time
// The system clock: seconds and milliseconds since 1970-01-01 UTC, and the
// local time's offset from UTC at that moment, in seconds.
void WallClock(int64_t& AUnixSec, int32_t& AMSec, int32_t& AOffsetSec);
int64_t NowTick();     // the monotonic clock, in milliseconds
int64_t NowMicroTick();  // the same clock in microseconds (what systemd's MONOTONIC_USEC wants)
TDateParts DecodeDateTime(TDateTime AValue);  // rounded to the millisecond
// The civil date (proleptic Gregorian) of the day ADays since 1970-01-01.
void CivilFromDays(long long ADays, int& AYear, int& AMonth, int& ADay);
TDateTime EncodeDateTime(const TDateParts& AParts);
constexpr double kMSecPerDay = 86400000.0;

// "hh:nn:ss.zzz dd/mm/yy" for log lines.
std::string FormatLogStamp(TDateTime AValue);
// "yy/mm/dd hh:nn:ss" for the idle sweep.
std::string FormatShortStamp(TDateTime AValue);
// "yyyymmddhhnnss": milliseconds are dropped after rounding to the millisecond.
std::string FormatStamp14(TDateTime AValue);

// Whole seconds between two times, without sign, measured in whole milliseconds
// first so that 301 seconds never read as 300.9999.
long long WholeSecondsBetween(TDateTime A, TDateTime B);

}  // namespace moxf
