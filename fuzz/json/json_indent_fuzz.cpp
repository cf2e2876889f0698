// The indented form must hold the same value and the same tokens as its input, and
// indenting it again must change nothing; input that does not parse must be refused.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "platform/json_indent.hpp"

namespace bj = boost::json;

namespace {

// Value equality, where Boost's double parsing may differ in the last bit with the buffer
// around the number and 0e999 parses to NaN.
bool same(const bj::value& a, const bj::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y || std::fabs(x - y) <= 1e-14 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->key() != j->key() || !same(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  vost::json::IndentOptions opt;
  opt.html_safe = data[0] & 1;
  opt.final_newline = data[0] & 2;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parsed = vost::json::parse(in);
  auto out = vost::json::indent(in, opt);
  if (bool(parsed) != bool(out)) std::abort();
  if (!out) return 0;
  auto again = vost::json::parse(*out);
  if (!again || !same(*again, *parsed)) std::abort();
  // Token for token: only white space (and the HTML escapes, when asked) differ.
  auto tokens_in = vost::json::compact(in), tokens_out = vost::json::compact(*out);
  if (!tokens_in || !tokens_out) std::abort();
  if (*tokens_out != (opt.html_safe ? vost::json::html_safe(*tokens_in) : *tokens_in)) std::abort();
  auto twice = vost::json::indent(*out, opt);
  if (!twice || *twice != *out) std::abort();
  return 0;
}
