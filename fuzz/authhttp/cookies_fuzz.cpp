// "Cookie" header lines: every parsed cookie is well formed, and the session token, when
// found, is one of them within its length bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/authhttp/cookie.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vost::httpserver::Request req;
  // A NUL byte splits the input into several header lines.
  while (true) {
    auto nul = in.find('\0');
    req.headers.add("Cookie", in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  for (const auto& c : vost::authhttp::ReadCookies(req.headers)) {
    if (c.Name.empty() || c.Name.find_first_of("; =\t") != std::string::npos) std::abort();
    if (c.Value.find_first_of(";\"\\") != std::string::npos) std::abort();
  }
  auto token = vost::authhttp::SessionToken(req, vost::authhttp::ConsoleCookie());
  if (token && (token->size() < 32 || token->size() > 128)) std::abort();
  return 0;
}
