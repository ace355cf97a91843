// The server's counters: atomics, counted where each event happens (most
// through the session events' fan-out), read by the metrics file's writer.
#pragma once

#include <atomic>
#include <cstdint>

namespace moxf {

struct TMetrics {
  // Connections open now, and accepted since the start.
  std::atomic<int64_t> ConnectionsOpen{0}, ConnectionsTotal{0};
  std::atomic<int64_t> LoginsAccepted{0}, LoginsRefused{0};
  // Logins refused unchecked: no place was left to check their password.
  std::atomic<int64_t> LoginsBusy{0};
  // Uploads stored and failed, and their bytes.
  std::atomic<int64_t> UploadsDone{0}, UploadsFailed{0};
  std::atomic<int64_t> UploadBytesDone{0}, UploadBytesFailed{0};
  // Files delivered and deliveries cut short, and their bytes.
  std::atomic<int64_t> DeliveriesDone{0}, DeliveriesAborted{0};
  std::atomic<int64_t> DeliveryBytesDone{0}, DeliveryBytesAborted{0};
  std::atomic<int64_t> LastUploadUnix{0};  // 0: none since the start
  std::atomic<int64_t> TransferLogFailures{0};  // transfer log lines that could not be written
  // Files not opened or made for want of a descriptor: an outbox file held
  // back, an upload whose file could not be created.
  std::atomic<int64_t> DescriptorShortages{0};
  // Connections closed for a PROXY header from a peer not listed, or a
  // malformed one from a balancer.
  std::atomic<int64_t> ProxyHeadersRejected{0};
};

}  // namespace moxf
