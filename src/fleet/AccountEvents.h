// What the fleet record hears of a connection: one small value per event,
// handed over by the session events' fan-out from any thread (the event
// loops and the disk pool). A sink never waits: it queues and returns.
#pragma once

#include <cstdint>
#include <string>

namespace moxf {

enum class TAccountEventKind : uint8_t {
  LoginAccepted,
  LoginRefused,
  UploadStored,
  UploadFailed,    // an upload that ended without being stored
  Delivered,       // one file of a delivery, confirmed
  DeliveryFailed,  // a delivery cut short, or refused for its lock
};

struct TAccountEvent {
  TAccountEventKind Kind = TAccountEventKind::LoginAccepted;
  int64_t UnixSec = 0;    // when, on the wall clock
  int32_t OffsetSec = 0;  // the local time's offset from UTC then: days are local days
  std::string Account;
  std::string Session;  // the connection's id: the files of one delivery add up
  std::string Address;  // the peer
  char Letter = 0;      // the login letter
  std::string Name;     // an upload's stored name
  int64_t Bytes = 0;
};

class TAccountEventSink {
 public:
  virtual ~TAccountEventSink() = default;
  virtual void Post(TAccountEvent&& AEvent) = 0;
};

}  // namespace moxf
