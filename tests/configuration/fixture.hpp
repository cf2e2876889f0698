/*
 * Shared builders for the configuration tests. web_policy declares four typed environment keys and
 * two secret references. web_target binds "web-prod" on host "host-a" to that policy with passkey
 * activation, and kWebSpec is a minimal schema-2 spec for service "web".
 */
#pragma once
// A target "web-prod" running service "web" under the policy "web-policy".
#include <string>

#include "inventory/inventory.hpp"

namespace vost::testing {

inline inventory::ConfigurationPolicy web_policy() {
  inventory::ConfigurationPolicy p;
  p.id = "web-policy";
  p.environment = {
      {.key = "LOG_LEVEL", .type = "string", .required = true, .allowed_values = {"debug", "info"}},
      {.key = "GREETING", .type = "string", .max_length = 5},
      {.key = "WORKERS", .type = "integer"},
      {.key = "DEBUG", .type = "boolean"},
  };
  p.secret_references = {"database-url", "api-key"};
  return p;
}

inline inventory::Target web_target() {
  inventory::Target t;
  t.id = "web-prod";
  t.host_id = "host-a";
  t.service = "web";
  t.environment = "production";
  t.activation_policy = "human_passkey";
  t.configuration_policy = "web-policy";
  return t;
}

inline const std::string kWebSpec =
    R"({"schema_version": 2, "service": {"name": "web"}, "build": {}, "deployment": {"failure_policy": "forward_only"}})";

}  // namespace vost::testing
