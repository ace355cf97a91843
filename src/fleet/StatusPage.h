// The status page: an HTTP listener, off unless the settings give it a
// port, that serves the fleet's table and each account's page (HTML), the
// same as JSON, and the counters in the Prometheus text format. Read-only,
// and it shows no password, hash or file content. Its connections run on a
// small pool of its own threads, never on the event loops; the pool and
// its queue bound how many are served at once, a connection gets a few
// seconds for each read and write, and a request's size is capped. A peer
// the allow rule refuses gets 403 and nothing else.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fleet/FleetView.h"

namespace moxf {

struct TStatusPageOptions {
  std::vector<std::string> Addresses;  // to listen on; at least one
  int Port = 0;                        // 0: a free port (tests)
  std::function<bool(const std::string& APeer)> Allowed;
  // The fleet as of now (the whole fleet, or AOnly's row with its days).
  std::function<TFleetView(const std::string& AOnly)> View;
  std::function<std::string()> Metrics;  // the Prometheus text
  int Threads = 4;     // connections served at once
  size_t Queue = 16;   // accepted connections waiting for a thread; the accept waits beyond
  int TimeoutSec = 5;  // for each read and each write of a connection
};

// The pages themselves, for the listener and the tests.
std::string FleetPageHtml(const TFleetView& AView);
std::string AccountPageHtml(const TFleetView& AView, const TFleetRow& ARow);
std::string HtmlText(const std::string& AText);  // & < > " ' as entities
std::string UrlPart(const std::string& AText);   // percent-encoded, for a path segment

class TStatusPage {
 public:
  explicit TStatusPage(TStatusPageOptions AOptions);
  ~TStatusPage();  // Stop()
  TStatusPage(const TStatusPage&) = delete;
  TStatusPage& operator=(const TStatusPage&) = delete;

  // Binds every address and starts serving; false with the reason (and
  // nothing left open) when an address cannot be bound.
  bool Start(std::string& AWhy);
  void Stop();
  int Port() const;  // the bound port

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace moxf
