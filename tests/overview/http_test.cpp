// The overview page and the live status stream, with a scripted observer: handler level for
// the page, the stream's format and its endings, then behind the real HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/raw_client.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/server.hpp"
#include "overview/fakes.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "server/context.hpp"
#include "inventory/live.hpp"
#include "server/overview.hpp"
#include "server/probes.hpp"

namespace vost::server {
namespace {

using namespace std::chrono_literals;
using testing::FakeObserver;

// Asserts that each needle occurs, in the given order.
void expect_in_order(const std::string& html, const std::vector<std::string>& needles) {
  // The search for each needle starts just past the end of the last match, so needles must appear
  // in order and cannot share characters.
  std::size_t at = 0;
  for (const auto& n : needles) {
    const auto found = html.find(n, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << n << "\n" << html;
    at = found + n.size();
  }
}

// lost-dev names host-x, which has no host entry, so the overview must leave it out; web-prod and
// api-dev keep their inventory order in the page and in every event.
inventory::Inventory two_targets() {
  inventory::Inventory inv;
  inv.hosts = {testing::host_of("host-a", "Host A"), testing::host_of("host-b", "Host B")};
  inv.targets = {testing::target_of("web-prod", "host-a", "web", "production", "trusted_ci"),
                 testing::target_of("api-dev", "host-b", "api", "development", "trusted_ci"),
                 testing::target_of("lost-dev", "host-x", "lost", "development", "trusted_ci")};
  return inv;
}

// The principal carries only an ID and a display name; the display name is echoed into the page,
// where the tests check its escaping.
void sign_in(httpserver::Request& req, const std::string& name) {
  auth::Principal p;
  p.User.ID = "user-1";
  p.User.DisplayName = name;
  AttachPrincipal(req, std::move(p));
}

// Records the body at every flush; flush_result decides what the nth flush (from 1) reports.
class StreamRecorder : public httpserver::Recorder {
 public:
  Status flush() override {
    (void)Recorder::flush();
    // Each entry is the whole body so far, which shows exactly what had been written when that
    // flush happened.
    flushed.push_back(body);
    return flush_result ? flush_result(static_cast<int>(flushed.size())) : Status{};
  }
  std::function<Status(int)> flush_result;
  std::vector<std::string> flushed;
};

// Event blocks after the retry line: the JSON of each "status" event.
std::vector<boost::json::object> events_of(const std::string& body) {
  std::vector<boost::json::object> out;
  const std::string retry = "retry: 10000\n\n";
  EXPECT_EQ(body.substr(0, retry.size()), retry);
  std::size_t at = retry.size();
  while (at < body.size()) {
    const std::string head = "event: status\ndata: ";
    EXPECT_EQ(body.substr(at, head.size()), head) << body.substr(at);
    auto end = body.find("\n\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated event: " << body.substr(at);
      break;
    }
    // The data excludes the "event:/data:" prefix and the blank-line terminator; a newline inside
    // it would mean the JSON spans several data lines, which the next check rejects.
    auto data = body.substr(at + head.size(), end - at - head.size());
    EXPECT_EQ(data.find('\n'), std::string::npos);
    auto v = json::parse(data);
    EXPECT_TRUE(v && v->is_object()) << data;
    if (v && v->is_object()) out.push_back(v->as_object());
    // Skips both newlines of the terminator to reach the start of the next block.
    at = end + 2;
  }
  return out;
}

TEST(OverviewPage, LayoutHooksAndTexts) {
  auto inv = two_targets();
  auto observer = std::make_shared<FakeObserver>();
  observer->set("web-prod", testing::settled("/srv/web/sha256-1", "/srv/web/sha256-0"));
  // Only web-prod has a snapshot, so api-dev gets the fake's fail_with answer and its card shows
  // unavailable with empty fields.
  OverviewSources s{.Inventory = &inv, .Observer = observer, .CSRF = [](auto&) { return Result<std::string>("tok-1"); }};

  httpserver::Request req;
  httpserver::MakeRequest(req, "GET", "/app/");
  // The ampersand checks that the welcome line escapes the display name as &amp;.
  sign_in(req, "Ada & Co");
  httpserver::Recorder w;
  overviewPage(s)(req, w);

  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = w.body;
  expect_in_order(html, {
      "<meta name=\"csrf-token\" content=\"tok-1\">", "<title>Services — Vost Console</title>",
      "<script src=\"/assets/passkeys.js\" defer></script>",
      "<a href=\"/app/\" aria-current=\"page\">Targets</a>", "<main id=\"content\">",
      "<p class=\"eyebrow\">Observed host truth</p>", "<h1>Deployment targets</h1>",
      "Welcome, Ada &amp; Co. Every status below comes from a fresh, read-only Vost reconciliation. A release "
      "mutation requires another passkey assertion after the state is refreshed.",
      "<section class=\"service-grid\" data-live-services>",
      // an observed production target: human_passkey whatever the inventory says
      "<article class=\"service-card\" data-target=\"web-prod\" data-host=\"host-a\" data-service=\"web\">",
      "<div class=\"service-heading\">", "<p class=\"eyebrow\">production · Host A</p>", "<h2>web</h2>",
      "<span class=\"state\" data-live-disposition>settled</span>", "<dt>Target</dt><dd><code>web-prod</code></dd>",
      "<dt>Approval</dt><dd>human_passkey</dd>", "<dt>Active</dt><dd><code data-live-active>/srv/web/sha256-1</code>",
      "<dt>Configuration</dt><dd><code data-live-active-configuration>" + std::string(64, 'a') + "</code>",
      "<dt>Previous</dt><dd><code data-live-previous>/srv/web/sha256-0</code>",
      "<dt>Consistent</dt><dd data-live-consistent>true</dd>",
      "<a href=\"/app/targets/web-prod/\">Review configuration, candidates, and operations</a>", "</article>",
      // an unreachable host; no store, so the non-production policy is empty
      "data-target=\"api-dev\" data-host=\"host-b\" data-service=\"api\"", "development · Host B",
      "data-live-disposition>unavailable</span>", "<dt>Approval</dt><dd></dd>", "<code data-live-active></code>",
      "<dd data-live-consistent>false</dd>", "</section>",
      "<p class=\"status\" aria-live=\"polite\" data-live-status>Live observation connecting…</p>", "</main>"});
  EXPECT_EQ(html.find("lost-dev"), std::string::npos) << "a target without an inventory host has no card";
}

TEST(OverviewPage, EmptyInventoryAndMissingSession) {
  inventory::Inventory inv;
  auto observer = std::make_shared<FakeObserver>();
  OverviewSources s{.Inventory = &inv, .Observer = observer, .CSRF = [](auto&) { return Result<std::string>("t"); }};
  {
    httpserver::Request req;
    httpserver::MakeRequest(req, "GET", "/app/");
    sign_in(req, "Ada");
    httpserver::Recorder w;
    overviewPage(s)(req, w);
    ASSERT_EQ(w.status(), 200);
    EXPECT_NE(w.body.find("<section class=\"service-grid\" data-live-services>\n  </section>"), std::string::npos)
        << w.body;
  }
  // A failing CSRF lookup must yield 503 before any observation, which the call count at the end
  // confirms.
  s.CSRF = [](auto&) { return Result<std::string>(fail("auth: session not found")); };
  httpserver::Request req;
  httpserver::MakeRequest(req, "GET", "/app/");
  sign_in(req, "Ada");
  httpserver::Recorder w;
  overviewPage(s)(req, w);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body, "session unavailable\n");
  EXPECT_EQ(observer->calls.load(), 0) << "no observation without a page to show it";
}

// A clock and an observer on one counter: the order of clock reads and observations shows
// in the events themselves.
struct Sequence {
  std::atomic<std::int64_t> n{0};
  // The clock and StampObserver share this counter, so each clock read and each observation takes
  // the next value; a larger stamp means a later step.
  Time now() { return from_unix_seconds(1767225600 + n++); }
};
class StampObserver final : public targets::Observer {
 public:
  explicit StampObserver(Sequence& seq) : seq_(seq) {}
  Result<host::Snapshot> Observe(std::stop_token, const inventory::Host&, std::string_view) const override {
    // The release carries the counter value, so the event JSON shows when each observation ran
    // relative to the pass's clock read.
    return testing::settled(std::to_string(1767225600 + seq_.n++));
  }

