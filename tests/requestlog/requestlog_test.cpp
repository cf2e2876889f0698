/*
 * Tests the access-log middleware and its console and error-log wiring. Middleware wraps a
 * handler, captures status and byte count through a response-writer wrapper, times the request
 * with the policy's clock, builds a bounded Record and hands it to a Sink. Record::Validate and
 * BoundText keep each field within limits, and Encode and streamSink turn one record into one JSON
 * line. Wrap chains request metadata and logging, writing either to a given stream or through the
 * error log.
 */
#include "web/requestlog/requestlog.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "httpobservability/httpobservability.hpp"
#include "platform/errorlog.hpp"
#include "platform/http/recorder.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "web/requestmeta/requestmeta.hpp"

namespace vost::requestlog {
namespace {

// Stores every accepted record; setting refuse makes each write fail so the error path can be
// driven.
struct MemorySink : Sink {
  std::vector<Record> records;
  bool refuse = false;
  Status WriteRecord(const httpserver::Request&, const Record& r) override {
    if (refuse) return fail("full");
    records.push_back(r);
    return {};
  }
};

// Offsets are in microseconds from a fixed base, so stepping values stay nonzero, which Validate
// requires of timestamps.
Time at(std::int64_t micros) { return Time(std::chrono::microseconds(1'700'000'000'000'000 + micros)); }

// A clock that advances 1.5 ms per reading.
Now stepping() {
  auto t = std::make_shared<std::int64_t>(0);
  // The counter is shared, so copies of the clock advance together; the first reading is the base
  // and the second is 1500 µs later.
  return [t] { return at((*t)++ * 1500); };
}

// Every request uses path "/a%20b?q=1", a Referer, and a User-Agent containing a newline, so the
// policy tests can see which fields are copied and how they are cleaned.
Record run(httpserver::Handler h, Policy p = {}, std::string method = "GET", httpserver::Recorder* out = nullptr) {
  auto sink = std::make_shared<MemorySink>();
  if (!p.Now) p.Now = stepping();
  auto mw = Middleware(std::move(p), sink, std::move(h));
  httpserver::Request req;
  httpserver::MakeRequest(req, std::move(method), "/a%20b?q=1");
  req.headers.add("Referer", "https://ref.example/");
  req.headers.add("User-Agent", "test\nagent");
  httpserver::Recorder local;
  mw(req, out ? *out : local);
  // Exactly one record is expected per request, whatever the handler did.
  EXPECT_EQ(sink->records.size(), 1u);
  return sink->records.empty() ? Record{} : sink->records[0];
}

TEST(RequestLog, CaptureSemantics) {
  httpserver::Recorder w;
  auto r = run(
      [](httpserver::Request&, httpserver::ResponseWriter& w) {
        w.write_header(204);
        // The second header is ignored both on the wire and in the record: the first status wins.
        w.write_header(500);
      },
      {}, "GET", &w);
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(r.Status, 204);

  r = run([](httpserver::Request&, httpserver::ResponseWriter&) {});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Bytes, 0);
  // With no Route policy the route falls back to "unclassified".
  EXPECT_EQ(r.Route, "unclassified");
  // Two clock readings of the stepping clock give a 1500 µs duration.
  EXPECT_EQ(r.DurationMicros, 1500);

  httpserver::Recorder streamed;
  r = run(
      [](httpserver::Request&, httpserver::ResponseWriter& w) {
        (void)w.clear_write_deadline();
        (void)w.write("data: 1\n\n");
        (void)w.flush();
        (void)w.write("data: 22\n\n");
      },
      {}, "GET", &streamed);
  EXPECT_EQ(streamed.flushes, 1);
  EXPECT_TRUE(streamed.deadline_cleared);
  EXPECT_EQ(r.Status, 200);
  // The two writes are 9 and 10 bytes, so the record counts 19 across the flush.
  EXPECT_EQ(r.Bytes, 19);

  // A handler that gives up on its answer reaches the connection through the capture.
  httpserver::Recorder cut;
  (void)run([](httpserver::Request&, httpserver::ResponseWriter& w) { w.abort(); }, {}, "GET", &cut);
  EXPECT_TRUE(cut.aborted);
}

TEST(RequestLog, AbnormalEndIsRecordedAndPropagates) {
  auto sink = std::make_shared<MemorySink>();
  Policy p;
  p.Now = stepping();
  // The throwing handler wrote nothing, so the record carries 500 before the exception propagates.
  auto mw = Middleware(p, sink, [](httpserver::Request&, httpserver::ResponseWriter&) { throw std::runtime_error("x"); });
  httpserver::Request req;
  httpserver::MakeRequest(req, "GET", "/");
  httpserver::Recorder w;
  EXPECT_THROW(mw(req, w), std::runtime_error);
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].Status, 500);

  auto after = Middleware(p, sink, [](httpserver::Request&, httpserver::ResponseWriter& w) {
    w.write_header(202);
    throw std::runtime_error("late");
  });
  EXPECT_THROW(after(req, w), std::runtime_error);
  // A status already sent is kept in the record even when the handler throws afterwards.
  EXPECT_EQ(sink->records.back().Status, 202);
}

TEST(RequestLog, PolicyFieldsAndBounds) {
  Policy p;
  p.Route = [](const httpserver::Request&) { return std::string("GET /a/\n{x}"); };
  p.SessionID = [](const httpserver::Request&) { return std::string("s1"); };
  auto r = run([](httpserver::Request&, httpserver::ResponseWriter&) {}, p, std::string(20, 'M'));
  // A 20-character method is cut to 16.
  EXPECT_EQ(r.Method, std::string(16, 'M'));
  // Control characters are removed from the route rather than rejected.
  EXPECT_EQ(r.Route, "GET /a/{x}");
  EXPECT_EQ(r.Path, "");  // nothing sensitive without its flag
  EXPECT_EQ(r.UserAgent, "");
  EXPECT_EQ(r.SessionID, "");

  p.Sensitive = {.ClientIP = true, .Path = true, .Query = true, .Referer = true, .UserAgent = true, .SessionID = true};
  r = run([](httpserver::Request&, httpserver::ResponseWriter&) {}, p);
  EXPECT_EQ(r.Path, "/a%20b");
  EXPECT_EQ(r.Query, "q=1");
  EXPECT_EQ(r.Referer, "https://ref.example/");
  // The newline in the User-Agent is removed, leaving "testagent".
  EXPECT_EQ(r.UserAgent, "testagent");
  EXPECT_EQ(r.SessionID, "s1");
  // ClientIP stays empty even when allowed, because no resolved request metadata is attached to
  // the request.
  EXPECT_EQ(r.ClientIP, "");  // no metadata attached

  int errors = 0;
  p.OnSinkError = [&](const Record& record, const Error& e) {
    EXPECT_EQ(record.Method, "GET");
    EXPECT_TRUE(e.message.starts_with("requestlog: sink write failed: ")) << e.message;
    ++errors;
  };
  auto sink = std::make_shared<MemorySink>();
  sink->refuse = true;
  auto mw = Middleware(p, sink, [](httpserver::Request&, httpserver::ResponseWriter& w) { (void)w.write("x"); });
  httpserver::Request req;
  httpserver::MakeRequest(req, "GET", "/");
  httpserver::Recorder w;
  mw(req, w);
  // The sink failure reaches OnSinkError once, and the response body is still delivered.
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(w.body, "x");
}

TEST(RequestLog, BoundText) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"plain", 10, "plain"},
      {std::string("a\r\nb\0c", 6), 10, "abc"},
      {"a\xff\xfe" "b", 10, "a\xEF\xBF\xBD" "b"},            // one run, one replacement
      {"a\xff" "b\xfe", 10, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},  // two runs
      {"\xed\xa0\x80", 10, "\xEF\xBF\xBD"},                    // surrogate
      {"\xc0\xaf", 10, "\xEF\xBF\xBD"},                        // overlong
      {"ab\xC3\xA9", 3, "ab"},                                 // cut never splits a character
      {"abcdef", 4, "abcd"},
  };
  for (const auto& [in, n, want] : cases) EXPECT_EQ(BoundText(in, n), want) << in;
}

