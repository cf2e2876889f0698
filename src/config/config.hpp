#pragma once
// The strict server configuration file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vost::config {

inline constexpr int kSchemaVersion = 2;
inline constexpr std::string_view kDefaultPath = "/etc/quarnel-vost-console/server.json";
inline constexpr std::string_view kSessionCookie = "__Host-vost_session";
inline constexpr std::size_t kMaxBytes = 1048576;

struct Farwatch {
  std::string url;
  std::string credential_file;
  std::int64_t batch_size = 0;
};

struct Config {
  std::int64_t schema_version = 0;
  std::string listen;
  std::string listen_scope;
  std::string origin;
  std::string rp_id;
  std::string database;
  std::string candidate_root;
  std::string onboarding_root;
  std::string vost_binary;
  std::string inventory;
  std::string session_cookie;
  std::optional<Farwatch> farwatch;
  // Address prefixes ("127.0.0.1/32") of reverse proxies whose forwarding headers name the
  // client. Optional; empty: the connection's peer is the client.
  std::vector<std::string> trusted_proxies;
};

// Private file check, validated load and the schema 1 transition.
Result<Config> Load(const std::string& path);
// One schema 2 document, strictly decoded and validated.
Result<Config> Parse(std::string_view bytes);
Status Validate(const Config& config);

// The document form, keys in order (farwatch and trusted_proxies omitted when absent).
std::string ToJSON(const Config& config);

// Lower-case DNS name of 1 to 253 characters, never an IP address.
bool ValidDNSName(std::string_view name);

}  // namespace vost::config