 private:
  Sequence& seq_;
};

TEST(StatusEvents, FormatOrderingAndShutdown) {
  auto inv = two_targets();
  Sequence seq;
  std::stop_source server;
  OverviewSources s{.Inventory = &inv,
                    .Observer = std::make_shared<StampObserver>(seq),
                    .Now = [&seq] { return seq.now(); },
                    .Interval = 1ms};
  httpserver::Request req;
  httpserver::MakeRequest(req, "GET", "/api/events");
  req.stop = server.get_token();
  StreamRecorder w;
  w.flush_result = [&](int n) {
    if (n == 4) server.request_stop();  // the retry line and three events, then shutdown
    return Status{};
  };
  statusEvents(s)(req, w);

  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  EXPECT_EQ(w.header("X-Accel-Buffering"), "no");
  // The handler must lift the write deadline before streaming, since the response has no fixed
  // end.
  EXPECT_TRUE(w.deadline_cleared);
  ASSERT_EQ(w.flushed.size(), 4u) << w.body;
  EXPECT_EQ(w.flushed[0], "retry: 10000\n\n") << "the retry line goes out before any observation";
  for (auto& f : w.flushed) EXPECT_TRUE(f.ends_with("\n\n")) << "each event is flushed whole";

  auto events = events_of(w.body);
  ASSERT_EQ(events.size(), 3u);
  std::int64_t last = -1;
  for (const auto& e : events) {
    // Each event has exactly two keys, in a fixed order: observed_at, then services.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e.begin()->key(), "observed_at");
    EXPECT_EQ((e.begin() + 1)->key(), "services");
    auto at = timefmt::parse_rfc3339(std::string(e.at("observed_at").as_string()));
    ASSERT_TRUE(at);
    const auto observed_at = unix_seconds(*at);
    // Times must strictly rise, and last holds the final observation stamp of the previous event,
    // so each pass reads the clock only after the previous pass's observations.
    EXPECT_GT(observed_at, last);
    const auto& services = e.at("services").as_array();
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].at("target_id").as_string(), "web-prod");
    EXPECT_EQ(services[1].at("target_id").as_string(), "api-dev");
    for (const auto& row : services) {
      const auto stamp = std::stoll(std::string(row.at("active_release").as_string()));
      // Trace: if the first clock read is base+0, its two observations are base+1 and base+2, and
      // the next event's observed_at must be at least base+3.
      EXPECT_LT(observed_at, stamp) << "observed_at is taken before the observations it carries";
      last = stamp;
    }
  }
}

