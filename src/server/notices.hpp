#pragma once
// The notices a page shows after one of the console's own redirects ("?message=..."). Only
// these exact texts are shown, so a link from elsewhere cannot put words of its choosing on a
// console page under the console's name.
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace vost::server {

inline constexpr std::string_view kNoticeReceiptImported = "Receipt verified and host key pinned";
inline constexpr std::string_view kNoticeCandidateStaged = "Candidate staged";
inline constexpr std::string_view kNoticeCandidateKept = "Candidate already staged";
inline constexpr std::string_view kNoticeBuildStaged = "Verified build staged";
inline constexpr std::string_view kNoticeRevisionStaged = "Configuration revision staged";
inline constexpr std::string_view kNoticeRevisionKept = "Configuration revision already exists";

// path "?message=" and the notice, form-encoded ("Candidate+staged").
std::string withNotice(std::string_view path, std::string_view notice);

// The request's "message" when it is exactly one of the notices above; otherwise empty.
std::string noticeOf(const httpserver::Request& req);

}  // namespace vost::server
