// The status page's listener and its pages; see StatusPage.h.
#include "fleet/StatusPage.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace moxf {

namespace {

// The connections of every address's listener share one pool: a bounded
// queue, and a listener that waits (accepting nothing more, so the
// system's backlog fills and then refuses) while it is full.
class TPool {
 public:
  // Both figures are raised to at least 1: without a thread no job would run, and with no capacity
  // Enqueue would wait until the pool stops. The threads start in the body, when the members they
  // use are already built.
  TPool(int AThreads, size_t ACapacity) : FCapacity(std::max<size_t>(1, ACapacity)) {
    for (int i = 0; i < std::max(1, AThreads); ++i) FThreads.emplace_back([this] { Work(); });
  }
  ~TPool() { Shutdown(); }

  // Called on a listener's thread, so waiting in here is what holds that listener back from
  // accepting.
  void Enqueue(std::function<void()> AJob) {
    std::unique_lock<std::mutex> lock(FLock);
    // The loop tests again after each wake, since another listener may have taken the free place
    // first. The 100 ms bound the wait even without a notification.
    while (FJobs.size() >= FCapacity && !FStopping)
      FRoom.wait_for(lock, std::chrono::milliseconds(100));
    if (FStopping) {
      // A connection accepted as the listener stops: served here, within
      // its read and write deadlines, so that its socket is closed.
      lock.unlock();
      // Runs without the lock, because a slow connection would otherwise keep the workers from
      // taking their jobs.
      AJob();
      return;
    }
    FJobs.push_back(std::move(AJob));
    FWork.notify_one();
  }

  // From now on a listener never waits for room: the listeners can stop.
  void Close() {
    {
      // The flag is set under the lock, so a worker cannot test it, miss the change and then go to
      // sleep.
      std::lock_guard<std::mutex> lock(FLock);
      FStopping = true;
    }
    // Everyone is woken: idle workers so that they end, and waiting listeners so that they leave
    // the loop in Enqueue.
    FWork.notify_all();
    FRoom.notify_all();
  }
  // Ends the threads once the jobs taken are done.
  void Shutdown() {
    // Can be called again, as the destructor does after Stop: by then there are no threads left to
    // join. It must not run on a pool thread, which would be joining itself.
    Close();
    for (auto& t : FThreads)
      if (t.joinable()) t.join();
    FThreads.clear();
  }

 private:
  void Work() {
    for (;;) {
      // Declared inside the loop, so that a finished job and what it holds are released before the
      // thread waits for the next one.
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(FLock);
        FWork.wait(lock, [this] { return FStopping || !FJobs.empty(); });
        // An empty queue after the wait means the pool is stopping. While jobs remain the thread
        // goes on taking them, so the queue is drained first.
        if (FJobs.empty()) return;
        job = std::move(FJobs.front());
        FJobs.pop_front();
      }
      // Sent after the lock is released, so the listener it wakes does not run straight into it.
      FRoom.notify_one();
      // An exception that left the thread's function would end the whole process through
      // std::terminate.
      try {
        job();
      } catch (...) {
        // a page that failed: the connection is closed, the pool goes on
      }
    }
  }

  const size_t FCapacity;
  std::mutex FLock;  // guards FJobs and FStopping
  std::condition_variable FWork, FRoom;
  std::deque<std::function<void()>> FJobs;
  bool FStopping = false;
  std::vector<std::thread> FThreads;
};

// What each listener gets as its task queue: the shared pool, which
// outlives the listeners.
class TPoolRef : public httplib::TaskQueue {
 public:
  explicit TPoolRef(TPool& APool) : FPool(APool) {}
  void enqueue(std::function<void()> AJob) override { FPool.Enqueue(std::move(AJob)); }
  // httplib calls this when a listener ends. It does nothing because other listeners may still be
  // using the pool; Stop ends the pool itself.
  void shutdown() override {}

 private:
  TPool& FPool;
};