TEST(StatusEvents, WithoutAnUnboundedWriteAnswers500AndHeadEndsAtOnce) {
  class Bounded : public httpserver::Recorder {
   public:
    // Refusing to clear the deadline must turn the request into a 500 before the stream starts or
    // anything is observed.
    Status clear_write_deadline() override { return fail("http: write deadline is fixed"); }
  };
  inventory::Inventory inv = two_targets();
  auto observer = std::make_shared<FakeObserver>();
  httpserver::Request req;
  httpserver::MakeRequest(req, "GET", "/api/events");
  Bounded w;
  statusEvents({.Inventory = &inv, .Observer = observer})(req, w);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "streaming unavailable\n");
  EXPECT_EQ(observer->calls.load(), 0);

  // HEAD gets the stream's headers and no loop.
  httpserver::Request head;
  httpserver::MakeRequest(head, "HEAD", "/api/events");
  httpserver::Recorder hw;
  statusEvents({.Inventory = &inv, .Observer = observer})(head, hw);
  EXPECT_EQ(hw.status(), 200);
  EXPECT_EQ(hw.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(observer->calls.load(), 0);
}

// Runs the stream on its own thread; the test fails instead of hanging if it never ends.
void expect_ends(std::future<void>& done, std::stop_source& server) {
  // If the stream has not ended after 30 seconds, stopping the server and waiting keeps the thread
  // from outliving the locals it references.
  if (done.wait_for(30s) != std::future_status::ready) {
    server.request_stop();
    done.wait();
    FAIL() << "the stream did not end by itself";
  }
}

