#include "platform/httpclient/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "httpclient/tls_site.hpp"
#include "platform/crypto.hpp"
#include "platform/httpclient/head.hpp"

using namespace vost;
using namespace std::chrono_literals;
using httpclient::Redirects;

namespace {

const char* const site_config = R"(
    location = /to-same { return 302 /small.txt; }
    location = /to-same-twice { absolute_redirect off; return 301 /to-same; }
    location = /to-other-host { return 302 https://127.0.0.1:@PORT@/small.txt; }
    location = /to-other-port { return 302 https://localhost:@UNTRUSTED_PORT@/small.txt; }
    location = /to-http { return 302 http://localhost:@PORT@/small.txt; }
    location = /loop { return 302 /loop; }
    location = /see-other { return 303 /small.txt; }
    location = /keep-method { return 307 /upstream/echo; }
)";

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = vost::testing::TlsSite::start(site_config, why_).release();
    if (!site_) return;
    // Trust comes from OpenSSL's default paths, which these variables choose.
    ::setenv("SSL_CERT_FILE", site_->ca_file().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    std::ofstream(site_->www() + "/small.txt") << "hello\n";
    std::ofstream(site_->www() + "/big.bin", std::ios::binary) << pattern(1 << 20);
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    if (!site_) GTEST_SKIP() << why_;
  }
  static httpclient::Request get(const std::string& path) { return {.url = site_->url(path)}; }

  static inline vost::testing::TlsSite* site_ = nullptr;
  static inline std::string why_;
  httpclient::Client client_;
};

}  // namespace

TEST_F(HttpClient, FetchesOverVerifiedTls) {
  auto res = client_.fetch(get("/small.txt"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status_line(), "200 OK");  // HTTP/2 sends no reason phrase
  EXPECT_EQ(res->body, "hello\n");
  EXPECT_EQ(res->content_length, 6u);
  EXPECT_EQ(res->headers.get("CONTENT-type"), "text/plain");
  EXPECT_EQ(client_.fetch(get("/missing"))->status_line(), "404 Not Found");

  // A certificate the trusted CA did not sign is refused.
  auto untrusted = client_.fetch({.url = "https://localhost:" + std::to_string(site_->untrusted_port()) + "/small.txt"});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().is(ErrorKind::unavailable)) << untrusted.error().message;
}

TEST_F(HttpClient, RefusesBadRequests) {
  httpclient::Request injected = get("/small.txt");
  injected.headers.add("X-Test", "a\r\nInjected: yes");
  httpclient::Request bad_name = get("/small.txt");
  bad_name.headers.add("Bad Name", "x");
  httpclient::Request bad_method = get("/small.txt");
  bad_method.method = "GET /x";
  const httpclient::Request cases[] = {
      {.url = "http://localhost:" + std::to_string(site_->port()) + "/small.txt"},
      {.url = "https://user:secret@localhost:" + std::to_string(site_->port()) + "/small.txt"},
      {.url = "https://"},
      {.url = "localhost/small.txt"},
      {.url = site_->url("/a b")},
      injected,
      bad_name,
      bad_method,
  };
  for (const auto& req : cases) {
    auto res = client_.fetch(req);
    ASSERT_FALSE(res) << req.url;
    EXPECT_TRUE(res.error().is(ErrorKind::invalid)) << req.url << ": " << res.error().message;
  }
}

TEST_F(HttpClient, RedirectsStayOnTheOrigin) {
  struct Case {
    const char* path;
    Redirects policy;
    int status;  // 0: refused with ErrorKind::invalid
  };
  const Case cases[] = {
      {"/to-same", Redirects::refuse, 302},
      {"/to-same", Redirects::same_origin, 200},
      {"/to-same-twice", Redirects::same_origin, 200},
      {"/to-other-host", Redirects::refuse, 302},
      {"/to-other-host", Redirects::same_origin, 0},
      {"/to-other-port", Redirects::same_origin, 0},
      {"/to-http", Redirects::same_origin, 0},
      {"/loop", Redirects::same_origin, 0},
  };
  for (const auto& c : cases) {
    auto req = get(c.path);
    req.headers.add("Authorization", "token secret");
    auto res = client_.fetch(req, {.redirects = c.policy});
    if (c.status == 0) {
      ASSERT_FALSE(res) << c.path;
      EXPECT_TRUE(res.error().is(ErrorKind::invalid)) << c.path << ": " << res.error().message;
      continue;
    }
    ASSERT_TRUE(res) << c.path << ": " << res.error().message;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->body, "hello\n");
      EXPECT_EQ(res->url, site_->url("/small.txt"));
    }
  }
}

