#pragma once
// The health page: what an on-call operator reads at a glance. Every line carries its status;
// the sparklines are drawn by the server as inline SVG, so the page needs no script.
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "tessel/component.hpp"

namespace vost::ui {

struct HealthLineView {
  std::string Status;  // "ok", "warning" or "failing"
  std::string Subject;
  std::string Detail;
  std::string Link;  // empty: the subject is not a link
};

struct HealthSectionView {
  std::string ID;  // the heading's element ID
  std::string Title;
  std::vector<HealthLineView> Lines;
};

struct SparklineView {
  std::string Title;
  std::string Current;
  std::string Peak;
  std::string Points;  // SVG polyline points in the view box; empty: nothing to draw yet
  std::string ViewBox;
};

struct HealthView {
  std::string DisplayName;
  std::string CSRF;
  bool PasskeysShort = false;  // see NavigationView
  std::string Overall;  // the worst status of any line
  std::string CheckedAt;  // RFC 3339
  std::vector<HealthSectionView> Sections;
  std::vector<SparklineView> Sparklines;
};

tessel::ComponentFunc HealthPage(const HealthView& view);
Result<std::string> RenderHealth(const HealthView& view);

}  // namespace vost::ui
