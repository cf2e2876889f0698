#pragma once
// The workings of one exchange on libcurl's multi interface, kept out of the public header.
#include <curl/curl.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/httpclient/client.hpp"
#include "platform/httpclient/head.hpp"

namespace vost::httpclient {

namespace detail {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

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

// Wakes the transfer's poll when the stop token fires.
struct Wake {
  CURLM* multi;
  void operator()() const { curl_multi_wakeup(multi); }
};

}  // namespace detail

struct Client::Impl {
  std::mutex mu;
  std::vector<std::unique_ptr<detail::Slot>> idle;
  std::once_flag trust_once;
  X509_STORE* trust = nullptr;

  ~Impl();
  // Loaded once per client from OpenSSL's default paths (SSL_CERT_FILE, SSL_CERT_DIR).
  X509_STORE* trust_store();
  std::unique_ptr<detail::Slot> take();
  void give_back(std::unique_ptr<detail::Slot> slot);
};

// One request, its redirects, and the answer's body as it arrives: callbacks write here.
struct Stream::State {
  Client::Impl* impl = nullptr;
  std::unique_ptr<detail::Slot> slot;
  std::optional<Request> owned;  // open() keeps a copy; send() uses the caller's
  const Request* request = nullptr;
  Options options;
  const HeadCheck* head = nullptr;  // send() only
  const BodySink* sink = nullptr;   // send(): the body goes here instead of the buffer

  // The current hop.
  detail::Url url;
  std::string host, port;  // the first URL's: every hop must keep them
  std::string method;
  Headers headers;
  bool has_body = false;
  std::unique_ptr<curl_slist, detail::SlistDeleter> header_list;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool added = false;  // the easy handle is in the multi
  bool done = false;   // libcurl finished the hop
  bool concluded = false;
  CURLcode result = CURLE_OK;
  std::optional<std::stop_callback<detail::Wake>> wake;

  // Request body.
  std::size_t held_sent = 0;
  // Answer.
  detail::HeadReader head_reader;
  Response response;
  std::size_t header_bytes = 0;
  bool head_done = false;
  bool head_refused = false;  // the head failed a check: the exchange fails before any body
  bool follow = false;       // a redirect to follow: its body is discarded
  bool ended_early = false;  // stopped reading on purpose (truncated, or a redirect body)
  bool paused = false;       // the buffer is full; libcurl holds the next piece
  std::uint64_t discarded = 0;
  std::string buffer;        // body bytes not yet read (open())
  std::size_t buffer_read = 0;
  std::optional<Error> error;    // from a callback: reader, sink, head check, cap, stall
  std::optional<Error> failure;  // sticky, for Stream::read
  // Low-speed check: bytes moved both ways since the window began. The time a reader of
  // open() spends between reads does not count.
  std::chrono::steady_clock::time_point window_start;
  curl_off_t window_bytes = 0, moved = 0;
  std::optional<std::chrono::steady_clock::time_point> away_since;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  std::size_t buffered() const { return buffer.size() - buffer_read; }
  // Sends the request, following redirects, until the final head has arrived.
  Status start();
  // Runs libcurl until pred() holds or the hop is done.
  Status drive(const std::function<bool()>& pred);
  // After the hop is done: its outcome.
  Status conclude();
};

// Validates the request and sends it up to the final head.
Result<std::unique_ptr<Stream::State>> begin(Client::Impl& impl, const Request& request, const Options& options,
                                             const HeadCheck* head, const BodySink* sink, bool copy_request);

}  // namespace vost::httpclient