// The class names here are written out by hand in the page functions below, so a rename has to be
// made in both places.
const char kStyle[] =
    "body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse;font-size:14px}"
    "th,td{border-bottom:1px solid #ddd;padding:4px 8px;text-align:left;white-space:nowrap}"
    "td.wrap{white-space:normal;max-width:22em;overflow-wrap:anywhere}"
    "th{background:#f3f3f3;position:sticky;top:0}"
    "tr.waits td.waiting{background:#fff3c4;font-weight:600}"
    "tr.never td.seen{color:#b00}"
    "td.num{text-align:right}"
    ".chart{display:flex;align-items:flex-end;height:120px;gap:1px;border-bottom:1px solid #888;"
    "margin:0 0 1em;max-width:100%}"
    ".chart div{flex:1;background:#4a78b5;min-width:2px}"
    ".chart div.zero{background:#ddd;height:1px}"
    ".axis{display:flex;justify-content:space-between;color:#666;font-size:12px;margin:-.8em 0 1em}"
    "input{font-size:15px;padding:4px;margin:0 0 .8em;width:20em}"
    "dl{display:grid;grid-template-columns:max-content auto;gap:4px 16px}"
    "dt{font-weight:600}";

// The filter: rows whose account holds the typed text stay. A filter
// given after '#' in the address applies at once, so a link can carry it.
const char kFilterScript[] =
    "const f=document.getElementById('filter');"
    "const apply=()=>{const q=f.value.toLowerCase();"
    "for(const r of document.querySelectorAll('#fleet tbody tr'))"
    "r.hidden=!r.dataset.name.toLowerCase().includes(q);};"
    "f.addEventListener('input',apply);"
    "if(location.hash.length>1){try{f.value=decodeURIComponent(location.hash.slice(1));}"
    "catch(e){f.value=location.hash.slice(1);}apply();}";

// Escapes the title but puts ABody in as it is, so callers must have passed names and other
// outside text through HtmlText already.
std::string Page(const std::string& ATitle, const std::string& ABody) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         HtmlText(ATitle) + "</title><style>" + kStyle + "</style></head><body>\n" + ABody +
         "</body></html>\n";
}

// MiB is the largest unit here, so 5 GiB reads "5120.0 MiB".
std::string ByteText(int64_t AValue) {
  char buf[32];
  if (AValue < 1024) return std::to_string(AValue) + " B";
  if (AValue < 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(AValue) / 1024);
  else
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(AValue) / (1024 * 1024));
  return buf;
}

// Bars of ACounts (the tallest full height), each with its title, and
// the texts under the first and the last.
std::string Bars(const std::vector<std::pair<std::string, uint32_t>>& ACounts,
                 const std::string& AFirst, const std::string& ALast) {
  // Starts at 1 so that a chart of nothing but zeros does not divide by zero.
  uint32_t top = 1;
  for (const auto& [title, n] : ACounts) top = std::max(top, n);
  std::string t = "<div class=\"chart\">";
  // Heights are whole percents of the tallest bar: 3 with a top of 4 gives 75%. A zero gets a thin
  // line with its title, so each hour or day keeps its place.
  for (const auto& [title, n] : ACounts) {
    if (n == 0)
      t += "<div class=\"zero\" title=\"" + HtmlText(title) + "\"></div>";
    else
      t += "<div style=\"height:" + std::to_string(n * 100 / top) + "%\" title=\"" +
           HtmlText(title) + "\"></div>";
  }
  return t + "</div><div class=\"axis\"><span>" + HtmlText(AFirst) + "</span><span>" +
         HtmlText(ALast) + "</span></div>\n";
}

// Runs from the pre-routing handler, so refusals carry these headers as well as pages. Because the
// policy starts from 'none', a picture, font or outside script added to a page would be blocked
// until it is allowed here.
void Secure(httplib::Response& ARes) {
  // Nothing from elsewhere, no frames; the inline style and filter only.
  ARes.set_header("Content-Security-Policy",
                  "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                  "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  // Makes the browser keep to the declared type, so plain text and JSON are not taken for a page.
  ARes.set_header("X-Content-Type-Options", "nosniff");
  ARes.set_header("Referrer-Policy", "no-referrer");
  // Figures are computed for each request, and a stored copy would show old ones as current.
  ARes.set_header("Cache-Control", "no-store");
}

}  // namespace

