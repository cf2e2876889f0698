#pragma once
// What the health page shows, decided here so that the page only lays it out: sections of
// lines, each with its status, and sparklines of the last hour.
#include <string>
#include <vector>

namespace vost::metrics {

enum class Level { ok, warning, failing };
std::string_view LevelName(Level level);  // "ok", "warning", "failing"

struct HealthLine {
  Level Status = Level::ok;
  std::string Subject;
  std::string Detail;
  std::string Link;  // empty: none
};

struct HealthSection {
  std::string Title;
  std::vector<HealthLine> Lines;
};

struct Sparkline {
  std::string Title;
  std::string Current;  // the latest value with its unit, or "no data"
  std::string Points;   // SVG polyline points in a kSparkWidth x kSparkHeight box; empty: none
  std::string Peak;     // the largest value shown, with its unit
};

inline constexpr int kSparkWidth = 240;
inline constexpr int kSparkHeight = 48;

struct Health {
  Level Overall = Level::ok;
  std::vector<HealthSection> Sections;
  std::vector<Sparkline> Sparklines;
};

// Points of a line through values, oldest first, scaled so that peak (or 1 when all are 0)
// touches the top; x spreads across the whole width.
std::string SparkPoints(const std::vector<double>& values, double peak);

// "3 s", "12 min", "2 h 5 min", "3 d": an age for people.
std::string Age(std::int64_t seconds);
// "512 B", "1.5 MiB", "2.0 GiB".
std::string Bytes(std::int64_t bytes);

}  // namespace vost::metrics
