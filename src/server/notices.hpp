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

// Why a staging form was refused, by what the operator can do about it.
inline constexpr std::string_view kNoticeCandidateNotFound =
    "Candidate not staged: the package version or configuration revision was not found";
inline constexpr std::string_view kNoticeCandidateMismatch =
    "Candidate not staged: the artifact or its manifest does not match the digest given";
inline constexpr std::string_view kNoticeRegistryUnavailable = "Candidate not staged: the package registry is unavailable";
inline constexpr std::string_view kNoticeCandidateTimedOut =
    "Candidate not staged: candidate staging timed out; another staging may still be running, try again shortly";
inline constexpr std::string_view kNoticeCandidateCancelled = "Candidate not staged: the request was cancelled";
inline constexpr std::string_view kNoticeCandidateNotRecorded = "Candidate not staged: the console could not record it";
inline constexpr std::string_view kNoticeCandidateNoRevision =
    "Candidate not staged: choose a configuration revision of this target";
inline constexpr std::string_view kNoticeBuildNotFound = "Build not staged: the build was not found";
inline constexpr std::string_view kNoticeBuildNoRevision = "Build not staged: choose a configuration revision of this target";
inline constexpr std::string_view kNoticeBuildNotEligible = "Build not staged: it is not a verified build of this target";
inline constexpr std::string_view kNoticeBuildArtifact =
    "Build not staged: its artifact is missing or does not match its digest";
inline constexpr std::string_view kNoticeBuildNoPolicy =
    "Build not staged: the configuration revision names no recovery policy";
inline constexpr std::string_view kNoticeBuildNotRecorded = "Build not staged: the console could not record it";
inline constexpr std::string_view kNoticeBuildTimedOut =
    "Build not staged: candidate staging timed out; another staging may still be running, try again shortly";
inline constexpr std::string_view kNoticeBuildCancelled = "Build not staged: the request was cancelled";

// path "?message=" and the notice, form-encoded.
std::string withNotice(std::string_view path, std::string_view notice);

// The request's "message" when it is exactly one of the notices above; otherwise empty.
std::string noticeOf(const httpserver::Request& req);

}  // namespace vost::server
