#include "ui/assets.hpp"

#include <cstddef>

// Bytes written by embed.cmake from assets/console.css and assets/passkeys.js.
namespace vost::ui::embedded {
extern const char console_css[];
extern const std::size_t console_css_size;
extern const char passkeys_js[];
extern const std::size_t passkeys_js_size;
}  // namespace vost::ui::embedded

namespace vost::ui {

const Asset& ConsoleCSS() {
  static const Asset a{"/assets/console.css", "text/css; charset=utf-8",
                       std::string_view(embedded::console_css, embedded::console_css_size)};
  return a;
}

const Asset& PasskeysJS() {
  static const Asset a{"/assets/passkeys.js", "text/javascript; charset=utf-8",
                       std::string_view(embedded::passkeys_js, embedded::passkeys_js_size)};
  return a;
}

const Asset* FindAsset(std::string_view path) {
  if (path == ConsoleCSS().Path) return &ConsoleCSS();
  if (path == PasskeysJS().Path) return &PasskeysJS();
  return nullptr;
}

}  // namespace vost::ui
