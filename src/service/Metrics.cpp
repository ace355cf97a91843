// The metrics text; see Metrics.h.
#include "service/Metrics.h"

namespace moxf {

namespace {

// Writes the two header lines of a metric. The format allows them once per name, ahead of its
// samples, so each call comes before the Sample calls with the same AName. AHelp goes out
// unescaped: a line break in it would split the comment line.
void Family(std::string& AOut, const char* AName, const char* AType, const char* AHelp) {
  AOut += std::string("# HELP ") + AName + " " + AHelp + "\n";
  AOut += std::string("# TYPE ") + AName + " " + AType + "\n";
}

// Appends one sample line. ALabels is the finished text between the braces, quotes included, and
// must not be null: result="busy" with a value of 3 gives moxfserv_logins_total{result="busy"} 3.
void Sample(std::string& AOut, const char* AName, const char* ALabels,
            const std::atomic<int64_t>& AValue) {
  AOut += AName;
  if (*ALabels) AOut += std::string("{") + ALabels + "}";
  // Relaxed suffices because each number stands alone, but the text is no snapshot: read between
  // the two increments in ServerConnect, the first connection shows as 1 open and 0 in total.
  AOut += " " + std::to_string(AValue.load(std::memory_order_relaxed)) + "\n";
}

}  // namespace

std::string MetricsText(const TMetrics& M) {
  std::string t;
  // A gauge because ServerDisconnect takes one off again and leaves the total alone: three
  // connects and one disconnect give 2 open, 3 in total.
  Family(t, "moxfserv_connections_open", "gauge", "Connections open now.");
  Sample(t, "moxfserv_connections_open", "", M.ConnectionsOpen);
  Family(t, "moxfserv_connections_total", "counter", "Connections accepted since the start.");
  Sample(t, "moxfserv_connections_total", "", M.ConnectionsTotal);
  Family(t, "moxfserv_logins_total", "counter", "Logins since the start, by outcome.");
  // The outcomes share one name and differ by label, so a query can sum them or pick one.
  Sample(t, "moxfserv_logins_total", "result=\"accepted\"", M.LoginsAccepted);
  Sample(t, "moxfserv_logins_total", "result=\"refused\"", M.LoginsRefused);
  Sample(t, "moxfserv_logins_total", "result=\"busy\"", M.LoginsBusy);
  Family(t, "moxfserv_uploads_total", "counter", "Uploads since the start, by outcome.");
  Sample(t, "moxfserv_uploads_total", "result=\"done\"", M.UploadsDone);
  Sample(t, "moxfserv_uploads_total", "result=\"failed\"", M.UploadsFailed);
  Family(t, "moxfserv_upload_bytes_total", "counter", "Bytes received in uploads, by outcome.");
  Sample(t, "moxfserv_upload_bytes_total", "result=\"done\"", M.UploadBytesDone);
  Sample(t, "moxfserv_upload_bytes_total", "result=\"failed\"", M.UploadBytesFailed);
  Family(t, "moxfserv_deliveries_total", "counter", "Files delivered since the start, by outcome.");
  Sample(t, "moxfserv_deliveries_total", "result=\"done\"", M.DeliveriesDone);
  Sample(t, "moxfserv_deliveries_total", "result=\"aborted\"", M.DeliveriesAborted);
  Family(t, "moxfserv_delivery_bytes_total", "counter", "Bytes sent in deliveries, by outcome.");
  Sample(t, "moxfserv_delivery_bytes_total", "result=\"done\"", M.DeliveryBytesDone);
  Sample(t, "moxfserv_delivery_bytes_total", "result=\"aborted\"", M.DeliveryBytesAborted);
  // A gauge, since the value is a point in time and not a running count.
  Family(t, "moxfserv_last_upload_timestamp_seconds", "gauge",
         "When the last upload was stored (Unix time), 0 when none since the start.");
  Sample(t, "moxfserv_last_upload_timestamp_seconds", "", M.LastUploadUnix);
  Family(t, "moxfserv_transfer_log_failures_total", "counter",
         "Transfer log lines that could not be written since the start.");
  Sample(t, "moxfserv_transfer_log_failures_total", "", M.TransferLogFailures);
  Family(t, "moxfserv_descriptor_shortages_total", "counter",
         "Files not opened or made for want of a file descriptor since the start.");
  Sample(t, "moxfserv_descriptor_shortages_total", "", M.DescriptorShortages);
  Family(t, "moxfserv_proxy_headers_rejected_total", "counter",
         "Connections closed for a PROXY header not allowed or malformed, since the start.");
  Sample(t, "moxfserv_proxy_headers_rejected_total", "", M.ProxyHeadersRejected);
  return t;
}

// The text is complete in memory before the replacement starts, so counters that move during the
// write don't affect it. A failure reaches the caller as the returned status.
TFsStatus WriteMetricsFile(TFileSystem& AFs, const std::string& APath, const TMetrics& AMetrics) {
  return ReplaceFileDurably(AFs, APath, MetricsText(AMetrics));
}

}  // namespace moxf
