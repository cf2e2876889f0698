// The health page's content: the same sources as the scrape, judged by the alert rules'
// thresholds, with the ring of samples drawn as sparkline points.
#include "metrics/health.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cas/usage.hpp"
#include "metrics/exposition.hpp"
#include "metrics/service.hpp"
#include "metrics/thresholds.hpp"
#include "platform/timefmt.hpp"
#include "store/gauges.hpp"
#include "store/store.hpp"

namespace vost::metrics {

// Any value outside the three enumerators falls past the switch and reads as "failing".
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::ok: return "ok";
    case Level::warning: return "warning";
    case Level::failing: return "failing";
  }
  return "failing";
}

std::string SparkPoints(const std::vector<double>& values, double peak) {
  if (values.empty()) return {};
  // A peak that is zero, negative or NaN becomes 1, so the scaling below never divides by zero;
  // each value is then clamped into [0, peak].
  if (!(peak > 0)) peak = 1;
  std::string out;
  std::size_t n = values.size();
  char buf[48];
  for (std::size_t i = 0; i < n; ++i) {
    // A single value sits at the right edge. Otherwise the points spread evenly from x = 0 to x =
    // kSparkWidth.
    double x = n == 1 ? kSparkWidth : static_cast<double>(kSparkWidth) * static_cast<double>(i) / static_cast<double>(n - 1);
    double v = std::clamp(values[i], 0.0, peak);
    // SVG y grows downward, so 0 maps to kSparkHeight - 1 and the peak maps to 1, keeping a
    // one-unit margin at top and bottom.
    double y = static_cast<double>(kSparkHeight) - 1 - (static_cast<double>(kSparkHeight) - 2) * v / peak;
    std::snprintf(buf, sizeof buf, "%s%.1f,%.1f", i ? " " : "", x, y);
    out += buf;
  }
  return out;
}

// Negative ages read as 0. For example, 90 gives "90 s", 150 gives "2 min", and 7500 gives "2 h 5
// min" (7500 / 3600 = 2, 7500 % 3600 / 60 = 5). From two days on, only whole days are shown.
std::string Age(std::int64_t s) {
  if (s < 0) s = 0;
  if (s < 120) return std::to_string(s) + " s";
  if (s < 2 * 3600) return std::to_string(s / 60) + " min";
  if (s < 2 * 86400) return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
  return std::to_string(s / 86400) + " d";
}

// Below 1024 it prints whole bytes, with negatives as 0. Above that it divides by 1024 until the
// value is under 1024 or the unit is TiB. So 1536 gives "1.5 KiB", and anything past 1024 TiB
// still prints in TiB.
std::string Bytes(std::int64_t b) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (b < 1024) return std::to_string(std::max<std::int64_t>(b, 0)) + " B";
  double v = static_cast<double>(b);
  int unit = -1;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

namespace {

std::int64_t seconds_between(Time now, Time then) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// The failing threshold is checked first, so an age past both thresholds is failing. Thresholds
// may be any chrono durations and are compared in whole seconds.
template <class W, class F>
Level by_age(std::int64_t age, W warning, F failing) {
  if (age >= std::chrono::duration_cast<std::chrono::seconds>(failing).count()) return Level::failing;
  if (age >= std::chrono::duration_cast<std::chrono::seconds>(warning).count()) return Level::warning;
  return Level::ok;
}

// A source that cannot be read becomes a warning line rather than failing the whole page.
HealthLine unavailable(std::string subject) {
  return {Level::warning, std::move(subject), "cannot be read now; the error log says why", ""};
}

// Precision shrinks as the value grows: 123.4 gives "123", 12.34 gives "12.3", and 1.234 gives
// "1.23".
std::string fixed(double v, const char* unit) {
  char buf[48];
  std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f%s" : v >= 10 ? "%.1f%s" : "%.2f%s", v, unit);
  return buf;
}

// Each point's field is multiplied by scale (1000 turns seconds into milliseconds). The peak is
// the largest scaled value, never below 0, and Current is the newest one. With no points, the line
// keeps "no data yet" and empty Points.
Sparkline spark(std::string title, const std::vector<Point>& points, double Point::*field, double scale,
                const char* unit) {
  Sparkline s{std::move(title), "no data yet", "", ""};
  if (points.empty()) return s;
  std::vector<double> values;
  values.reserve(points.size());
  double peak = 0;
  for (const auto& p : points) {
    values.push_back(p.*field * scale);
    peak = std::max(peak, values.back());
  }
  s.Current = fixed(values.back(), unit);
  s.Peak = fixed(peak, unit);
  s.Points = SparkPoints(values, peak);
  return s;
}

}  // namespace

