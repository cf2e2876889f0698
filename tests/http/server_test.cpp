#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/raw_client.hpp"
#include "platform/errorlog.hpp"

namespace vost::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// Runs a server on a free loopback port for one test.
class Running {
 public:
  explicit Running(Handler h, Options o = {}) : server(std::move(h), o) {
    auto st = server.listen("127.0.0.1:0");
    if (!st) throw std::runtime_error(st.error().message);
    serving = std::async(std::launch::async, [this] { return server.serve(); });
  }
  ~Running() {
    if (serving.valid()) {
      (void)server.shutdown(5s);
      (void)serving.get();
    }
  }
  std::string addr() const { return server.address(); }

  Server server;
  std::future<Status> serving;
};

void hello(Request& req, ResponseWriter& w) {
  w.headers().set("Content-Type", "text/plain");
  std::string body = "hello " + req.method + " " + req.path + "?" + req.query;
  (void)w.write(body);
}

TEST(HttpServer, KeepAliveHeadAndPipelining) {
  Running s(hello);
  RawClient c(s.addr());
  ASSERT_TRUE(c.send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r1 = c.read_response();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "hello GET /a?x=1");
  EXPECT_EQ(r1.header("content-length"), "16");
  EXPECT_FALSE(r1.header("date").empty());

  // HEAD on the same connection: the length of the body it would have had, no body.
  ASSERT_TRUE(c.send("HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r2 = c.read_response(true);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.header("content-length"), "14");

  // Two pipelined requests answered in order on the same connection.
  ASSERT_TRUE(c.send("GET /c HTTP/1.1\r\nHost: h\r\n\r\nGET /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.read_response().body, "hello GET /c?");
  auto last = c.read_response();
  EXPECT_EQ(last.body, "hello GET /d?");
  EXPECT_EQ(last.header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(HttpServer, HttpOneZeroKeepAliveNeedsLength) {
  Running s([](Request&, ResponseWriter& w) {
    (void)w.write("part");
    (void)w.flush();
    (void)w.write("rest");
  });
  RawClient c(s.addr());
  ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "partrest");  // no chunked framing for 1.0: the close ends the body
  EXPECT_EQ(r.header("connection"), "close");
}

TEST(HttpServer, FlushStreamsChunksAtOnce) {
  std::promise<void> second;
  auto second_ready = second.get_future().share();
  Running s([second_ready](Request&, ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    (void)w.clear_write_deadline();
    (void)w.write("event: one\n\n");
    (void)w.flush();
    second_ready.wait();
    (void)w.write("event: two\n\n");
  });
  RawClient c(s.addr());
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = c.read_head();
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(c.read_chunk(), "event: one\n\n");  // arrives before the handler goes on
  second.set_value();
  EXPECT_EQ(c.read_chunk(), "event: two\n\n");
  EXPECT_EQ(c.read_chunk(), "");  // terminating chunk
}

TEST(HttpServer, RefusesHeaderOverLimit) {
  std::atomic<int> calls{0};
  Running s([&](Request&, ResponseWriter&) { ++calls; });
  struct Case {
    std::size_t filler;
    int status;
  };
  for (auto [filler, status] : {Case{30000, 200}, Case{33000, 431}, Case{200000, 431}}) {
    RawClient c(s.addr());
    std::string req = "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: " + std::string(filler, 'a') + "\r\n\r\n";
    c.send(req);
    auto r = c.read_response();
    EXPECT_EQ(r.status, status) << filler;
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, MalformedRequestIsBadRequest) {
  Running s(hello);
  RawClient c(s.addr());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost h\r\n\r\n"));
  EXPECT_EQ(c.read_response().status, 400);
  EXPECT_TRUE(c.closed_by_peer());
}

// Only a lone "chunked" frames a body. Any other coding would leave the body to be parsed as
// the next request behind a lax proxy: refused, closed, and no handler runs.
TEST(HttpServer, RefusesUnknownTransferCoding) {
  std::atomic<int> calls{0};
  Running s([&](Request& req, ResponseWriter& w) {
    ++calls;
    auto body = read_body(req, 1024);
    (void)w.write(body ? *body : "");
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const char* coding : {"gzip", "identity", "gzip, chunked", "chunked, gzip", "chunked\r\nTransfer-Encoding: chunked",
                             "xchunked"}) {
    RawClient c(s.addr());
    ASSERT_TRUE(c.send(std::string("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ") + coding + "\r\n\r\n" +
                       smuggled));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 400) << coding;
    EXPECT_EQ(r.header("connection"), "close") << coding;
    EXPECT_TRUE(c.closed_by_peer()) << coding;
  }
  EXPECT_EQ(calls.load(), 0);

  RawClient ok(s.addr());
  ASSERT_TRUE(ok.send("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(ok.read_response().body, "abc");
}

// Bodies sent slowly are read on the connection before a handler slot is taken, and a body a
// streaming handler refuses unread is swallowed after its slot is free: many such clients
// never starve a quick request. A body that does not arrive in time is answered 408.
TEST(HttpServer, SlowBodiesHoldNoHandlerSlot) {
  Options o;
  o.max_handlers = 2;
  o.read_timeout = 2s;
  o.read_ahead = [](std::string_view, std::string_view path) -> std::size_t { return path == "/stream" ? 0 : 1 << 20; };
  std::atomic<int> calls{0};
  Running s(
      [&](Request& req, ResponseWriter& w) {
        ++calls;
        if (req.path == "/stream") return text_error(w, 401, "no credential");  // refused before reading
        auto body = read_body(req, 1 << 20);
        (void)w.write(body ? "got " + *body : body.error().message);
      },
      o);

  std::vector<std::unique_ptr<RawClient>> slow;
  auto open = [&](std::string head) {
    slow.push_back(std::make_unique<RawClient>(s.addr()));
    EXPECT_TRUE(slow.back()->send(head));
    return slow.back().get();
  };
  for (int i = 0; i < 6; ++i) {
    open("POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabc");
    open("POST /form HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  }
  auto* expecting = open("POST /form HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(expecting->read_head().status, 100);  // asked for by the server, not the handler
  auto* refused = open("PUT /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nab");
  EXPECT_EQ(refused->read_response().status, 401);

  for (int i = 0; i < 10; ++i) {
    RawClient quick(s.addr());
    ASSERT_TRUE(quick.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(quick.read_response().status, 200) << i;
  }
  EXPECT_EQ(calls.load(), 11);

  // The slow clients finish their bodies and are served on the same connections.
  for (std::size_t i = 0; i + 2 < slow.size(); ++i) {
    ASSERT_TRUE(slow[i]->send(i % 2 == 0 ? "def" : "3\r\ndef\r\n0\r\n\r\n"));
    EXPECT_EQ(slow[i]->read_response().body, "got abcdef") << i;
  }
  ASSERT_TRUE(expecting->send("xyz"));
  EXPECT_EQ(expecting->read_response().body, "got xyz");

  // A body that stops arriving is answered at the read time-out without a handler.
  RawClient stalled(s.addr());
  ASSERT_TRUE(stalled.send("POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nab"));
  auto r = stalled.read_response();
  EXPECT_EQ(r.status, 408);
  EXPECT_TRUE(stalled.closed_by_peer());
  EXPECT_EQ(calls.load(), 11 + 13);
}

TEST(HttpServer, CutsOffSlowHeaderAndIdleConnections) {
  Options o;
  o.read_header_timeout = 300ms;
  o.idle_timeout = 300ms;
  Running s(hello, o);

  RawClient slow(s.addr());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: h\r\n"));  // never finishes its header
  EXPECT_TRUE(slow.closed_by_peer());

  RawClient idle(s.addr());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(idle.read_response().status, 200);
  EXPECT_TRUE(idle.closed_by_peer());  // the keep-alive wait ends
}

// Waits on the request's stop token for at most limit; true when it fired.
bool stopped_within(Request& req, std::chrono::milliseconds limit) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, req.stop, limit, [] { return false; }) || req.stop.stop_requested();
}

// A client that goes away while its handler runs fires the request's stop token, whether it
// closes normally or resets the connection.
TEST(HttpServer, ClientHangupStopsItsRequest) {
  for (bool reset : {false, true}) {
    std::promise<void> entered;
    std::promise<bool> fired;
    Running s([&](Request& req, ResponseWriter& w) {
      entered.set_value();
      fired.set_value(stopped_within(req, 10s));
      (void)w.write("late");
    });
    RawClient c(s.addr());
    ASSERT_TRUE(c.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    entered.get_future().wait();
    c.close(reset);
    EXPECT_TRUE(fired.get_future().get()) << "reset=" << reset;
  }
}

// Watching for a hang-up reads nothing: a pipelined request behind a slow one is still
// answered on the same connection, and the slow one is not told to stop.
TEST(HttpServer, PipelinedBytesSurviveTheHangupWatch) {
  std::atomic<bool> stopped{false};
  Running s([&](Request& req, ResponseWriter& w) {
    if (req.path == "/slow") stopped = stopped_within(req, 300ms);
    (void)w.write("done " + req.path);
  });
  RawClient c(s.addr());
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.read_response().body, "done /slow");
  EXPECT_EQ(c.read_response().body, "done /next");
  EXPECT_FALSE(stopped.load());
}

TEST(HttpServer, BodyReadTimesOut) {
  Options o;
  o.read_timeout = 300ms;
  std::promise<Error> seen;
  Running s(
      [&](Request& req, ResponseWriter& w) {
        auto body = read_body(req, 1 << 20);
        seen.set_value(body ? Error{"no error"} : body.error());
        text_error(w, 400, "bad body");
      },
      o);
  RawClient c(s.addr());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nshort"));
  auto err = seen.get_future().get();
  EXPECT_TRUE(err.is(ErrorKind::timeout)) << err.message;
}

// A handler that lifts the body deadline may take longer than the read time-out while bytes
// keep coming; a peer that falls silent still times out after the idle bound.
TEST(HttpServer, LiftedReadDeadlineBoundsOnlyIdleTime) {
  Options o;
  o.read_timeout = 300ms;
  Running s(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/lifted" && !req.body().clear_read_deadline(1s)) return text_error(w, 500, "refused");
        auto body = read_body(req, 1 << 20);
        if (!body) return text_error(w, body.error().is(ErrorKind::timeout) ? 408 : 500, body.error().message);
        (void)w.write(std::to_string(body->size()));
      },
      o);
  struct Case {
    const char* path;
    int pieces;  // 100 ms apart, announced as 8
    int status;
  } cases[] = {
      {"/lifted", 8, 200},  // 700 ms in all, over the read time-out
      {"/fixed", 5, 408},   // the whole-body deadline still holds without the lift
      {"/lifted", 3, 408},  // falls silent: the idle bound ends it
  };
  for (const auto& tc : cases) {
    RawClient c(s.addr());
    ASSERT_TRUE(c.send(std::string("POST ") + tc.path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n"));
    for (int i = 0; i < tc.pieces; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);  // the upload's pace, not a synchronisation
      if (!c.send("x")) break;
    }
    auto r = c.read_response();
    EXPECT_EQ(r.status, tc.status) << tc.path << " " << tc.pieces << " " << r.body;
  }
}

// An upload far larger than any buffer reaches the handler in bounded pieces. The handler
// lifts the whole-body deadline as large uploads do, so a slow machine does not cut it off.
TEST(HttpServer, StreamsLargeUpload) {
  constexpr std::size_t total = 256u << 20;
  std::atomic<std::size_t> largest{0};
  Running s([&](Request& req, ResponseWriter& w) {
    if (!req.body().clear_read_deadline(30s)) return text_error(w, 500, "refused");
    std::vector<char> buf(1 << 20);
    std::size_t got = 0;
    std::uint64_t sum = 0;
    for (;;) {
      auto n = req.body().read(buf.data(), buf.size());
      if (!n) return text_error(w, 500, n.error().message);
      if (*n == 0) break;
      largest = std::max(largest.load(), *n);
      for (std::size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
      got += *n;
    }
    (void)w.write(std::to_string(got) + " " + std::to_string(sum));
  });
  for (bool chunked : {false, true}) {
    RawClient c(s.addr());
    std::string head = "PUT /blob HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
    ASSERT_TRUE(c.send(head));
    auto cont = c.read_head();
    ASSERT_EQ(cont.status, 100);
    std::string block(1 << 20, '\x01');
    for (std::size_t sent = 0; sent < total; sent += block.size()) {
      ASSERT_TRUE(c.send(chunked ? "100000\r\n" + block + "\r\n" : block));
    }
    ASSERT_TRUE(c.send(chunked ? "0\r\n\r\n" : ""));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(total) + " " + std::to_string(total));
  }
  EXPECT_LE(largest.load(), 64u * 1024);
}

TEST(HttpServer, UnreadBodyKeepsOrClosesConnection) {
  Running s(hello);
  {
    // A small unread body is swallowed and the connection carries the next request.
    RawClient c(s.addr());
    ASSERT_TRUE(c.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcdeGET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(c.read_response().body, "hello POST /x?");
    EXPECT_EQ(c.read_response().body, "hello GET /y?");
  }
  {
    // A client waiting for "100 Continue" that the handler never asked for: answered, then closed.
    RawClient c(s.addr());
    ASSERT_TRUE(c.send("POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5000000\r\n\r\n"));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

// A handler that throws cuts its response off and leaves one line in the error log, with the
// request ID the response carried.
TEST(HttpServer, HandlerFaultClosesConnection) {
  std::mutex mu;
  std::vector<std::string> lines;
  errorlog::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  {
    Running s([](Request& req, ResponseWriter& w) {
      w.headers().set("X-Request-ID", "req-7");
      if (req.path == "/boom") throw std::runtime_error("boom");
      (void)w.write("fine");
    });
    RawClient c(s.addr());
    ASSERT_TRUE(c.send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(c.read_response().status, 0);
    RawClient d(s.addr());
    ASSERT_TRUE(d.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(d.read_response().body, "fine");
  }
  errorlog::SetSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"request_id\":\"req-7\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("boom"), std::string::npos) << lines[0];
}

// A handler that gives up mid-body (a relayed answer that broke or grew past its limit)
// drops the connection: the client sees a body that never ends, never a clean end after the
// cut, whether the body was chunked or of a declared length.
TEST(HttpServer, AbortedResponseDropsTheConnection) {
  Running s([](Request& req, ResponseWriter& w) {
    if (req.path == "/sized") w.headers().set("Content-Length", "100");
    (void)w.write("first part");
    (void)w.flush();
    (void)w.write("never sent");
    w.abort();
  });
  for (std::string path : {"/chunked", "/sized"}) {
    SCOPED_TRACE(path);
    RawClient c(s.addr());
    ASSERT_TRUE(c.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    if (path == "/chunked") {
      EXPECT_EQ(c.read_head().status, 200);
      EXPECT_EQ(c.read_chunk(), "first part");
      EXPECT_EQ(c.read_chunk(), "");  // the connection ends instead of the final chunk
    } else {
      auto r = c.read_response();
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body.empty());  // fewer bytes than declared, then the end
    }
    EXPECT_TRUE(c.closed_by_peer());
  }
}

// Handlers beyond the cap are refused at once with 503 instead of waiting for a thread, and
// the server serves again as soon as a slot frees up.
TEST(HttpServer, HandlerCapAnswersBusy) {
  Options o;
  o.max_handlers = 2;
  std::mutex mu;
  std::condition_variable entered;
  int inside = 0;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  Running s(
      [&, released](Request& req, ResponseWriter& w) {
        if (req.path == "/hold") {
          {
            std::lock_guard lock(mu);
            ++inside;
          }
          entered.notify_all();
          released.wait_for(10s);
        }
        (void)w.write("ok");
      },
      o);
  RawClient a(s.addr()), b(s.addr());
  ASSERT_TRUE(a.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(b.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(entered.wait_for(lock, 10s, [&] { return inside == 2; }));
  }

  RawClient busy(s.addr());
  ASSERT_TRUE(busy.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto refused = busy.read_response();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("connection"), "close");

  release->set_value();
  EXPECT_EQ(a.read_response().body, "ok");
  EXPECT_EQ(b.read_response().body, "ok");
  // A slot frees when its handler returns, which may be just after the client has read the answer.
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 5s; status != 200 && std::chrono::steady_clock::now() < until;) {
    RawClient later(s.addr());
    ASSERT_TRUE(later.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
    status = later.read_response().status;
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
}

TEST(HttpServer, ListenErrorsAreValues) {
  Running s(hello);
  Server other(hello);
  auto st = other.listen(s.addr());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("listen tcp " + s.addr()), std::string::npos) << st.error().message;
  EXPECT_FALSE(other.listen("127.0.0.1"));
  EXPECT_FALSE(other.listen("127.0.0.1:70000"));
  EXPECT_FALSE(other.listen("example:80"));
}

// The body of an in-flight request is still arriving when shutdown begins: the request
// completes, the connection closes, and shutdown and serve return cleanly.
TEST(HttpServer, GracefulShutdownFinishesInFlightUpload) {
  std::promise<void> reading;
  Server server([&reading](Request& req, ResponseWriter& w) {
    char first[5];
    std::size_t got = 0;
    while (got < sizeof first) {
      auto n = req.body().read(first + got, sizeof first - got);
      if (!n || *n == 0) return text_error(w, 500, "short body");
      got += *n;
    }
    reading.set_value();
    auto rest = read_body(req, 1 << 20);
    if (!rest) return text_error(w, 500, rest.error().message);
    (void)w.write("got " + std::string(first, sizeof first) + *rest);
  });
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });

  RawClient idle(server.address());  // waiting for a request: closed at once
  RawClient c(server.address());
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nfirst"));
  reading.get_future().wait();  // the handler has read the first part and waits for the rest

  auto shutting = std::async(std::launch::async, [&] { return server.shutdown(20s); });
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(server.stopping().stop_requested());
  ASSERT_TRUE(c.send("-rest"));
  auto r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got first-rest");
  EXPECT_EQ(r.header("connection"), "close");
  auto st = shutting.get();
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_TRUE(serving.get());
}

TEST(HttpServer, ShutdownDeadlineAbandonsStuckHandler) {
  std::promise<void> entered;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  Server server([&entered, released](Request&, ResponseWriter&) {
    entered.set_value();
    released.wait_for(10s);  // ignores the stop token
  });
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });
  RawClient c(server.address());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.get_future().wait();
  auto st = server.shutdown(200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::timeout));
  EXPECT_TRUE(serving.get());
  release->set_value();
}

// Long-lived streams hold pool threads but never the I/O loop: ordinary requests keep
// being answered, and shutdown ends the streams through the stop token.
TEST(HttpServer, IdleStreamsDoNotBlockRequests) {
  Running s([](Request& req, ResponseWriter& w) {
    if (req.path != "/stream") return (void)w.write("ok");
    (void)w.clear_write_deadline();
    (void)w.write("ready\n");
    (void)w.flush();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, req.stop, [] { return false; });
    (void)w.write("bye\n");
  });
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<RawClient>(s.addr()));
    ASSERT_TRUE(streams.back()->send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  for (auto& st : streams) {
    ASSERT_EQ(st->read_head().status, 200);
    ASSERT_EQ(st->read_chunk(), "ready\n");
  }
  for (int i = 0; i < 20; ++i) {
    RawClient c(s.addr());
    ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(c.read_response().body, "ok");
  }
  auto st = s.server.shutdown(5s);
  EXPECT_TRUE(st) << st.error().message;
  for (auto& stream : streams) EXPECT_EQ(stream->read_chunk(), "bye\n");
}

}  // namespace
}  // namespace vost::httpserver