TEST(StatusEvents, EmptyInventoryAndClientGone) {
  inventory::Inventory empty;
  auto inv = two_targets();
  for (auto* inventory : {&empty, &inv}) {
    auto observer = std::make_shared<FakeObserver>();
    OverviewSources s{.Inventory = inventory, .Observer = observer, .Interval = 1ms};
    std::stop_source server;
    httpserver::Request req;
    httpserver::MakeRequest(req, "GET", "/api/events");
    req.stop = server.get_token();
    StreamRecorder w;
    // The second event finds the client gone.
    w.flush_result = [](int n) { return n >= 3 ? Status(fail("http: connection broken")) : Status{}; };
    auto done = std::async(std::launch::async, [&] { statusEvents(s)(req, w); });
    expect_ends(done, server);

    auto events = events_of(w.body);
    ASSERT_EQ(events.size(), 2u);
    // No snapshots are set, so both passes see the same unavailable targets and must encode
    // identical service lists.
    EXPECT_EQ(json::encode(events[0].at("services")), inventory == &empty ? "[]" : json::encode(events[1].at("services")));
    // Two observable targets (lost-dev has no host) times two passes gives four calls; the empty
    // inventory sends "[]" events without observing anything.
    EXPECT_EQ(observer->calls.load(), inventory == &empty ? 0 : 4) << "no observation after the client left";
  }
}

// An open stream outlives no session: once the session has ended (expiry, sign-out,
// recovery), no further pass is made and the stream ends by itself.
TEST(StatusEvents, EndsWithTheSession) {
  auto inv = two_targets();
  auto observer = std::make_shared<FakeObserver>();
  std::atomic<int> checks{0};
  OverviewSources s{.Inventory = &inv,
                    .Observer = observer,
                    .SignedIn = [&](const httpserver::Request&) { return ++checks < 3; },
                    .Interval = 1ms};
  std::stop_source server;
  httpserver::Request req;
  httpserver::MakeRequest(req, "GET", "/api/events");
  req.stop = server.get_token();
  StreamRecorder w;
  auto done = std::async(std::launch::async, [&] { statusEvents(s)(req, w); });
  expect_ends(done, server);
  EXPECT_EQ(events_of(w.body).size(), 3u) << "the first pass, then one per check that found the session live";
  EXPECT_EQ(checks.load(), 3);
}

