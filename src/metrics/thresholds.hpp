#pragma once
// When a line of the health page warns or fails. The alert rules shipped in
// packaging/prometheus/vost-console-rules.yml fire at the failing thresholds: keep them equal.
#include <chrono>
#include <cstdint>

namespace vost::metrics {

inline constexpr auto kHostDownFailing = std::chrono::minutes{5};           // HostDown: vost_up == 0 for 5m
inline constexpr auto kExecutingFailing = std::chrono::minutes{20};         // OperationStuck
inline constexpr auto kExecutingWarning = std::chrono::minutes{10};
inline constexpr auto kQueuedFailing = std::chrono::minutes{30};            // BuildQueueStale
inline constexpr auto kQueuedWarning = std::chrono::minutes{15};
inline constexpr auto kHeartbeatFailing = std::chrono::minutes{5};          // WorkerHeartbeatStale
inline constexpr auto kHeartbeatWarning = std::chrono::minutes{2};          // a lease lasts 120 s without one
inline constexpr std::int64_t kFreeBytesFailing = std::int64_t{1} << 30;  // StorageLow: under 1 GiB
inline constexpr std::int64_t kFreeBytesWarning = std::int64_t{5} << 30;

}  // namespace vost::metrics
