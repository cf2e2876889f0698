#pragma once
// The machine API client behind "vost-console client": one HTTPS request per call,
// authenticated by a machine credential read afresh from a private file each time. It
// gives back the answer's body unchanged; what it means is the API's business.
//
//   consoleclient::Client c{.Origin = "https://console.example", .CredentialFile = "/etc/ci/vost"};
//   auto body = c.Targets({.deadline = deadline});
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::httpclient {
class Client;
}

namespace vost::consoleclient {

inline constexpr std::size_t kMaxCredentialFile = 4096;
inline constexpr std::size_t kMaxAnswer = 1048576;
// A refusal's body, and the part of its reason printed after the fixed text.
inline constexpr std::size_t kMaxRefusal = 16384;
inline constexpr std::size_t kMaxRefusalReason = 200;
inline constexpr std::chrono::seconds kTimeout{120};

struct Deadline {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;
};

struct StageRequest {
  std::string TargetID, Version, SHA256, ConfigurationSHA256;
};

// The token in a credential file: a clean absolute path to a regular file (never a link) of
// mode exactly 0600 and at most 4096 bytes, holding the machine token and white space.
Result<std::string> ReadCredential(const std::string& path);

// "Console API rejected the bounded operation", then ": " and the "error" text of a JSON
// refusal when it has one, as one bounded line of printable ASCII.
std::string RefusalMessage(std::string_view body);

struct Client {
  std::string Origin;          // "https://host[:port]", nothing after it
  std::string CredentialFile;  // see ReadCredential
  // Absent: a fresh client per request.
  const httpclient::Client* HTTP = nullptr;

  Result<std::string> Targets(const Deadline& d) const;
  Result<std::string> Target(const Deadline& d, std::string_view target) const;
  Result<std::string> Candidates(const Deadline& d, std::string_view target) const;
  Result<std::string> Operations(const Deadline& d, std::string_view target) const;
  Result<std::string> Configurations(const Deadline& d, std::string_view target) const;
  Result<std::string> Stage(const Deadline& d, const StageRequest& request) const;
  Result<std::string> ActivateNonProduction(const Deadline& d, std::string_view target, std::string_view candidate,
                                            std::string_view nonce) const;

  // The request procedure: method, API path under "/api/v1/", and a JSON body for POST.
  Result<std::string> Do(const Deadline& d, std::string_view method, std::string_view path,
                         std::optional<std::string> body = std::nullopt) const;
};

}  // namespace vost::consoleclient
