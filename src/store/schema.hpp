#pragma once
#include "platform/error.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace vost::store::detail {

// Creates and migrates the console schema in one transaction; "console migrate: ..." on failure.
Status migrate(sqlite::Connection& c);

}  // namespace vost::store::detail