TEST(RequestLog, RecordValidation) {
  Record good;
  good.Timestamp = at(0);
  good.Method = "GET";
  good.Route = "GET /healthz";
  good.Status = 200;
  // The good record sets only the timestamp, method, route and status, so other defaults,
  // including Version, must already be valid.
  ASSERT_TRUE(good.Validate());
  auto refused = [&](auto change) {
    Record r = good;
    change(r);
    auto st = r.Validate();
    // Every refusal gives the same message, so callers cannot tell which field failed.
    return !st && st.error().message == "requestlog: invalid record";
  };
  // Status must have three digits, from 100 to 999.
  EXPECT_TRUE(refused([](Record& r) { r.Status = 99; }));
  EXPECT_TRUE(refused([](Record& r) { r.Status = 1000; }));
  EXPECT_TRUE(refused([](Record& r) { r.DurationMicros = kMaxDurationMicros + 1; }));
  EXPECT_TRUE(refused([](Record& r) { r.DurationMicros = -1; }));
  EXPECT_TRUE(refused([](Record& r) { r.Bytes = kMaxBytes + 1; }));
  EXPECT_TRUE(refused([](Record& r) { r.Version = 2; }));
  EXPECT_TRUE(refused([](Record& r) { r.Timestamp = Time{}; }));
  EXPECT_TRUE(refused([](Record& r) { r.Method = ""; }));
  EXPECT_TRUE(refused([](Record& r) { r.Route = "a\nb"; }));
  EXPECT_TRUE(refused([](Record& r) { r.RequestID = std::string(65, 'a'); }));
  EXPECT_TRUE(refused([](Record& r) { r.UserAgent = "\xff"; }));
  EXPECT_TRUE(refused([](Record& r) { r.Query = std::string(4097, 'q'); }));
  // The duration limit is inclusive.
  EXPECT_FALSE(refused([](Record& r) { r.DurationMicros = kMaxDurationMicros; }));
}

