// A build without the HTTP library (Windows) has no status page: the
// server that owns one still links, and a page asked for cannot start.
#include "fleet/StatusPage.h"

namespace moxf {

struct TStatusPage::TImpl {};

TStatusPage::TStatusPage(TStatusPageOptions) {}
TStatusPage::~TStatusPage() = default;

bool TStatusPage::Start(std::string& AWhy) {
  AWhy = "this build has no status page";
  return false;
}

void TStatusPage::Stop() {}

int TStatusPage::Port() const { return 0; }

}  // namespace moxf
