// JSON request bodies: whatever the bytes, readJSON returns one value or an error.
#include <cstdint>
#include <string>

#include "platform/http/http.hpp"
#include "server/respond.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vost::httpserver::Request req;
  vost::httpserver::StringBody body(std::string(reinterpret_cast<const char*>(data), size));
  req.method = "POST";
  req.set_body(&body);
  req.headers.add("Content-Type", "application/json");
  auto v = vost::server::readJSON(req);
  (void)v;
  return 0;
}