TEST(RequestLog, LineShape) {
  Record r;
  r.Timestamp = Time(std::chrono::seconds(1787430424)) + std::chrono::nanoseconds(500);
  r.RequestID = "0123456789abcdef0123456789abcdef";
  r.Method = "POST";
  r.Route = "POST /api/<x>&";
  r.Status = 201;
  r.Bytes = 12;
  r.DurationMicros = 345;
  r.UserAgent = "ua";
  std::ostringstream out;
  httpobservability::streamSink sink(out);
  httpserver::Request ctx;
  ASSERT_TRUE(sink.WriteRecord(ctx, r));
  // Empty optional fields are omitted, keys follow a fixed order, the route is HTML-escaped, and
  // each record ends in one newline.
  EXPECT_EQ(out.str(),
            "{\"version\":1,\"timestamp\":\"2026-08-22T20:27:04.0000005Z\","
            "\"request_id\":\"0123456789abcdef0123456789abcdef\",\"method\":\"POST\","
            "\"route\":\"POST /api/\\u003cx\\u003e\\u0026\",\"status\":201,\"bytes\":12,\"duration_micros\":345,"
            "\"user_agent\":\"ua\"}\n");
  // The timestamp matches the platform's RFC 3339 form across fractions and dates.
  for (auto t : {Time(std::chrono::seconds(0)), Time(std::chrono::nanoseconds(951782400123456789)),
                 Time(std::chrono::seconds(4102444799)) + std::chrono::nanoseconds(100), system_now()}) {
    Record x = r;
    x.Timestamp = t;
    auto v = json::parse(Encode(x));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_object().at("timestamp").as_string(), timefmt::rfc3339_nano(t));
  }
  r.Status = 99;
  // An invalid record is refused before any bytes reach the stream, so the output still holds one
  // line.
  EXPECT_FALSE(sink.WriteRecord(ctx, r));
  auto text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// The console wiring: request ID, pattern as route, and one whole line per request even
