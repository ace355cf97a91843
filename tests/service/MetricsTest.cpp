// The metrics text: valid exposition format, every counter where a scraper
// looks for it, and a file replaced whole.
#include "service/Metrics.h"

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace moxf {
namespace {

// Fills a TMetrics by hand, renders it with MetricsText and reads the text back through
// test::ParsePrometheus, so the samples are compared as names and numbers and not as raw text.
// That reader is checked in turn on broken texts, since one that took anything would prove nothing
// about the rendering. The file test then uses MetricsText as the reference for what
// WriteMetricsFile leaves on disk.
TEST(Metrics, TheTextParsesAndCarriesEveryCounter) {
  TMetrics m;
  // Apart from UploadsFailed and DeliveriesAborted, which are both 1, the values differ from one
  // another, so a counter printed under another's name shows up as a wrong sample.
  m.ConnectionsOpen = 3;
  m.ConnectionsTotal = 10;
  m.LoginsAccepted = 7;
  m.LoginsRefused = 2;
  m.UploadsDone = 5;
  m.UploadsFailed = 1;
  m.UploadBytesDone = 5000000000;  // past 32 bits
  m.UploadBytesFailed = 512;
  m.DeliveriesDone = 4;
  m.DeliveriesAborted = 1;
  m.DeliveryBytesDone = 4096;
  m.DeliveryBytesAborted = 100;
  m.LastUploadUnix = 1797408001;
  m.TransferLogFailures = 6;
  m.ProxyHeadersRejected = 8;
  m.LoginsBusy = 9;
  m.DescriptorShortages = 11;
  std::map<std::string, double> samples;
  std::string error;
  ASSERT_TRUE(test::ParsePrometheus(MetricsText(m), samples, error)) << error;
  const std::map<std::string, double> expected = {
      {"moxfserv_connections_open", 3},
      {"moxfserv_connections_total", 10},
      {"moxfserv_logins_total{result=\"accepted\"}", 7},
      {"moxfserv_logins_total{result=\"refused\"}", 2},
      {"moxfserv_logins_total{result=\"busy\"}", 9},
      {"moxfserv_uploads_total{result=\"done\"}", 5},
      {"moxfserv_uploads_total{result=\"failed\"}", 1},
      {"moxfserv_upload_bytes_total{result=\"done\"}", 5000000000.0},
      {"moxfserv_upload_bytes_total{result=\"failed\"}", 512},
      {"moxfserv_deliveries_total{result=\"done\"}", 4},
      {"moxfserv_deliveries_total{result=\"aborted\"}", 1},
      {"moxfserv_delivery_bytes_total{result=\"done\"}", 4096},
      {"moxfserv_delivery_bytes_total{result=\"aborted\"}", 100},
      {"moxfserv_last_upload_timestamp_seconds", 1797408001},
      {"moxfserv_transfer_log_failures_total", 6},
      {"moxfserv_proxy_headers_rejected_total", 8},
      {"moxfserv_descriptor_shortages_total", 11},
  };
  // The whole maps are compared, so a sample too many fails just like a missing one; a new counter
  // needs its row above. Exact comparison of doubles holds here because whole numbers of this size
  // have exact doubles.
  EXPECT_EQ(samples, expected);
}

TEST(Metrics, TheParserRefusesBrokenText) {
  const char* broken[] = {
      "x 1\n",                                   // no TYPE first
      "# TYPE x counter\nx 1",                   // no final line end
      "# TYPE x counter\nx{a=1} 1\n",            // unquoted label
      "# TYPE x counter\nx one\n",               // not a number
      "# TYPE x counter\nx 1\nx 2\n",            // doubled
      "# TYPE x counter\n# TYPE x gauge\nx 1\n",  // doubled TYPE
  };
  // Each text departs from a readable one in a single point, so a refusal can be put down to that
  // point.
  for (const char* text : broken) {
    std::map<std::string, double> samples;
    std::string error;
    EXPECT_FALSE(test::ParsePrometheus(text, samples, error)) << text;
  }
}

TEST(Metrics, TheFileIsReplacedWhole) {
  test::ScopedTempDir dir;
  const std::string path = dir.Path() + "moxfserv.prom";
  TMetrics m;
  ASSERT_TRUE(WriteMetricsFile(DefaultFileSystem(), path, m));
  m.UploadsDone = 1;
  // The second write meets the file left by the first. The listing below then shows that no helper
  // file stays beside it.
  ASSERT_TRUE(WriteMetricsFile(DefaultFileSystem(), path, m));
  EXPECT_EQ(test::ReadFile(path), MetricsText(m));
  EXPECT_EQ(test::ListNames(dir.Path()), std::vector<std::string>{"moxfserv.prom"});
}

}  // namespace
}  // namespace moxf
