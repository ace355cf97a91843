// The time stamp of a login: the server's local time shifted by the hours of
// the account's zone in "TimeZone.ini", read afresh at every login (off the
// loop, in the job that looks for the home directory).
#include <cmath>

#include "platform/ProfileFile.h"
#include "protocol/Session.h"

namespace moxf {

namespace {
const char* const kNoZone = "CRAP";  // the administrators' marker for "no zone"
}

TZoneLookup TSession::LookUpZone(TFileSystem& AFs, const std::string& AAppDir,
                                 const std::string& AUserName) {
  TZoneLookup found;
  TProfileFile ini(AAppDir + "TimeZone.ini", AFs);
  std::string zone = ini.ReadString("AccountTimeZones", AUserName, kNoZone);
  if (zone == kNoZone) return found;
  found.Found = true;
  found.Hours = ini.ReadFloat("TimeZones", zone, 0.0);
  found.Zone = std::move(zone);
  return found;
}

std::string TSession::TimeZoneStamp(const std::string& APeerIP, const std::string& AUserName) {
  return ZoneStamp(APeerIP, AUserName, LookUpZone(*FEnv.Fs, FEnv.AppDir, AUserName));
}

std::string TSession::ZoneStamp(const std::string& APeerIP, const std::string& AUserName,
                                const TZoneLookup& AZone) {
  TDateTime time = FEnv.Now();
  if (!AZone.Found) {
    FEnv.Log->DebugAdd(PeerPrefix(APeerIP) +
                   "Warning!! No time zone info for user " + LogSafe(AUserName));
  } else {
    double hours = AZone.Hours;
    if (!std::isfinite(hours)) hours = 0.0;
    TDateTime shifted = time + hours * 60.0 / 1440.0;
    // A shift that leaves the years 1 to 9999 cannot be written in 14 digits.
    if (shifted >= -693593.0 && shifted < 2958466.0) time = shifted;
    FEnv.Log->DebugAdd(PeerPrefix(APeerIP) + Format("Time zone %s change of %.2f hours to %s",
                                                LogSafe(AZone.Zone).c_str(), hours,
                                                LogSafe(AUserName).c_str()));
  }
  return std::string(1, 'T') + FormatStamp14(time);
}

}  // namespace moxf
