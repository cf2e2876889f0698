#pragma once
// The stylesheet, the browser script and the icon, embedded at build time and served verbatim.
#include <string_view>

namespace vost::ui {

struct Asset {
  std::string_view Path;         // route, "/assets/console.css"
  std::string_view ContentType;  // "text/css; charset=utf-8"
  std::string_view Body;
};

const Asset& ConsoleCSS();
const Asset& PasskeysJS();
// Also answers "/favicon.ico", which browsers ask for on their own.
const Asset& FaviconSVG();
// The asset served at path, or null.
const Asset* FindAsset(std::string_view path);

}  // namespace vost::ui