// Both kinds of quote are escaped, so the result fits inside a quoted attribute as well as between
// tags.
std::string HtmlText(const std::string& AText) {
  std::string out;
  out.reserve(AText.size());
  for (char c : AText) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Controls, tab and newline among them, become the replacement character. Without the
        // cast, bytes of 0x80 and up would be negative where char is signed, and every UTF-8
        // letter would be replaced.
        if (static_cast<unsigned char>(c) < 0x20) out += "&#xfffd;";
        else out += c;
    }
  }
  return out;
}

// Encodes by bytes: "a b" becomes "a%20b". A slash is encoded too, so a name cannot split into two
// path segments in a link.
std::string UrlPart(const std::string& AText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since isalnum is undefined for negative values and kHex is indexed with the upper
  // half of the byte.
  for (unsigned char c : AText) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FleetPageHtml(const TFleetView& AView) {
  // Syncs per hour over the last three days, the oldest hour first.
  const int32_t nowHour = static_cast<int32_t>(AView.NowSec / 3600);
  std::vector<std::pair<std::string, uint32_t>> hours;
  uint32_t total = 0;
  // With both ends included this makes 72 bars, the last being the hour still running.
  for (int32_t h = nowHour - 71; h <= nowHour; ++h) {
    // An hour without an entry in Syncs stays 0, so gaps show as empty hours and the time axis
    // remains even.
    uint32_t n = 0;
    for (const auto& [hour, count] : AView.Syncs)
      if (hour == h) n = count;
    total += n;
    // The first 13 characters are the date and the hour, giving a title such as "2026-12-18 09h: 3
    // sync(s)".
    hours.push_back({LocalTimeText(int64_t{h} * 3600, AView.OffsetSec).substr(0, 13) + "h: " +
                         std::to_string(n) + " sync(s)",
                     n});
  }
  size_t waiting = 0, never = 0;
  for (const TFleetRow& r : AView.Rows) {
    if (r.Waiting.TotalFiles() > 0) ++waiting;
    if (!r.Record.LoginAt) ++never;
  }
  std::string b = "<h1>Fleet</h1>\n<p id=\"summary\">" + std::to_string(AView.Rows.size()) +
                  " account(s); " + std::to_string(never) + " never seen; " +
                  std::to_string(waiting) + " with files waiting. As of " +
                  HtmlText(LocalTimeText(AView.NowSec, AView.OffsetSec)) + ".</p>\n";
  for (const auto& p : AView.Problems) b += "<p class=\"problem\">" + HtmlText(p) + "</p>\n";
  b += "<h2>Syncs per hour, last 3 days (" + std::to_string(total) + ")</h2>\n" +
       Bars(hours, "72 hours ago", "now");
  b += "<input id=\"filter\" type=\"search\" placeholder=\"Filter accounts\" "
       "aria-label=\"Filter accounts\">\n";
  b += "<table id=\"fleet\"><thead><tr><th>Account</th><th>Last sync</th><th>Unseen</th>"
       "<th>From</th><th>Last upload</th><th>Last delivery</th><th>Waiting</th>"
       "<th>Refused 24 h</th><th>Failed 24 h</th></tr></thead><tbody>\n";
  for (const TFleetRow& R : AView.Rows) {
    const TAccountRecord& r = R.Record;
    const TWaiting& w = R.Waiting;
    // A row can have both classes, "waits never", when files wait for an account that has not
    // logged in yet.
    std::string cls = w.TotalFiles() > 0 ? "waits" : "";
    if (!r.LoginAt) cls += cls.empty() ? "never" : " never";
    // The name is written three ways: in data-name for the filter script to search, encoded by
    // UrlPart for the link, and as visible text.
    b += "<tr data-name=\"" + HtmlText(R.Account) + "\"" +
         (cls.empty() ? "" : " class=\"" + cls + "\"") + "><td class=\"account\"><a href=\"/account/" +
         UrlPart(R.Account) + "\">" + HtmlText(R.Account) + "</a></td>";
    b += "<td class=\"sync\">" + HtmlText(LocalTimeText(r.LoginAt, AView.OffsetSec)) + "</td>";
    b += "<td class=\"seen\">" + HtmlText(r.LoginAt ? AgeText(AView.NowSec, r.LoginAt) : "never") +
         "</td>";
    b += "<td>" + HtmlText(r.LoginAt ? r.LoginAddress : "-") + "</td>";
    b += "<td class=\"wrap\">" +
         (r.UploadAt ? HtmlText(AgeText(AView.NowSec, r.UploadAt) + " ago, " + r.UploadName +
                                ", " + ByteText(r.UploadBytes))
                     : std::string("-")) +
         "</td>";
    b += "<td>" +
         (r.DeliveryAt ? HtmlText(AgeText(AView.NowSec, r.DeliveryAt) + " ago, " +
                                  std::to_string(r.DeliveryFiles) + " file(s), " +
                                  ByteText(r.DeliveryBytes))
                       : std::string("-")) +
         "</td>";
    // Tells a missing home from an empty one, and counts command lines among the files as the text
    // table does.
    b += "<td class=\"waiting\">" +
         (!w.Home ? std::string("no home")
                  : w.TotalFiles() == 0
                        ? std::string("-")
                        : std::to_string(w.TotalFiles()) + " file(s), " +
                              HtmlText(ByteText(w.TotalBytes()) + ", oldest " +
                                       AgeText(AView.NowSec, w.Oldest()))) +
         "</td>";
    b += "<td class=\"num\">" + std::to_string(R.Refused24) + "</td><td class=\"num\">" +
         std::to_string(R.Failed24) + "</td></tr>\n";
  }
  b += "</tbody></table>\n<p><a href=\"/status.json\">JSON</a> · <a href=\"/metrics\">metrics</a></p>\n";
  // The script runs as soon as it is read and looks up the filter field and the rows, so it has to
  // come after both.
  b += std::string("<script>") + kFilterScript + "</script>\n";
  return Page("MoxFServ fleet", b);
}

std::string AccountPageHtml(const TFleetView& AView, const TFleetRow& R) {
  const TAccountRecord& r = R.Record;
  const TWaiting& w = R.Waiting;
  const auto at = [&](int64_t ASec) {
    return ASec ? LocalTimeText(ASec, AView.OffsetSec) + " (" + AgeText(AView.NowSec, ASec) +
                      " ago)"
                : std::string("never");
  };
  std::string b = "<p><a href=\"/\">Fleet</a></p>\n<h1>" + HtmlText(R.Account) + "</h1>\n<dl>";
  b += "<dt>Last login</dt><dd>" + HtmlText(at(r.LoginAt)) +
       (r.LoginAt ? HtmlText(" from " + r.LoginAddress + ", login " +
                             std::string(1, r.LoginLetter ? r.LoginLetter : '-'))
                  : "") +
       "</dd>";
  b += "<dt>Last upload</dt><dd>" + HtmlText(at(r.UploadAt)) +
       (r.UploadAt ? HtmlText(": " + r.UploadName + ", " + ByteText(r.UploadBytes)) : "") + "</dd>";
  b += "<dt>Last delivery</dt><dd>" + HtmlText(at(r.DeliveryAt)) +
       (r.DeliveryAt ? HtmlText(": " + std::to_string(r.DeliveryFiles) + " file(s), " +
                                ByteText(r.DeliveryBytes))
                     : "") +
       "</dd>";
  // Without a home directory the figures are left out altogether, since zeros would look like an
  // empty outbox.
  b += "<dt>Waiting</dt><dd class=\"waiting\">" +
       (w.Home ? HtmlText(std::to_string(w.Files) + " file(s), " + ByteText(w.Bytes) + "; " +
                          std::to_string(w.Lines) + " command.upd line(s), " +
                          ByteText(w.LineBytes) +
                          (w.Oldest() ? "; oldest " + at(w.Oldest()) : ""))
               : std::string("no home directory")) +
       "</dd>";
  b += "<dt>Last 24 hours</dt><dd>" + std::to_string(R.Refused24) + " refused login(s), " +
       std::to_string(R.Failed24) + " failed transfer(s)</dd></dl>\n";
  // Logins per day over the last 90 days, the oldest first.
  const int64_t today = (AView.NowSec + AView.OffsetSec) / 86400;
  std::vector<std::pair<std::string, uint32_t>> days;
  // Ninety days with today. Days are numbered in local time like the day numbers they are compared
  // with: at 86000 seconds and an offset of 3600 it is already day 1.
  for (int64_t d = today - 89; d <= today; ++d) {
    // A day without a record is drawn as 0 logins.
    uint32_t n = 0;
    for (const TDayCounts& c : r.Days)
      if (c.Day == d) n = c.Logins;
    days.push_back({LocalTimeText(d * 86400 - AView.OffsetSec, AView.OffsetSec).substr(0, 10) +
                        ": " + std::to_string(n) + " login(s)",
                    n});
  }
  b += "<h2>Logins per day, last 90 days</h2>\n" + Bars(days, "90 days ago", "today");
  b += "<table><thead><tr><th>Day</th><th>Logins</th><th>Uploads</th><th>Deliveries</th>"
       "<th>Refused</th><th>Failed</th></tr></thead><tbody>\n";
  // The table goes from the last stored day back, opposite to the chart above it.
  for (auto it = r.Days.rbegin(); it != r.Days.rend(); ++it)
    b += "<tr><td>" +
         LocalTimeText(int64_t{it->Day} * 86400 - AView.OffsetSec, AView.OffsetSec).substr(0, 10) +
         "</td><td class=\"num\">" + std::to_string(it->Logins) + "</td><td class=\"num\">" +
         std::to_string(it->Uploads) + "</td><td class=\"num\">" + std::to_string(it->Deliveries) +
         "</td><td class=\"num\">" + std::to_string(it->Refused) + "</td><td class=\"num\">" +
         std::to_string(it->Failed) + "</td></tr>\n";
  // The ending is added after encoding, and the account route takes it off again to choose JSON.
  b += "</tbody></table>\n<p><a href=\"/account/" + UrlPart(R.Account) + ".json\">JSON</a></p>\n";
  return Page("MoxFServ: " + R.Account, b);
}

struct TStatusPage::TImpl {
  TStatusPageOptions Options;
  // Jobs in the pool work on the servers, and the servers' queues refer to the pool, so neither
  // may go while the other still has work. Stop keeps that order.
  std::unique_ptr<TPool> Pool;
  // Held by pointer so that each server stays at its address while the vector grows; the listener
  // threads keep plain pointers to them.
  std::vector<std::unique_ptr<httplib::Server>> Servers;
  std::vector<std::thread> Listeners;
  // Stays 0 until Start has bound every address.
  int BoundPort = 0;

  // Needs Pool to exist already. The handlers keep this pointer and run on the pool's threads, so
  // View, Allowed and Metrics can be called by several threads at once.
  void Routes(httplib::Server& S) {
    S.set_pre_routing_handler([this](const httplib::Request& AReq, httplib::Response& ARes) {
      Secure(ARes);
      // Comes before any route is looked up, so unknown paths are refused as well. If no Allowed
      // function is set, everyone gets 403.
      if (Options.Allowed && Options.Allowed(AReq.remote_addr))
        return httplib::Server::HandlerResponse::Unhandled;
      ARes.status = 403;
      ARes.set_header("Connection", "close");
      ARes.set_content("Forbidden\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    });
    S.Get("/", [this](const httplib::Request&, httplib::Response& ARes) {
      ARes.set_content(FleetPageHtml(Options.View({})), "text/html; charset=utf-8");
    });
    S.Get("/status.json", [this](const httplib::Request&, httplib::Response& ARes) {
      ARes.set_content(FleetJson(Options.View({})), "application/json");
    });
    S.Get("/metrics", [this](const httplib::Request&, httplib::Response& ARes) {
      // Without a Metrics function the answer is an empty text, not an error.
      ARes.set_content(Options.Metrics ? Options.Metrics() : std::string(),
                       "text/plain; version=0.0.4; charset=utf-8");
    });
    // An account's name arrives percent-decoded; the view looks it up
    // among the accounts it knows, never as a path of its own.
    S.Get(R"(/account/([^/]+))", [this](const httplib::Request& AReq, httplib::Response& ARes) {
      std::string name = AReq.matches[1];
      // The name must be longer than the ending, so something is left after cutting: "site7.json"
      // asks for site7 as JSON, while ".json" alone is taken as a name.
      const bool json = name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
      if (json) name.resize(name.size() - 5);
      const TFleetView view = Options.View(name);
      // The row points into view, so view has to stay alive until the answer has been built.
      const TFleetRow* row = view.Find(name);
      if (!row) {
        ARes.status = 404;
        ARes.set_content("No such account\n", "text/plain; charset=utf-8");
        return;
      }
      if (json)
        ARes.set_content(AccountJson(view, *row), "application/json");
      else
        ARes.set_content(AccountPageHtml(view, *row), "text/html; charset=utf-8");
    });
    // httplib calls this for error statuses. Texts set earlier, such as those for 403 and 404, are
    // kept; only an empty body gets the bare status number.
    S.set_error_handler([](const httplib::Request&, httplib::Response& ARes) {
      if (ARes.body.empty())
        ARes.set_content(std::to_string(ARes.status) + "\n", "text/plain; charset=utf-8");
    });
    // The client gets a fixed text, and nothing of the exception's own message is sent.
    S.set_exception_handler(
        [](const httplib::Request&, httplib::Response& ARes, std::exception_ptr) {
          ARes.status = 500;
          ARes.set_content("Internal error\n", "text/plain; charset=utf-8");
        });
    // A connection holds a pool thread while it is served, so these limits decide how long a
    // silent or slow client can occupy one, and how long Stop may have to wait for it.
    S.set_read_timeout(Options.TimeoutSec, 0);
    S.set_write_timeout(Options.TimeoutSec, 0);
    S.set_keep_alive_timeout(Options.TimeoutSec);
    // After ten requests the connection is closed, which gives its thread back to connections
    // waiting in the queue.
    S.set_keep_alive_max_count(10);
    S.set_payload_max_length(1024);  // GET only: a body is refused
    TPool* pool = Pool.get();
    // httplib calls this when a server begins to listen and deletes the object afterwards. The
    // pointer is copied into the lambda, so Pool must not be replaced while a server exists.
    S.new_task_queue = [pool] { return new TPoolRef(*pool); };
  }
};

TStatusPage::TStatusPage(TStatusPageOptions AOptions) : FImpl(std::make_unique<TImpl>()) {
  FImpl->Options = std::move(AOptions);
}

// The threads must be joined before their objects go, since destroying a running std::thread ends
// the process.
TStatusPage::~TStatusPage() { Stop(); }

// Binds every address first and starts the listeners only when all have succeeded, so a failure
// leaves no thread accepting connections.
bool TStatusPage::Start(std::string& AWhy) {
  TImpl& I = *FImpl;
  I.Pool = std::make_unique<TPool>(I.Options.Threads, I.Options.Queue);
  int port = I.Options.Port;
  for (const std::string& address : I.Options.Addresses) {
    auto server = std::make_unique<httplib::Server>();
    I.Routes(*server);
    // With port 0 the system picks one for the first address, and the others must get the same: if
    // the first receives 40123, the second is bound to 40123 too or Start fails.
    if (port == 0) {
      port = server->bind_to_any_port(address);
      // A negative result is turned into 0, which from here on marks failure for both ways of
      // binding.
      if (port < 0) port = 0;
    } else if (!server->bind_to_port(address, port)) {
      port = 0;
    }
    if (port == 0) {
      // Names the configured port, so it reads 0 when the choice was left to the system.
      AWhy = "cannot listen on " + address + " port " + std::to_string(I.Options.Port);
      I.Servers.clear();
      I.Pool.reset();
      return false;
    }
    I.Servers.push_back(std::move(server));
  }
  I.BoundPort = port;
  for (auto& server : I.Servers) {
    // The thread copies this pointer and not the loop's reference, which is gone by the time the
    // thread may run.
    httplib::Server* s = server.get();
    I.Listeners.emplace_back([s] { s->listen_after_bind(); });
  }
  return true;
}

// The order matters. Closing the pool frees listeners waiting for room, so that they can stop and
// be joined. Then the remaining jobs are finished while their servers still exist, and only after
// that are the servers and the pool destroyed. A second call finds nothing left to do.
void TStatusPage::Stop() {
  TImpl& I = *FImpl;
  if (I.Pool) I.Pool->Close();
  for (auto& server : I.Servers) server->stop();
  for (auto& t : I.Listeners)
    if (t.joinable()) t.join();
  I.Listeners.clear();
  if (I.Pool) I.Pool->Shutdown();
  I.Servers.clear();
  I.Pool.reset();
}

// The port really bound, which is how a caller that asked for port 0 learns the number.
int TStatusPage::Port() const { return FImpl->BoundPort; }

}  // namespace moxf