TEST_F(HttpClient, RedirectedPostsFollowTheirStatus) {
  // 303 turns a POST into a GET without its body.
  httpclient::Request post{.method = "POST", .url = site_->url("/see-other"), .body = "payload"};
  post.headers.add("Content-Type", "application/json");
  auto res = client_.fetch(post, {.redirects = Redirects::same_origin});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "hello\n");

  // 307 sends the same body again when it is held...
  post.url = site_->url("/keep-method");
  res = client_.fetch(post, {.redirects = Redirects::same_origin});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_TRUE(res->body.starts_with(crypto::sha256_hex("payload") + " 7\n")) << res->body;

  // ...and returns the answer when the body was streamed and cannot be sent twice.
  httpclient::Request streamed{.method = "POST", .url = site_->url("/keep-method")};
  bool sent = false;
  streamed.body_reader = [&](std::span<char> buf) -> Result<std::size_t> {
    if (sent) return 0;
    sent = true;
    buf[0] = 'x';
    return 1;
  };
  res = client_.fetch(streamed, {.redirects = Redirects::same_origin});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 307);
}

TEST_F(HttpClient, StreamsRequestBodies) {
  const std::string body = pattern(3 << 20);
  for (bool declared : {true, false}) {
    httpclient::Request req{.method = "POST", .url = site_->url("/upstream/echo")};
    req.headers.add("Authorization", "Bearer t");
    std::size_t at = 0;
    req.body_reader = [&](std::span<char> buf) -> Result<std::size_t> {
      std::size_t n = std::min(buf.size(), body.size() - at);
      std::copy_n(body.data() + at, n, buf.data());
      at += n;
      return n;
    };
    if (declared) req.body_length = body.size();
    auto res = client_.fetch(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_TRUE(res->body.starts_with(crypto::sha256_hex(body) + " " + std::to_string(body.size()) + "\n"))
        << res->body.substr(0, 200);
    // No form content type or Expect of libcurl's own.
    EXPECT_EQ(res->body.find("x-www-form-urlencoded"), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find("100-continue"), std::string::npos) << res->body;
  }
  // A reader's failure ends the exchange with its own error.
  httpclient::Request failing{.method = "POST", .url = site_->url("/upstream/echo")};
  failing.body_reader = [](std::span<char>) -> Result<std::size_t> { return fail("source gone", ErrorKind::not_found); };
  auto res = client_.fetch(failing);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "source gone");
  EXPECT_TRUE(res.error().is(ErrorKind::not_found));
}

TEST_F(HttpClient, BodyCap) {
  // Declared over the cap, and streamed over it without a declared length.
  for (const char* path : {"/big.bin", "/upstream/chunked"}) {
    auto res = client_.fetch(get(path), {.max_body = 64 << 10});
    ASSERT_FALSE(res) << path;
    EXPECT_TRUE(res.error().is(ErrorKind::too_large)) << path << ": " << res.error().message;
  }
  // A 2xx may keep its first bytes and count as answered.
  for (const char* path : {"/big.bin", "/upstream/chunked"}) {
    auto res = client_.fetch(get(path), {.max_body = 4096, .truncate_2xx = true});
    ASSERT_TRUE(res) << path << ": " << res.error().message;
    EXPECT_TRUE(res->truncated);
    EXPECT_EQ(res->body.size(), 4096u);
    EXPECT_EQ(res->body_bytes, 4096u);
  }
  // ...but a 404 over the cap still fails.
  auto missing = client_.fetch(get("/missing"), {.max_body = 10, .truncate_2xx = true});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::too_large));
  // A HEAD answer declares a length with no body behind it.
  httpclient::Request head = get("/big.bin");
  head.method = "HEAD";
  auto declared = client_.fetch(head, {.max_body = 10});
  ASSERT_TRUE(declared) << declared.error().message;
  EXPECT_EQ(declared->content_length, 1u << 20);
  // Exactly at the cap is fine.
  auto exact = client_.fetch(get("/big.bin"), {.max_body = 1 << 20});
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body, pattern(1 << 20));
}

TEST_F(HttpClient, HeadCheckAndSinkErrorsEndTheExchange) {
  std::size_t delivered = 0;
  auto sink = [&](std::string_view piece) -> Status {
    delivered += piece.size();
    return {};
  };
  auto res = client_.send(get("/big.bin"), sink, {.max_body = 2 << 20}, [](const httpclient::Response& head) -> Status {
    if (head.headers.get("Content-Type") != "application/json") return fail("unexpected type", ErrorKind::invalid);
    return {};
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "unexpected type");
  EXPECT_EQ(delivered, 0u);

  auto refusing = [](std::string_view) -> Status { return fail("disk full", ErrorKind::unavailable); };
  res = client_.send(get("/big.bin"), refusing, {.max_body = 2 << 20});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "disk full");
}

