// The fleet as the operator sees it: the records of every instance in the
// data directory merged, each account's outbox as a scan finds it, and the
// table, the JSON and the texts of one account made of them. Pure
// functions over the file seam; the scan only lists and stats (and reads
// a "command.upd" to count its lines), it never locks or holds a file, so
// it never disturbs a delivery. Never called on an event loop.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fleet/FleetRecord.h"
#include "platform/FileSystem.h"

namespace moxf {

// What waits in one account's outbox.
struct TWaiting {
  bool Home = false;       // the home directory exists
  int Files = 0;           // regular files of the home directory
  int64_t Bytes = 0;
  int64_t OldestSec = 0;   // the oldest one's modification time; 0: none
  int Lines = 0;           // lines of command.upd that name a file
  int64_t LineBytes = 0;   // the sizes of the files they name that exist
  int64_t OldestLineSec = 0;
  int TotalFiles() const { return Files + Lines; }
  int64_t TotalBytes() const { return Bytes + LineBytes; }
  int64_t Oldest() const;  // of both; 0: nothing waits
};

// Each home directory of AUsersDir, or only AOnly's when given.
std::map<std::string, TWaiting> ScanOutboxes(TFileSystem& AFs, const std::string& AUsersDir,
                                             const std::string& AOnly = {});

// Every instance's files in ADataDir merged into AState, but for the
// instance AExcept (whose state the caller has in memory). AInstances gets
// the names read; AProblems a line for each file that did not read.
void LoadFleet(TFileSystem& AFs, const std::string& ADataDir, const std::string& AExcept,
               TFleetState& AState, std::vector<std::string>& AInstances,
               std::vector<std::string>& AProblems);

struct TFleetRow {
  std::string Account;
  TAccountRecord Record;
  TWaiting Waiting;
  int Refused24 = 0, Failed24 = 0;
};

struct TFleetView {
  int64_t NowSec = 0;
  int32_t OffsetSec = 0;  // local time's offset from UTC, for the times shown
  std::vector<TFleetRow> Rows;  // the longest unseen first; never seen before all
  THourCounts Syncs;            // accepted logins by hour, fleet-wide
  std::vector<std::string> Instances, Problems;
  const TFleetRow* Find(const std::string& AAccount) const;
};

// The accounts of the record and of the scan, with their figures as of ANowSec.
TFleetView MakeFleetView(TFleetState AState, const std::map<std::string, TWaiting>& AWaiting,
                         int64_t ANowSec, int32_t AOffsetSec);

// "2026-12-18 09:00:04" in the local time of AOffsetSec; "never" for 0.
std::string LocalTimeText(int64_t AUnixSec, int32_t AOffsetSec);
// "45s", "12m", "3h 5m", "4d 2h"; "-" for a time of 0.
std::string AgeText(int64_t ANowSec, int64_t AThenSec);
// A name as a terminal shows it safely: controls and bytes above 0x7e as \xNN.
std::string PrintableName(const std::string& AName);
// A JSON string literal, quotes included: valid UTF-8 whatever the bytes.
std::string JsonString(const std::string& AText);

// For "--status": the table, and one account's figures.
std::string FleetTableText(const TFleetView& AView);
std::string AccountText(const TFleetView& AView, const TFleetRow& ARow);
// The same as JSON: the whole fleet, and one account (with its days).
std::string FleetJson(const TFleetView& AView);
std::string AccountJson(const TFleetView& AView, const TFleetRow& ARow);

}  // namespace moxf
