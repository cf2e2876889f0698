#include "platform/httpclient/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/httpclient/head.hpp"

namespace vost::httpclient {
namespace {

using detail::is_field_value;
using detail::is_token;
using detail::trim;

constexpr std::size_t max_header_bytes = 256 << 10;
constexpr std::uint64_t max_redirect_body = 64 << 10;  // read past before a hop; more drops the connection
constexpr std::size_t idle_slots = 8;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

Error invalid(std::string message) { return Error{"httpclient: " + std::move(message), ErrorKind::invalid}; }

Error curl_failure(CURLcode code, const char* detail) {
  std::string m = "httpclient: ";
  m += curl_easy_strerror(code);
  if (detail && *detail) {
    m += ": ";
    m += trim(detail);
  }
  ErrorKind kind = ErrorKind::unavailable;
  if (code == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::timeout;
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) kind = ErrorKind::invalid;
  return Error{std::move(m), kind};
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(const Url& u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u.get(), part, &s, flags) != CURLUE_OK || !s) return std::nullopt;
  std::string out(s);
  curl_free(s);
  return out;
}

struct Origin {
  std::string host, port;
};

// An https URL with a host and no user information.
Result<Origin> https_origin(const Url& u) {
  auto scheme = url_part(u, CURLUPART_SCHEME);
  auto host = url_part(u, CURLUPART_HOST);
  auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !iequals(*scheme, "https") || !host || host->empty() || !port)
    return fail(invalid("URL must be https with a host"));
  if (url_part(u, CURLUPART_USER) || url_part(u, CURLUPART_PASSWORD))
    return fail(invalid("URL must not carry user information"));
  std::transform(host->begin(), host->end(), host->begin(), lower);
  return Origin{std::move(*host), std::move(*port)};
}