bool eventually(const std::function<bool()>& cond) {
  // Polls for at most about 30 seconds in 10 ms steps, then checks the condition once more so that
  // a late success still counts.
  for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

TEST(OverviewPage, TakesTheLatestPassWhileItIsYoung) {
  auto inv = two_targets();
  auto observer = std::make_shared<FakeObserver>();
  observer->set("web-prod", testing::settled("/srv/web/sha256-1"));
  auto overview = NewOverview({.Inventory = &inv,
                               .Observer = observer,
                               .CSRF = [](auto&) { return Result<std::string>("t"); },
                               .Interval = 1h});
  auto page = [&] {
    httpserver::Request req;
    httpserver::MakeRequest(req, "GET", "/app/");
    sign_in(req, "Ada");
    httpserver::Recorder w;
    overviewPage(overview)(req, w);
    EXPECT_EQ(w.status(), 200);
    return w.body;
  };

  // A stream's first event is a sweep; the page right after shows it without another.
  std::stop_source server;
  httpserver::Request req;
  httpserver::MakeRequest(req, "GET", "/api/events");
  sign_in(req, "Ada");
  req.stop = server.get_token();
  StreamRecorder w;
  w.flush_result = [&](int n) {
    // Stopping at the second flush leaves just the first event, whose sweep observes both hosted
    // targets: two calls.
    if (n == 2) server.request_stop();
    return Status{};
  };
  statusEvents(overview)(req, w);
  EXPECT_EQ(observer->calls.load(), 2);
  EXPECT_NE(page().find("/srv/web/sha256-1"), std::string::npos);
  EXPECT_NE(page().find("/srv/web/sha256-1"), std::string::npos);
  EXPECT_EQ(observer->calls.load(), 2) << "page loads share the stream's sweep";

  // Past the interval a page load sweeps again.
  auto stale = NewOverview({.Inventory = &inv,
                            .Observer = observer,
                            .CSRF = [](auto&) { return Result<std::string>("t"); },
                            .Interval = 0ms});
  // page captures overview by reference, so this assignment switches it to the stale instance.
  overview = stale;
  page();
  page();
  EXPECT_EQ(observer->calls.load(), 6);
}

TEST(StatusEvents, StreamsPerOperatorAreCapped) {
  auto inv = two_targets();
  auto observer = std::make_shared<FakeObserver>();
  // The cap of two streams is counted per operator user ID, which is why user-b can still open a
  // stream while user-a is full.
  auto overview = NewOverview({.Inventory = &inv, .Observer = observer, .Interval = 1h, .MaxStreamsPerOperator = 2});
  struct Stream {
    std::stop_source server;
    httpserver::Request req;
    StreamRecorder w;
    // Set at the second flush, once the first event is out, which shows the stream passed the cap
    // and is running.
    std::atomic<bool> sent{false};
    std::future<void> done;
  };
  auto open = [&](const std::string& user) {
    auto s = std::make_unique<Stream>();
    httpserver::MakeRequest(s->req, "GET", "/api/events");
    auth::Principal p;
    p.User.ID = user;
    AttachPrincipal(s->req, std::move(p));
    s->req.stop = s->server.get_token();
    // The Stream lives on the heap behind its unique_ptr, so this raw pointer stays valid after
    // open returns it.
    s->w.flush_result = [raw = s.get()](int n) {
      if (n == 2) raw->sent = true;
      return Status{};
    };
    // The thread keeps running the stream until that Stream's own server stop is requested.
    s->done = std::async(std::launch::async, [&, raw = s.get()] { statusEvents(overview)(raw->req, raw->w); });
    return s;
  };
  auto a1 = open("user-a"), a2 = open("user-a");
  ASSERT_TRUE(eventually([&] { return a1->sent && a2->sent; }));

  auto a3 = open("user-a");
  // The refused stream returns at once, so waiting on it does not block.
  a3->done.wait();
  EXPECT_EQ(a3->w.status(), 429);
  EXPECT_EQ(a3->w.body, "too many event streams\n");
  auto b1 = open("user-b");
  ASSERT_TRUE(eventually([&] { return b1->sent.load(); })) << "another operator has places of his own";

  // A closed stream frees its place.
  a1->server.request_stop();
  a1->done.wait();
  auto a4 = open("user-a");
  ASSERT_TRUE(eventually([&] { return a4->sent.load(); }));
  EXPECT_EQ(a4->w.status(), 200);
  // Every running stream is stopped and joined before the Stream objects are destroyed, because
  // their threads use req and w.
  for (auto* s : {a2.get(), b1.get(), a4.get()}) {
    s->server.request_stop();
    s->done.wait();
  }
}

// The handler behind the real server, with "/healthz" beside it.
class StreamServer {
 public:
  explicit StreamServer(OverviewSources sources) {
    auto events = statusEvents(std::move(sources));
    // Non-stream paths go to the health handler; streams and ended count entries to and returns
    // from the events handler, so tests can tell when a stream loop has finished.
    server_ = std::make_unique<httpserver::Server>([this, events](httpserver::Request& req, httpserver::ResponseWriter& w) {
      if (req.path != "/api/events") return health(req, w);
      ++streams;
      events(req, w);
      ++ended;
    });
    // Port 0 lets the system choose a free port, which address() then reports.
    EXPECT_TRUE(server_->listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  ~StreamServer() {
    (void)server_->shutdown(5s);
    // The join waits for serve to return after shutdown, so the server thread never outlives the
    // object.
    serving_.join();
  }
  std::string address() const { return server_->address(); }
  Status shutdown() { return server_->shutdown(10s); }

  std::atomic<int> streams{0};
  std::atomic<int> ended{0};

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::thread serving_;
};

std::string first_event(testing::RawClient& c) {
  // A raw HTTP/1.1 request; the test expects each handler flush to arrive as one response chunk.
  EXPECT_TRUE(c.send("GET /api/events HTTP/1.1\r\nHost: console.test\r\n\r\n"));
  auto head = c.read_head();
  EXPECT_EQ(head.status, 200) << head.head;
  EXPECT_EQ(c.read_chunk(), "retry: 10000\n\n");
  // The chunk after the retry line is the first status event.
  return c.read_chunk();
}

TEST(StatusEvents, ServedLiveUntilTheClientLeaves) {
  auto inv = two_targets();
  auto observer = std::make_shared<FakeObserver>();
  observer->set("web-prod", testing::settled("/srv/web/sha256-1"));
  StreamServer srv({.Inventory = &inv, .Observer = observer, .Interval = 20ms});

  auto stream = std::make_unique<testing::RawClient>(srv.address());
  auto event = first_event(*stream);
  EXPECT_TRUE(event.starts_with("event: status\ndata: {\"observed_at\":\"")) << event;
  EXPECT_NE(event.find("\"disposition\":\"settled\""), std::string::npos);
  // With a 20 ms interval, another event must follow without any request from the client.
  EXPECT_FALSE(stream->read_chunk().empty()) << "the ticker keeps the events coming";

  // Other requests are answered while the stream runs.
  testing::RawClient probe(srv.address());
  ASSERT_TRUE(probe.send("GET /healthz HTTP/1.1\r\nHost: console.test\r\n\r\n"));
  EXPECT_EQ(probe.read_response().status, 200);

  stream.reset();  // the browser tab closes
  ASSERT_TRUE(eventually([&] { return srv.ended.load() == 1; })) << "the stream loop outlived its client";
  // Sampled after the loop has ended; 100 ms is five intervals, so a ticker still running would
  // have observed again.
  const int calls = observer->calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(observer->calls.load(), calls) << "the ticker stopped with the stream";
}

// A reloaded inventory shows at the next pass of a stream already open, which goes on.
TEST(StatusEvents, AReloadedInventoryReachesAnOpenStream) {
  // The stream reads from live, so Replace takes effect at a later pass without reopening the
  // stream.
  inventory::Live live(two_targets());
  auto observer = std::make_shared<FakeObserver>();
  StreamServer srv({.Inventory = &live, .Observer = observer, .Interval = 20ms});
  testing::RawClient stream(srv.address());
  EXPECT_EQ(first_event(stream).find("\"target_id\":\"new-dev\""), std::string::npos);

  auto next = two_targets();
  next.hosts.push_back(testing::host_of("host-c", "Host C"));
  next.targets.push_back(testing::target_of("new-dev", "host-c", "new", "development", "trusted_ci"));
  live.Replace(std::move(next));
  bool shown = false;
  // Reads up to 2000 chunks; each one must be non-empty, which shows the stream is still running
  // across the reload.
  for (int i = 0; i < 2000 && !shown; ++i) {
    const std::string event = stream.read_chunk();
    ASSERT_FALSE(event.empty()) << "the stream ended";
    shown = event.find("\"target_id\":\"new-dev\"") != std::string::npos;
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(srv.ended.load(), 0);
}

TEST(StatusEvents, ShutdownEndsOpenStreams) {
  auto inv = two_targets();
  auto observer = std::make_shared<FakeObserver>();
  // With a 10 s interval, both streams are waiting between passes when shutdown comes, so shutdown
  // must wake them rather than wait for the next tick.
  StreamServer srv({.Inventory = &inv, .Observer = observer, .Interval = 10s});
  testing::RawClient a(srv.address()), b(srv.address());
  first_event(a);
  first_event(b);
  EXPECT_TRUE(srv.shutdown()) << "open streams must not hold the shutdown to its deadline";
  EXPECT_EQ(srv.ended.load(), 2);
  // An empty read is the zero-length chunk that terminates a chunked response.
  EXPECT_EQ(a.read_chunk(), "") << "the response ends with its last chunk";
  EXPECT_TRUE(a.closed_by_peer());
}

}  // namespace
}  // namespace vost::server
