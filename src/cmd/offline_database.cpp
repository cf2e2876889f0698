#include "cmd/offline_database.hpp"

#include "config/config.hpp"
#include "platform/files.hpp"

namespace vost::cmd {

Result<std::unique_ptr<sqlite::Connection>> openOfflineDatabase(const std::string& config_path) {
  auto config = config::Load(config_path);
  if (!config) return fail(config.error());
  // The same rule the stores apply: the private file the account store made, never a link.
  auto info = files::examine(config->database);
  if (!info || info->symlink || !info->regular || (info->perm & 077) != 0)
    return fail("offline check requires the existing private auth database");
  auto c = sqlite::Connection::open(config->database);
  if (!c) return fail("offline check: open", c.error());
  if (auto s = (*c)->exec("PRAGMA query_only = ON"); !s) return fail("offline check", s.error());
  return std::move(*c);
}

}  // namespace vost::cmd
