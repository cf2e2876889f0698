// Response heads as libcurl hands them over, one line per call: whatever the peer sent,
// the fields read carry no line breaks, their names are tokens, and the status stays a
// three-digit number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/httpclient/head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vost::httpclient::detail::HeadReader reader;
  while (!in.empty()) {
    auto end = in.find('\n');
    std::string_view line = in.substr(0, end == std::string_view::npos ? in.size() : end + 1);
    in.remove_prefix(line.size());
    auto complete = reader.take(line);
    if (!complete) {
      reader = {};
      continue;
    }
    if (!*complete) continue;
    const auto& r = reader.response();
    if (r.status < 200 || r.status > 999) std::abort();
    for (const auto& [name, value] : r.headers.fields())
      if (!vost::httpclient::detail::is_token(name) || !vost::httpclient::detail::is_field_value(value)) std::abort();
    if (auto cl = r.headers.get("content-length"); cl && r.content_length &&
                                                    *r.content_length != std::strtoull(std::string(*cl).c_str(), nullptr, 10))
      std::abort();
    reader = {};
  }
  return 0;
}