// Sections are built in a fixed order, each from its own source, and each degrades on its own to
// an unavailable line. Overall is taken from all lines before the sparklines are added.
Health Service::ReadHealth() const {
  Health h;
  Time now = s_.Now();

  HealthSection hosts{"Hosts", {}};
  for (const auto& st : hosts_.States(*inventory())) {
    HealthLine line{Level::ok, st.Target + " on " + st.Host, "", "/app/targets/" + st.Target + "/"};
    // A zero Time marks a target that has never been observed successfully.
    std::string last = st.LastSuccess == Time{} ? "never observed successfully"
                                                : "last observed " + Age(seconds_between(now, st.LastSuccess)) + " ago";
    if (!st.Observed) {
      line.Detail = "not observed yet";
    } else if (st.Up) {
      line.Detail = "up, " + last;
    } else {
      // A warning threshold of zero makes any down host at least a warning; it turns failing once
      // it has been down for kHostDownFailing.
      line.Status = by_age(seconds_between(now, st.DownSince), std::chrono::seconds(0), kHostDownFailing);
      line.Detail = "down for " + Age(seconds_between(now, st.DownSince)) + ", " + last;
    }
    hosts.Lines.push_back(std::move(line));
  }
  if (hosts.Lines.empty()) hosts.Lines.push_back({Level::ok, "No managed targets", "the inventory names none", ""});
  h.Sections.push_back(std::move(hosts));

  HealthSection ops{"Executing operations", {}};
  // Without a store, a failed Result is built so that the same unavailable branch handles it.
  auto executing = s_.Store ? s_.Store->ExecutingOperations(100)
                            : Result<std::vector<store::Operation>>(fail("metrics: no console store"));
  if (!executing) {
    ops.Lines.push_back(unavailable("Operations"));
  } else {
    for (const auto& op : *executing) {
      // Age is measured from the operation's UpdatedAt. An operation with an empty TargetID gets
      // no link.
      auto age = seconds_between(now, op.UpdatedAt);
      ops.Lines.push_back({by_age(age, kExecutingWarning, kExecutingFailing), op.Action + " on " + op.TargetID,
                           "executing for " + Age(age), op.TargetID.empty() ? "" : "/app/targets/" + op.TargetID + "/"});
    }
    if (ops.Lines.empty()) ops.Lines.push_back({Level::ok, "None executing", "", ""});
  }
  h.Sections.push_back(std::move(ops));

  HealthSection builds{"Builds", {}};
  auto gauges = s_.Store ? s_.Store->ReadGauges(s_.StoreDeadline) : Result<store::Gauges>(fail("metrics: no store"));
  if (!gauges) {
    builds.Lines.push_back(unavailable("Build queue and workers"));
  } else {
    std::int64_t queued = 0, leased = 0;
    // Only the "queued" and "leased" job counts are read; a key that is absent leaves its count at
    // 0.
    for (const auto& c : gauges->Jobs) {
      if (c.Key == "queued") queued = c.N;
      if (c.Key == "leased") leased = c.N;
    }
    HealthLine queue{Level::ok, "Build queue", std::to_string(queued) + " queued, " + std::to_string(leased) + " building", "/app/builds/"};
    // The oldest-queued age is judged only while something is queued, so an empty queue stays ok.
    if (queued > 0) {
      auto age = seconds_between(now, gauges->OldestQueued);
      queue.Status = by_age(age, kQueuedWarning, kQueuedFailing);
      queue.Detail += ", oldest waiting " + Age(age);
    }
    builds.Lines.push_back(std::move(queue));
    for (const auto& b : gauges->Beats) {
      HealthLine w{Level::ok, "Worker " + b.Name, "", ""};
      // A worker that has never sent a heartbeat stays ok rather than being judged by age.
      if (b.LastSeen == Time{}) {
        w.Detail = "no heartbeat since registering";
      } else {
        auto age = seconds_between(now, b.LastSeen);
        w.Status = by_age(age, kHeartbeatWarning, kHeartbeatFailing);
        w.Detail = "last heartbeat " + Age(age) + " ago";
      }
      builds.Lines.push_back(std::move(w));
    }
    if (gauges->Beats.empty()) builds.Lines.push_back({Level::ok, "Workers", "none active", ""});
  }
  h.Sections.push_back(std::move(builds));

  HealthSection events{"Event export", {}};
  if (!s_.ExportCursor) {
    events.Lines.push_back({Level::ok, "Export", "not configured", ""});
  } else if (auto at = s_.ExportStalledAt ? s_.ExportStalledAt() : std::nullopt) {
    events.Lines.push_back({Level::failing, "Export", "stalled at event log offset " + std::to_string(*at), ""});
  } else {
    auto cursor = s_.ExportCursor();
    struct stat st {};
    if (!cursor || ::stat(s_.EventLog.c_str(), &st) != 0) {
      events.Lines.push_back(unavailable("Export"));
    } else {
      // Lag is the event log's size on disk minus the export cursor, in bytes, clamped at zero.
      std::int64_t lag = std::max<std::int64_t>(0, static_cast<std::int64_t>(st.st_size) - *cursor);
      events.Lines.push_back({Level::ok, "Export", lag == 0 ? "caught up" : Bytes(lag) + " waiting to be shipped", ""});
    }
  }
  h.Sections.push_back(std::move(events));

  HealthSection storage{"Storage", {}};
  auto usage = cas::MeasureUsage(s_.CandidateRoot, s_.MaxStorageEntries);
  auto db = DatabaseBytes(s_.Database);
  if (!usage || !db) {
    storage.Lines.push_back(unavailable("Blob store and database"));
  } else {
    // Only free disk space carries a status here; the blob store and database lines are always ok.
    Level free = usage->FreeBytes < kFreeBytesFailing   ? Level::failing
                 : usage->FreeBytes < kFreeBytesWarning ? Level::warning
                                                        : Level::ok;
    storage.Lines.push_back({free, "Disk", Bytes(usage->FreeBytes) + " free", ""});
    storage.Lines.push_back({Level::ok, "Blob store",
                             Bytes(usage->BlobBytes) + " in " + std::to_string(usage->Blobs) + " blobs, " +
                                 std::to_string(usage->Uploads) + " uploads in progress",
                             ""});
    storage.Lines.push_back({Level::ok, "Database", Bytes(*db), ""});
  }
  h.Sections.push_back(std::move(storage));

  // std::max works because Level lists ok, warning, failing in rising severity.
  for (const auto& section : h.Sections)
    for (const auto& line : section.Lines) h.Overall = std::max(h.Overall, line.Status);

  // All four sparklines share the same points, so their x positions line up.
  auto points = History();
  h.Sparklines.push_back(spark("Request rate", points, &Point::RequestRate, 1, "/s"));
  h.Sparklines.push_back(spark("p99 latency", points, &Point::P99Seconds, 1000, " ms"));
  h.Sparklines.push_back(spark("Observation duration", points, &Point::ObservationSeconds, 1, " s"));
  h.Sparklines.push_back(spark("Build queue depth", points, &Point::QueueDepth, 1, ""));
  return h;
}

}  // namespace vost::metrics