// when requests run at once.
TEST(RequestLog, WrapWritesOneLinePerRequest) {
  std::ostringstream out;
  auto h = httpobservability::Wrap(
      [](httpserver::Request& req, httpserver::ResponseWriter& w) {
        if (req.path == "/hit") req.pattern = "GET /hit";
        else w.write_header(404);
        (void)w.write("body");
      },
      &out);
  ASSERT_TRUE(h);
  // Wrap refuses a missing handler or a null stream.
  EXPECT_EQ(httpobservability::Wrap({}, &out).error().message, "console HTTP observability dependencies are incomplete");
  EXPECT_FALSE(httpobservability::Wrap(*h, nullptr));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        httpserver::Request req;
        httpserver::MakeRequest(req, "GET", (i + t) % 2 ? "/hit" : "/miss");
        httpserver::Recorder w;
        (*h)(req, w);
        // Each response carries a 32-character request ID header.
        EXPECT_EQ(w.header("X-Request-ID").size(), 32u);
      }
    });
  for (auto& t : threads) t.join();

  std::istringstream lines(out.str());
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    auto& o = v->as_object();
    std::vector<std::string> keys;
    for (auto& kv : o) keys.emplace_back(kv.key());
    // Concurrent requests must not interleave: each of the 200 lines parses on its own with the
    // fixed key set.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "timestamp", "request_id", "method", "route", "status", "bytes",
                                              "duration_micros"}));
    bool hit = o.at("route").as_string() == "GET /hit";
    EXPECT_EQ(o.at("status").as_int64(), hit ? 200 : 404);
    if (!hit) {
      // A handler that never sets a pattern is logged as "unclassified".
      EXPECT_EQ(o.at("route").as_string(), "unclassified");
    }
    EXPECT_EQ(o.at("bytes").as_int64(), 4);
  }
  EXPECT_EQ(n, 200);
}

// The server's wiring: access lines go through the error log's writer, and a record the log
// refuses becomes an error line carrying its request ID.
TEST(RequestLog, WrapWritesThroughTheErrorLog) {
  std::vector<std::string> lines;
  errorlog::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  auto h = httpobservability::Wrap([](httpserver::Request& req, httpserver::ResponseWriter& w) {
    // Status 99 makes the record fail validation, so the log refuses it.
    if (req.path == "/odd") return w.write_header(99);
    errorlog::Report("handler trouble", Error{"cause"});
    (void)w.write("ok");
  });
  ASSERT_TRUE(h);
  std::string odd_id;
  for (const char* path : {"/fine", "/odd"}) {
    httpserver::Request req;
    httpserver::MakeRequest(req, "GET", path);
    httpserver::Recorder w;
    (*h)(req, w);
    if (std::string_view(path) == "/odd") odd_id = std::string(w.header("X-Request-ID"));
  }
  errorlog::SetSink({});

  // The handler's report for /fine comes before that request's access line, and /odd produces only
  // the failure line.
  ASSERT_EQ(lines.size(), 3u);
  std::vector<boost::json::object> parsed;
  for (const auto& line : lines) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    parsed.push_back(v->as_object());
  }
  EXPECT_EQ(parsed[0].at("msg").as_string(), "handler trouble");
  EXPECT_EQ(parsed[1].at("status").as_int64(), 200);
  EXPECT_EQ(parsed[2].at("msg").as_string(), "access log write failed");
  // The failure line carries the request ID that was sent in the refused request's response
  // header.
  EXPECT_EQ(parsed[2].at("request_id").as_string(), odd_id);
  EXPECT_EQ(parsed[2].at("error").as_string(), "requestlog: sink write failed: requestlog: invalid record");
}

}  // namespace
}  // namespace vost::requestlog
