#pragma once
// Build job reading shared by the queue's translation units.
#include <string_view>

#include "platform/sqlite/sqlite.hpp"
#include "store/records.hpp"

namespace vost::store::detail {

// Columns of vc_build_jobs aliased "j", in read_job's order.
extern const std::string_view kJobColumns;
Result<store::BuildJob> read_job(const sqlite::Row& r);
Result<store::BuildJob> job_by_id(sqlite::Connection& c, std::string_view id);
bool is_source_ref(std::string_view ref);

}  // namespace vost::store::detail
