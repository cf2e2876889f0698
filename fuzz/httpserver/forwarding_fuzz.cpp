// Forwarding metadata from a trusted proxy: lines "Name: value", the first line is the peer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/requestmeta/requestmeta.hpp"

using namespace vost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto resolver = *requestmeta::Resolver::New({"10.0.0.0/8", "fd00::/8"});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  httpserver::Request req;
  req.host = "console.test";
  auto eol = in.find('\n');
  // The first line is the peer address; with no newline the whole input is the peer and no headers
  // follow.
  req.remote_address = std::string(in.substr(0, eol));
  in = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
  while (!in.empty()) {
    eol = in.find('\n');
    auto line = in.substr(0, eol);
    in = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    // A Host line replaces the request host instead of becoming a header; lines without a colon
    // are skipped, and a value keeps any space after the colon.
    if (name == "Host") {
      req.host = std::string(value);
    } else {
      req.headers.add(name, value);
    }
  }
  auto m = resolver.Resolve(req);
  if (m) {
    if (m->RequestID.size() != 32) std::abort();
    if (m->Scheme != "http" && m->Scheme != "https") std::abort();
    if (m->ClientIPSource != "peer" && m->ClientIPSource != "forwarded") std::abort();
    if (m->ClientIP.text().empty()) std::abort();
  }
  return 0;
}
