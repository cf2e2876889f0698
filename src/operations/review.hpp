#pragma once
// What an approval changes, in the terms a person compares: versions and configuration values
// instead of digests. Derived only from stored records whose digests equal the payload's, so
// it can never describe something other than what is signed; it is never part of the signed
// bytes, and what cannot be derived is said, never guessed.
//
//   auto review = operations::ReviewJSON(payload, operations::GatherReview(store, payload));
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "approval/payload.hpp"
#include "store/records.hpp"

namespace vost::store {
class Store;
}

namespace vost::operations {

inline constexpr std::string_view kNotStaged = "not staged by this console";
inline constexpr std::string_view kActiveNotRecorded = "active configuration not recorded by this console";
inline constexpr std::string_view kApprovedNotRecorded = "approved configuration not recorded by this console";

// The stored records a review reads.
struct ReviewRecords {
  std::vector<store::Candidate> Candidates;             // of the payload's target, any order
  std::optional<store::ConfigurationRevision> Active;    // digest = the payload's active configuration
  std::optional<store::ConfigurationRevision> Approved;  // digest = the payload's configuration
};

// {"service", "version", "active_version", "previous_version", "configuration"}: the versions of
// the release approved and of those the host runs (kNotStaged when no candidate of the target
// has that digest; "none" when the host reports none), and the configuration change, an object
// {"changes": [{"key", "from", "to"}], "secret_references_added", "secret_references_removed",
// "service_specification_changed"} or the text saying which revision is not recorded.
boost::json::object ReviewJSON(const approval::Payload& payload, const ReviewRecords& records);

// The records from the console store; a failed read leaves its part unknown.
ReviewRecords GatherReview(store::Store& store, const approval::Payload& payload);

}  // namespace vost::operations
