/*
 * Checks that each error report reaches the installed sink as one JSON line, with the request id
 * only when one is given, and with characters like '<' escaped while the parsed text keeps them.
 */
#include "platform/errorlog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"

namespace vost {
namespace {

TEST(ErrorLog, OneParseableLinePerReportWithOptionalRequestID) {
  std::vector<std::string> lines;
  errorlog::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  errorlog::Report("observation failed", Error{"host: SSH operation cancelled <x>", ErrorKind::cancelled}, "req-1");
  errorlog::Report("sign-out failed", Error{"auth: store down"});
  // The lambda holds a reference to the local vector, so the sink is cleared before the vector
  // goes away.
  errorlog::SetSink({});

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(lines[0].find('<'), std::string::npos) << "HTML-safe like the access log";
  auto first = json::parse(lines[0]);
  ASSERT_TRUE(first) << first.error().message;
  auto& o = first->as_object();
  EXPECT_EQ(o.at("level").as_string(), "error");
  EXPECT_EQ(o.at("request_id").as_string(), "req-1");
  EXPECT_EQ(o.at("msg").as_string(), "observation failed");
  EXPECT_EQ(o.at("error").as_string(), "host: SSH operation cancelled <x>");
  auto second = json::parse(lines[1]);
  ASSERT_TRUE(second);
  // A report made without a request id leaves the key out instead of writing it empty.
  EXPECT_FALSE(second->as_object().contains("request_id"));
}

}  // namespace
}  // namespace vost
