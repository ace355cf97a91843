// The pace of a report of trouble that repeats (a log that cannot be
// written, connections closed by a limit): the first report goes at once,
// later ones at most once every interval of the injected tick, and a forced
// one (at a stop) whenever it is asked for. Not safe by itself: its owner
// calls it under the lock that guards the counts it reports.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/Clock.h"

namespace moxf {

class TReportThrottle {
 public:
  static constexpr int64_t kEveryMs = 60000;

  explicit TReportThrottle(TTickFn ATick = NowTick, int64_t AEveryMs = kEveryMs)
      : FTick(ATick ? std::move(ATick) : TTickFn(NowTick)), FEveryMs(AEveryMs) {}

  // Where a report may go now, and whether one went before (its text then
  // says what happened "since the last report").
  enum class TTurn { NotYet, First, Again };

  // A report is due (the first, a full interval after the latest, or any
  // with AForce) and counts as made now.
  TTurn Take(bool AForce = false) {
    const int64_t now = FTick();
    if (!DueAt(now, AForce)) return TTurn::NotYet;
    return MarkAt(now);
  }
  // The same in two steps, for a report that may still fail to leave after
  // it was found due: Due looks, Mark counts it as made.
  bool Due(bool AForce = false) const { return DueAt(FTick(), AForce); }
  TTurn Mark() { return MarkAt(FTick()); }

  // A new clock (set before the owner is shared).
  void SetTick(TTickFn ATick) { FTick = ATick ? std::move(ATick) : TTickFn(NowTick); }

 private:
  bool DueAt(int64_t ANow, bool AForce) const {
    return AForce || !FEverReported || ANow - FLastReport >= FEveryMs;
  }
  TTurn MarkAt(int64_t ANow) {
    const bool again = FEverReported;
    FEverReported = true;
    FLastReport = ANow;
    return again ? TTurn::Again : TTurn::First;
  }

  TTickFn FTick;
  int64_t FEveryMs;
  bool FEverReported = false;
  int64_t FLastReport = 0;  // tick of the latest report
};

}  // namespace moxf
