#pragma once
// Shared by the worker service's translation units.
#include <string>
#include <string_view>

#include "eventstream/event.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "store/records.hpp"

namespace vost::workers::detail {

bool bytes(std::string_view s, std::size_t min, std::size_t max);
// Stored times are whole seconds: records given back are the records stored.
Time whole_seconds(Time t);
// kind "-" 32 lower-case hexadecimal characters.
Result<std::string> new_id(const vost::Random& random, std::string_view kind);
// prefix "_" 43 base64url characters.
Result<std::string> new_secret(const vost::Random& random, std::string_view prefix);

// The execution-phase build event of an attempt.
eventstream::Build build_event(const store::BuildJob& job, std::string_view attempt_id, std::string_view worker_id,
                               std::string_view outcome);

}  // namespace vost::workers::detail
