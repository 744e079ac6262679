#include "bus/event_json.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zor::bus {

namespace {

using Json = nlohmann::ordered_json;

// Depth is bounded by the reader that built the value (128 levels for
// input from outside), so recursion stays shallow.
void write_canonical(const Json& v, std::string& out) {
  if (v.is_object()) {
    std::vector<Json::const_iterator> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
    // std::string comparison is byte order (char_traits compares as
    // unsigned char).
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
    out.push_back('{');
    bool first = true;
    for (const auto& it : members) {
      if (!first) out.push_back(',');
      first = false;
      out += Json(it.key()).dump();
      out.push_back(':');
      write_canonical(it.value(), out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      write_canonical(e, out);
    }
    out.push_back(']');
  } else {
    out += v.dump();
  }
}

}  // namespace

Result<std::string, std::string> canonical_event_json(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(128);
  try {
    write_canonical(value, out);
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(e.what()));
  }
  return out;
}

}  // namespace zor::bus
