// The text of the server's counters (log/Counters.h) in the Prometheus
// exposition format, as the textfile collector of node_exporter reads it;
// the service writes the file.
#pragma once

#include <string>

#include "log/Counters.h"
#include "platform/FileSystem.h"

namespace moxf {

std::string MetricsText(const TMetrics& AMetrics);
// Replaces the file crash-safely (a reader never sees half of it).
TFsStatus WriteMetricsFile(TFileSystem& AFs, const std::string& APath, const TMetrics& AMetrics);

}  // namespace moxf
