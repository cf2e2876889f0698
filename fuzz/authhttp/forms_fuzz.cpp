// URL-encoded form bodies and queries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/authhttp/form.hpp"

// Feeds the same bytes to ParseQuery alone, then to ParseForm as a urlencoded POST body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  vost::authhttp::Form form;
  (void)vost::authhttp::ParseQuery(in, form);
  (void)form.Get("csrf");

  vost::httpserver::Request req;
  vost::httpserver::StringBody body(in);
  req.method = "POST";
  // The query is the input's first half, so a 5-byte input also gives a 2-byte query.
  req.query = in.substr(0, in.size() / 2);
  req.headers.add("Content-Type", "application/x-www-form-urlencoded");
  req.set_body(&body);
  (void)vost::authhttp::ParseForm(req);
  return 0;
}
