/*
 * Exposes the three embedded files as static Asset records and finds one by route. Each accessor
 * builds its record on its first call and returns the same reference afterwards. Each Body views
 * the embedded bytes and does not copy them.
 */
#include "ui/assets.hpp"

#include <cstddef>

// Bytes written by embed.cmake from the files in assets/.
namespace vost::ui::embedded {
extern const char console_css[];
extern const std::size_t console_css_size;
extern const char passkeys_js[];
extern const std::size_t passkeys_js_size;
extern const char favicon_svg[];
extern const std::size_t favicon_svg_size;
}  // namespace vost::ui::embedded

namespace vost::ui {

const Asset& ConsoleCSS() {
  // The body's length comes from the paired size symbol, not from a terminating byte.
  static const Asset a{"/assets/console.css", "text/css; charset=utf-8",
                       std::string_view(embedded::console_css, embedded::console_css_size)};
  return a;
}

const Asset& PasskeysJS() {
  static const Asset a{"/assets/passkeys.js", "text/javascript; charset=utf-8",
                       std::string_view(embedded::passkeys_js, embedded::passkeys_js_size)};
  return a;
}

const Asset& FaviconSVG() {
  static const Asset a{"/assets/favicon.svg", "image/svg+xml",
                       std::string_view(embedded::favicon_svg, embedded::favicon_svg_size)};
  return a;
}

// Compares the path exactly against each route in turn, and yields null for any other path.
const Asset* FindAsset(std::string_view path) {
  if (path == ConsoleCSS().Path) return &ConsoleCSS();
  if (path == PasskeysJS().Path) return &PasskeysJS();
  if (path == FaviconSVG().Path) return &FaviconSVG();
  return nullptr;
}

}  // namespace vost::ui
