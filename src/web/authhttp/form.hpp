#pragma once
// URL-encoded form values of a request: the body of a form post first, then the query.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/error.hpp"

namespace vost::authhttp {

// Form bodies larger than this are refused.
inline constexpr std::size_t kFormBodyLimit = 1 << 20;

class Form {
 public:
  // The first value of key, empty when absent.
  std::string_view Get(std::string_view key) const;
  std::vector<std::string_view> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) { values_.emplace_back(std::move(key), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return values_; }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// "a=1&b=x+y%21" into its pairs, in order. A malformed escape or a ";" separator fails with
// "authhttp: invalid form".
Status ParseQuery(std::string_view text, Form& out);

// The body of a POST, PUT or PATCH whose media type is "application/x-www-form-urlencoded"
// (at most limit bytes), followed by the request's query.
Result<Form> ParseForm(httpserver::Request& request, std::size_t limit = kFormBodyLimit);

}  // namespace vost::authhttp
