#pragma once
// The Prometheus text exposition format (version 0.0.4): each family's HELP and TYPE once,
// then its samples together, label values escaped.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/registry.hpp"

namespace vost::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class Exposition {
 public:
  // type: "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, Labels labels, std::uint64_t value);
  void Sample(std::string_view name, Labels labels, std::int64_t value);
  // name_bucket (cumulative, with "le"), name_sum and name_count.
  void Distribution(std::string_view name, Labels labels, std::span<const double> bounds,
                    const metrics::Histogram::Snapshot& snapshot);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void labels(Labels labels, std::string_view le = {});
  void line(std::string_view name, Labels labels, std::string_view value);
  std::string out_;
};

// A double as the format wants it: shortest round-trip form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

}  // namespace vost::metrics
