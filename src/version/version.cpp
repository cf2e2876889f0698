/*
 * Serialises the build identity into a one-line JSON object with four string members.
 */
#include "version/version.hpp"

#include "platform/json.hpp"

namespace vost::version {

std::string ToJSON(const Info& info) {
  boost::json::object o;
  o["version"] = info.version;
  o["commit"] = info.commit;
  o["date"] = info.date;
  o["go"] = info.go;
  return json::encode(o);
}

}  // namespace vost::version
