// The server's counters, and their text in the Prometheus exposition format
// as the textfile collector of node_exporter reads it. The counters are
// atomics, counted wherever the event happens; the service writes the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/FileSystem.h"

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

std::string MetricsText(const TMetrics& AMetrics);
// Replaces the file crash-safely (a reader never sees half of it); false
// with errno on failure.
bool WriteMetricsFile(TFileSystem& AFs, const std::string& APath, const TMetrics& AMetrics);

}  // namespace moxf
