/*
 * Builds redirect targets that carry a notice in the query, and reads that notice back on the next
 * page. withNotice form-encodes the text after "?message=". noticeOf parses the query and returns
 * the message only when it equals an entry of kNotices exactly, so a notice constant missing from
 * that table is never shown.
 */
#include "server/notices.hpp"

#include <algorithm>
#include <cctype>

#include "web/authhttp/form.hpp"

namespace vost::server {

namespace {

constexpr std::string_view kNotices[] = {
    kNoticeReceiptImported,     kNoticeCandidateStaged,      kNoticeCandidateKept,        kNoticeBuildStaged,
    kNoticeRevisionStaged,      kNoticeRevisionKept,         kNoticeCandidateNotFound,    kNoticeCandidateMismatch,
    kNoticeRegistryUnavailable, kNoticeCandidateTimedOut,    kNoticeCandidateCancelled,   kNoticeCandidateNotRecorded,
    kNoticeCandidateNoRevision, kNoticeBuildNotFound,        kNoticeBuildNoRevision,      kNoticeBuildNotEligible,
    kNoticeBuildArtifact,       kNoticeBuildNoPolicy,        kNoticeBuildNotRecorded,     kNoticeBuildTimedOut,
    kNoticeBuildCancelled};

}  // namespace

std::string withNotice(std::string_view path, std::string_view notice) {
  // Form-encoded: words joined by "+", punctuation escaped.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = std::string(path) + "?message=";
  for (unsigned char c : notice) {
    // Unreserved characters pass through, a space becomes "+", and any other byte is escaped in
    // upper-case hex: ":" (0x3A) becomes "%3A".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return out;
}

std::string noticeOf(const httpserver::Request& req) {
  authhttp::Form query;
  // An unparseable query yields no notice rather than an error.
  if (!authhttp::ParseQuery(req.query, query)) return {};
  const std::string_view message = query.Get("message");
  const bool issued = std::find(std::begin(kNotices), std::end(kNotices), message) != std::end(kNotices);
  return issued ? std::string(message) : std::string();
}

}  // namespace vost::server
