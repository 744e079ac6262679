#include "redis/value.h"

#include <cstdio>

namespace zor::redis {

std::string_view type_name(Value::Type t) {
  static constexpr std::string_view kNames[] = {"nil",   "integer", "bulk-string", "simple-string", "error",
                                                "array", "double",  "boolean",     "map",           "set",
                                                "push",  "verbatim", "big-number"};
  return kNames[static_cast<size_t>(t)];
}

namespace {

void quote_into(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
}

void debug_into(std::string& out, const Value& v) {
  using T = Value::Type;
  switch (v.type) {
    case T::Nil: out += "nil"; return;
    case T::Integer: out += std::to_string(v.integer); return;
    case T::Boolean: out += v.integer ? "true" : "false"; return;
    case T::Double: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", v.number);
      out += buf;
      return;
    }
    case T::BulkString: quote_into(out, v.text); return;
    case T::SimpleString: out += "+"; quote_into(out, v.text); return;
    case T::Error: out += "-"; quote_into(out, v.text); return;
    case T::Verbatim: out += v.format + ":"; quote_into(out, v.text); return;
    case T::BigNumber: out += "(" + v.text + ")"; return;
    case T::Array:
    case T::Set:
    case T::Push:
    case T::Map: {
      const char* open = v.type == T::Map ? "{" : v.type == T::Set ? "~[" : v.type == T::Push ? ">[" : "[";
      out += open;
      for (size_t i = 0; i < v.elements.size(); ++i) {
        if (i) out += (v.type == T::Map && i % 2 == 1) ? ": " : ", ";
        debug_into(out, v.elements[i]);
      }
      out += v.type == T::Map ? "}" : "]";
      return;
    }
  }
}

}  // namespace

std::string Value::debug() const {
  std::string out;
  debug_into(out, *this);
  return out;
}

}  // namespace zor::redis
