#include "server/notices.hpp"

#include <algorithm>

#include "web/authhttp/form.hpp"

namespace vost::server {

namespace {

constexpr std::string_view kNotices[] = {kNoticeReceiptImported, kNoticeCandidateStaged, kNoticeCandidateKept,
                                         kNoticeBuildStaged,     kNoticeRevisionStaged,  kNoticeRevisionKept};

}  // namespace

std::string withNotice(std::string_view path, std::string_view notice) {
  // The notices are words and spaces only.
  std::string out = std::string(path) + "?message=";
  for (char c : notice) out += c == ' ' ? '+' : c;
  return out;
}

std::string noticeOf(const httpserver::Request& req) {
  authhttp::Form query;
  if (!authhttp::ParseQuery(req.query, query)) return {};
  const std::string_view message = query.Get("message");
  const bool issued = std::find(std::begin(kNotices), std::end(kNotices), message) != std::end(kNotices);
  return issued ? std::string(message) : std::string();
}

}  // namespace vost::server
