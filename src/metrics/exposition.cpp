/*
 * Builds Prometheus text-format output into one growing buffer. Family writes a metric's HELP and
 * TYPE lines, and Sample and Distribution append sample lines, each ending in a line feed. Only
 * Family writes headers, so a caller emits it before that family's samples. Label values are
 * escaped for backslash, quote and line feed. A histogram expands to one bucket line per bucket,
 * with an le label, plus _sum and _count lines.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace vost::metrics {

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers (counts, Unix times) read as such rather than in exponent form.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<std::int64_t>(v));
  char buf[32];
  // The shortest round-trip text of a double fits easily in 32 bytes.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += help;  // fixed texts of this file: no backslash or line feed to escape
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::labels(Labels labels, std::string_view le) {
  // Nothing is written, not even braces, when there are no labels and no le.
  if (labels.size() == 0 && le.empty()) return;
  out_ += '{';
  bool first = true;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    for (char c : value) {
      if (c == '\\') out_ += "\\\\";
      else if (c == '"') out_ += "\\\"";
      else if (c == '\n') out_ += "\\n";
      else out_ += c;
    }
    out_ += '"';
  };
  for (const auto& [k, v] : labels) add(k, v);
  if (!le.empty()) add("le", le);
  out_ += '}';
}

void Exposition::line(std::string_view name, Labels l, std::string_view value) {
  out_ += name;
  labels(l);
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, Labels l, double value) { line(name, l, FormatValue(value)); }
void Exposition::Sample(std::string_view name, Labels l, std::uint64_t value) { line(name, l, std::to_string(value)); }
void Exposition::Sample(std::string_view name, Labels l, std::int64_t value) { line(name, l, std::to_string(value)); }

void Exposition::Distribution(std::string_view name, Labels l, std::span<const double> bounds,
                              const metrics::Histogram::Snapshot& s) {
  std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < s.Buckets.size(); ++i) {
    out_ += bucket;
    // Buckets beyond the bounds list get le="+Inf". With bounds {0.1, 1} and three buckets, the le
    // values are 0.1, 1 and +Inf.
    labels(l, i < bounds.size() ? FormatValue(bounds[i]) : "+Inf");
    out_ += ' ';
    out_ += std::to_string(s.Buckets[i]);
    out_ += '\n';
  }
  // The _sum and _count lines carry the same labels as the buckets but no le.
  Sample(std::string(name) + "_sum", l, s.Sum);
  Sample(std::string(name) + "_count", l, s.Count());
}

}  // namespace vost::metrics
