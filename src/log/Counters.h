// The server's counters: atomics, counted where each event happens (most
// through the session events' fan-out), read by the metrics file's writer.
#pragma once

#include <atomic>
#include <cstdint>

namespace moxf {

struct TMetrics {
  std::atomic<int64_t> ConnectionsOpen{0};
  std::atomic<int64_t> ConnectionsTotal{0};
  std::atomic<int64_t> LoginsAccepted{0};
  std::atomic<int64_t> LoginsRefused{0};
  std::atomic<int64_t> UploadsDone{0};
  std::atomic<int64_t> UploadsFailed{0};
  std::atomic<int64_t> UploadBytesDone{0};
  std::atomic<int64_t> UploadBytesFailed{0};
  std::atomic<int64_t> DeliveriesDone{0};
  std::atomic<int64_t> DeliveriesAborted{0};
  std::atomic<int64_t> DeliveryBytesDone{0};
  std::atomic<int64_t> DeliveryBytesAborted{0};
  std::atomic<int64_t> LastUploadUnix{0};  // 0: none since the start
  std::atomic<int64_t> TransferLogFailures{0};  // transfer log lines that could not be written
  // Connections closed for a PROXY header from a peer not listed, or a
  // malformed one from a balancer.
  std::atomic<int64_t> ProxyHeadersRejected{0};
};

}  // namespace moxf