Result<Url> parse_url(std::string_view text) {
  Url u(curl_url());
  if (!u) return fail("httpclient: out of memory", ErrorKind::other);
  if (text.find_first_of(std::string_view(" \r\n\t\0", 5)) != std::string_view::npos ||
      curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
    return fail(invalid("URL is invalid"));
  return u;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One multi handle with its easy handle: the multi keeps the connection cache, so a slot
// taken again reuses its idle connections.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The state of one hop: callbacks write here.
struct Exchange {
  const Options* options = nullptr;
  const BodySink* sink = nullptr;
  const HeadCheck* head = nullptr;
  bool may_follow = false;         // redirects allowed and the body can be sent again
  bool head_only = false;          // a HEAD request: the declared length has no body behind it
  bool streamed_body = false;
  std::string_view held;           // request body held in memory
  std::size_t held_sent = 0;
  const BodyReader* reader = nullptr;

  detail::HeadReader head_reader;
  Response response;
  std::size_t header_bytes = 0;
  bool head_done = false;
  bool follow = false;      // the answer is a redirect to follow; its body is discarded
  bool ended_early = false; // stopped reading on purpose (truncated or a redirect body)
  std::uint64_t discarded = 0;
  std::optional<Error> error;
  // Low-speed check: bytes moved (both ways) since the window began.
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  curl_off_t window_bytes = 0;

  std::size_t stop_with(Error e) {
    error = std::move(e);
    return 0;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* ud) {
  auto& ex = *static_cast<Exchange*>(ud);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (ex.head_done) return len;  // trailers
  ex.header_bytes += len;
  if (ex.header_bytes > max_header_bytes)
    return ex.stop_with(Error{"httpclient: response header exceeds limit", ErrorKind::too_large});
  auto complete = ex.head_reader.take(line);
  if (!complete) return ex.stop_with(complete.error());
  if (!*complete) return len;
  auto& r = ex.response;
  r = std::move(ex.head_reader.response());
  ex.head_done = true;
  if (ex.may_follow && is_redirect(r.status) && r.headers.has("Location") &&
      !(ex.streamed_body && (r.status == 307 || r.status == 308))) {
    ex.follow = true;
    return len;
  }
  const Options& o = *ex.options;
  if (!ex.head_only && r.content_length && *r.content_length > o.max_body && !(o.truncate_2xx && r.ok()))
    return ex.stop_with(Error{"httpclient: response body exceeds limit", ErrorKind::too_large});
  if (ex.head && *ex.head)
    if (auto st = (*ex.head)(r); !st) return ex.stop_with(st.error());
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* ud) {
  auto& ex = *static_cast<Exchange*>(ud);
  std::size_t len = size * n;
  if (ex.follow) {
    ex.discarded += len;
    if (ex.discarded > max_redirect_body) {
      ex.ended_early = true;
      return 0;
    }
    return len;
  }
  const Options& o = *ex.options;
  auto& r = ex.response;
  std::string_view piece(data, len);
  bool over = len > o.max_body - r.body_bytes;
  if (over) {
    if (!(o.truncate_2xx && r.ok()))
      return ex.stop_with(Error{"httpclient: response body exceeds limit", ErrorKind::too_large});
    piece = piece.substr(0, static_cast<std::size_t>(o.max_body - r.body_bytes));
  }
  if (!piece.empty() && ex.sink && *ex.sink)
    if (auto st = (*ex.sink)(piece); !st) return ex.stop_with(st.error());
  r.body_bytes += piece.size();
  if (over) {
    r.truncated = true;
    ex.ended_early = true;
    return 0;
  }
  return len;
}

std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto& ex = *static_cast<Exchange*>(ud);
  std::size_t room = size * n;
  if (ex.reader) {
    auto got = (*ex.reader)(std::span<char>(buf, room));
    if (!got) {
      ex.error = got.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, room);
  }
  std::size_t take = std::min(room, ex.held.size() - ex.held_sent);
  std::memcpy(buf, ex.held.data() + ex.held_sent, take);
  ex.held_sent += take;
  return take;
}

// Lets libcurl resend a held body on a fresh connection when a reused one turned out dead.
int on_seek(void* ud, curl_off_t offset, int origin) {
  auto& ex = *static_cast<Exchange*>(ud);
  if (ex.reader || origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > ex.held.size())
    return CURL_SEEKFUNC_CANTSEEK;
  ex.held_sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Runs at least once a second (the poll below wakes that often). A window of low_speed_time
// that moved fewer than low_speed_bytes a second ends the exchange. libcurl's own check
// averages over the last five seconds, which lets a burst hide a stall for that long.
int on_progress(void* ud, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& ex = *static_cast<Exchange*>(ud);
  const Options& o = *ex.options;
  if (o.stop.stop_requested()) return 1;
  auto now = std::chrono::steady_clock::now();
  if (o.low_speed_bytes == 0 || now - ex.window_start < o.low_speed_time) return 0;
  curl_off_t moved = down + up - ex.window_bytes;
  if (moved < static_cast<curl_off_t>(o.low_speed_bytes) * o.low_speed_time.count()) {
    ex.error = Error{"httpclient: transfer slower than the low-speed limit", ErrorKind::timeout};
    return 1;
  }
  ex.window_start = now;
  ex.window_bytes = down + up;
  return 0;
}

}  // namespace

struct Client::Impl {
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
  std::once_flag trust_once;
  X509_STORE* trust = nullptr;

  ~Impl() {
    if (trust) X509_STORE_free(trust);
  }

  // Loaded once per client from OpenSSL's default paths (SSL_CERT_FILE, SSL_CERT_DIR).
  X509_STORE* trust_store() {
    std::call_once(trust_once, [this] {
      X509_STORE* s = X509_STORE_new();
      if (s && X509_STORE_set_default_paths(s) == 1) trust = s;
      else if (s) X509_STORE_free(s);
    });
    return trust;
  }

  std::unique_ptr<Slot> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  void give_back(std::unique_ptr<Slot> s) {
    std::lock_guard lock(mu);
    if (idle.size() < idle_slots) idle.push_back(std::move(s));
  }
};

namespace {

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* ud) {
  X509_STORE* store = static_cast<Client::Impl*>(ud)->trust_store();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

struct Hop {
  const Url* url;
  std::string method;
  const Headers* headers;
  bool has_body;
};

// Runs one request on the slot; the outcome is in ex (and the returned status for transport
// failures).
Status perform(Client::Impl& impl, Slot& slot, const Hop& hop, const Request& req, Exchange& ex) {
  const Options& o = *ex.options;
  CURL* e = slot.easy;
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add_line = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : hop.headers->fields())
    if (!add_line(value.empty() ? name + ";" : name + ": " + value)) return fail("httpclient: out of memory", ErrorKind::other);
  // libcurl's own defaults a peer must not see: a form content type and an Expect wait.
  if (!hop.headers->has("Content-Type")) add_line("Content-Type:");
  if (!hop.headers->has("Expect")) add_line("Expect:");

  long deadline_ms = 0;
  if (o.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*o.deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return fail("httpclient: deadline exceeded", ErrorKind::timeout);
    deadline_ms = static_cast<long>(left);
  }
  curl_easy_setopt(e, CURLOPT_CURLU, hop.url->get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Trust is set through the context callback from OpenSSL's default paths; libcurl's
  // compiled-in bundle would ignore SSL_CERT_FILE.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &impl);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, deadline_ms);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L << 10);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "vost-console");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hop.has_body || hop.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &ex);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &ex);
    curl_off_t size = 0;
    if (hop.has_body) size = req.body_reader ? (req.body_length ? static_cast<curl_off_t>(*req.body_length) : -1)
                                             : static_cast<curl_off_t>(req.body.size());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  if (curl_multi_add_handle(slot.multi, e) != CURLM_OK) return fail("httpclient: cannot start transfer", ErrorKind::other);
  CURLcode result = CURLE_OK;
  bool stopped = false;
  {
    std::stop_callback wake(o.stop, [m = slot.multi] { curl_multi_wakeup(m); });
    int running = 1;
    for (;;) {
      if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (!running) break;
      if (o.stop.stop_requested()) {
        stopped = true;
        break;
      }
      curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(slot.multi, e);
  if (stopped || (result != CURLE_OK && o.stop.stop_requested())) return fail("httpclient: cancelled", ErrorKind::cancelled);
  if (ex.error) return fail(*ex.error);
  if (result == CURLE_WRITE_ERROR && ex.ended_early) return {};
  if (result != CURLE_OK) return fail(curl_failure(result, errbuf));
  return {};
}

Status check_request(const Request& req) {
  if (!is_token(req.method)) return fail(invalid("method is invalid"));
  for (const auto& [name, value] : req.headers.fields())
    if (!is_token(name) || !is_field_value(value)) return fail(invalid("header field is invalid"));
  if (!req.body.empty() && req.body_reader) return fail(invalid("request has two bodies"));
  return {};
}

}  // namespace

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

Client::Client() : impl_(std::make_unique<Impl>()) { global_init(); }
Client::~Client() = default;

Result<Response> Client::send(const Request& request, const BodySink& sink, const Options& options,
                              const HeadCheck& head) const {
  if (auto st = check_request(request); !st) return fail(st.error());
  auto first = parse_url(request.url);
  if (!first) return fail(first.error());
  auto origin = https_origin(*first);
  if (!origin) return fail(origin.error());
  if (options.stop.stop_requested()) return fail("httpclient: cancelled", ErrorKind::cancelled);

  auto slot = impl_->take();
  if (!slot) return fail("httpclient: cannot create a transfer", ErrorKind::other);
  Url url = std::move(*first);
  Headers headers = request.headers;
  Hop hop{&url, request.method, &headers, !request.body.empty() || bool(request.body_reader)};
  for (int hops = 0;; ++hops) {
    Exchange ex;
    ex.options = &options;
    ex.sink = &sink;
    ex.head = &head;
    ex.may_follow = options.redirects == Redirects::same_origin;
    ex.streamed_body = hop.has_body && bool(request.body_reader);
    ex.head_only = hop.method == "HEAD";
    if (hop.has_body) {
      ex.held = request.body;
      ex.reader = request.body_reader ? &request.body_reader : nullptr;
    }
    auto st = perform(*impl_, *slot, hop, request, ex);
    impl_->give_back(std::move(slot));
    if (!st) return fail(st.error());
    if (!ex.follow) {
      ex.response.url = url_part(url, CURLUPART_URL).value_or(std::string());
      return std::move(ex.response);
    }
    if (hops >= options.max_redirects) return fail(invalid("too many redirects"));
    // The next hop must stay on the first URL's origin.
    Url next(curl_url_dup(url.get()));
    std::string location(*ex.response.headers.get("Location"));
    if (!next || location.find_first_of(std::string_view(" \r\n\t\0", 5)) != std::string::npos ||
        curl_url_set(next.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
      return fail(invalid("redirect location is invalid"));
    auto to = https_origin(next);
    if (!to || to->host != origin->host || to->port != origin->port) return fail(invalid("redirect leaves the origin"));
    url = std::move(next);
    int status = ex.response.status;
    if (status != 307 && status != 308 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.has_body = false;
      headers.remove("Content-Type");
      headers.remove("Content-Length");
    }
    slot = impl_->take();
    if (!slot) return fail("httpclient: cannot create a transfer", ErrorKind::other);
  }
}

Result<Response> Client::fetch(const Request& request, const Options& options) const {
  std::string body;
  auto res = send(request, [&](std::string_view piece) -> Status {
    body.append(piece);
    return {};
  }, options);
  if (!res) return res;
  res->body = std::move(body);
  return res;
}

}  // namespace vost::httpclient
