#pragma once
// The configured database file opened for reading alone, for checks that run without the
// server and without migrating anything.
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace vost::cmd {

Result<std::unique_ptr<sqlite::Connection>> openOfflineDatabase(const std::string& config_path);

}  // namespace vost::cmd