TEST_F(HttpClient, StalledPeerTimesOut) {
  for (bool by_deadline : {false, true}) {
    auto start = std::chrono::steady_clock::now();
    httpclient::Options options{.low_speed_bytes = 1000, .low_speed_time = 1s, .max_body = 20 << 20};
    if (by_deadline) options = {.deadline = start + 500ms, .max_body = 20 << 20};
    auto res = client_.send(get("/upstream/stall"), [](std::string_view) -> Status { return {}; }, options);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrorKind::timeout)) << res.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST_F(HttpClient, StopTokenAbortsMidBody) {
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  bool receiving = false;
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return receiving; });
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto sink = [&](std::string_view) -> Status {
    std::lock_guard lock(mu);
    receiving = true;
    cv.notify_all();
    return {};
  };
  auto res = client_.send(get("/upstream/stall"), sink, {.max_body = 20 << 20, .stop = stop.get_token()});
  auto ended = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrorKind::cancelled)) << res.error().message;
  EXPECT_TRUE(receiving);
  // Promptly, while the peer sends nothing more: without the stop the call would never end.
  EXPECT_LT(ended - stopped_at, 10s);
  // A token already stopped sends nothing.
  auto early = client_.fetch(get("/small.txt"), {.stop = stop.get_token()});
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(ErrorKind::cancelled));
}

TEST_F(HttpClient, OpenReadsTheBodyOnDemand) {
  // Larger than what the stream buffers before pausing the transfer, read in small pieces.
  const std::string big = pattern(5 << 20);
  std::ofstream(site_->www() + "/five.bin", std::ios::binary) << big;
  auto stream = client_.open(get("/five.bin"), {.low_speed_bytes = 1000, .low_speed_time = 1s, .max_body = 8 << 20});
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(stream->response().status, 200);
  EXPECT_EQ(stream->response().content_length, big.size());
  std::string got(4096, '\0');
  auto first = stream->read(got.data(), got.size());
  ASSERT_TRUE(first) << first.error().message;
  got.resize(*first);
  char buf[7000];
  for (;;) {
    auto n = stream->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_EQ(*stream->read(buf, sizeof buf), 0u);

  // Failures come from read() and stay.
  auto over = client_.open(get("/upstream/chunked"), {.max_body = 100 << 10});
  ASSERT_TRUE(over) << over.error().message;
  Result<std::size_t> n;
  while ((n = over->read(buf, sizeof buf)) && *n > 0) {
  }
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrorKind::too_large)) << n.error().message;
  EXPECT_FALSE(over->read(buf, sizeof buf));

  auto stalled = client_.open(get("/upstream/stall"), {.low_speed_bytes = 1000, .low_speed_time = 1s, .max_body = 20 << 20});
  ASSERT_TRUE(stalled) << stalled.error().message;
  while ((n = stalled->read(buf, sizeof buf)) && *n > 0) {
  }
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrorKind::timeout)) << n.error().message;

  // A refusal at the head fails open() itself; a dropped stream leaves the client usable.
  auto declared = client_.open(get("/five.bin"), {.max_body = 1000});
  ASSERT_FALSE(declared);
  EXPECT_TRUE(declared.error().is(ErrorKind::too_large));
  { auto dropped = client_.open(get("/five.bin"), {.max_body = 8 << 20}); }
  EXPECT_EQ(client_.fetch(get("/small.txt"))->body, "hello\n");
}

TEST_F(HttpClient, SharedByThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto res = client_.fetch(get("/small.txt"));
        if (res && res->body == "hello\n") ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 30);
}

TEST(HttpClientHead, ReadsTheFinalHead) {
  httpclient::detail::HeadReader reader;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/2 404 \r\n", "content-length: 12\r\n",
                           "X-Long: a\r\n", "\t b\r\n"})
    ASSERT_FALSE(*reader.take(line)) << line;
  ASSERT_TRUE(*reader.take("\r\n"));
  const auto& r = reader.response();
  EXPECT_EQ(r.status_line(), "404 Not Found");
  EXPECT_EQ(r.content_length, 12u);
  EXPECT_EQ(r.headers.get("X-LONG"), "a b");

  // A field that could smuggle a line break or is no field at all ends the exchange.
  for (const char* bad : {"X-A: b\rInjected: c\r\n", "no colon\r\n", "Bad Name: x\r\n", ": empty name\r\n"}) {
    httpclient::detail::HeadReader fresh;
    ASSERT_FALSE(*fresh.take("HTTP/1.1 200 OK\r\n"));
    auto got = fresh.take(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().is(ErrorKind::unavailable));
  }
  for (const char* bad : {"", "-1", "1e3", "12345678901234567890", " 1"})
    EXPECT_FALSE(httpclient::detail::parse_length(bad)) << bad;
}
