// A reply from a Redis server, RESP2 or RESP3, as a plain tree.
//
// Shape per type:
//   Nil                       nothing (RESP2 "$-1"/"*-1", RESP3 "_")
//   Integer                   integer
//   Boolean                   integer (0 or 1)
//   Double                    number
//   BulkString, SimpleString  text (binary-safe bytes)
//   Error                     text, the whole error line ("ERR unknown command ...")
//   Verbatim                  text without its three-letter format, format ("txt", "mkd")
//   BigNumber                 text, the decimal digits as sent
//   Array, Set, Push          elements
//   Map                       elements holding key, value, key, value, ... (even count)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zor::redis {

struct Value {
  enum class Type { Nil, Integer, BulkString, SimpleString, Error, Array, Double, Boolean, Map, Set, Push, Verbatim, BigNumber };

  Type type = Type::Nil;
  int64_t integer = 0;
  double number = 0.0;
  std::string text;
  std::string format;
  std::vector<Value> elements;

  static Value nil() { return {}; }
  static Value of_integer(int64_t v) { return make(Type::Integer, v); }
  static Value of_bool(bool v) { return make(Type::Boolean, v ? 1 : 0); }
  static Value of_double(double v) {
    Value r;
    r.type = Type::Double;
    r.number = v;
    return r;
  }
  static Value of_text(Type t, std::string s) {
    Value r;
    r.type = t;
    r.text = std::move(s);
    return r;
  }
  static Value bulk(std::string s) { return of_text(Type::BulkString, std::move(s)); }
  static Value simple(std::string s) { return of_text(Type::SimpleString, std::move(s)); }
  static Value error(std::string s) { return of_text(Type::Error, std::move(s)); }
  static Value array(std::vector<Value> items, Type t = Type::Array) {
    Value r;
    r.type = t;
    r.elements = std::move(items);
    return r;
  }

  bool is_nil() const { return type == Type::Nil; }
  bool is_error() const { return type == Type::Error; }
  bool is_string() const { return type == Type::BulkString || type == Type::SimpleString || type == Type::Verbatim; }
  // Array, Set and Push are all sequences of replies.
  bool is_array() const { return type == Type::Array || type == Type::Set || type == Type::Push; }

  // The text of a bulk, simple or verbatim string; nullopt for every other type.
  std::optional<std::string_view> as_string() const {
    if (!is_string()) return std::nullopt;
    return std::string_view(text);
  }

  // A short, single-line rendering for logs and test failures.
  std::string debug() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  static Value make(Type t, int64_t v) {
    Value r;
    r.type = t;
    r.integer = v;
    return r;
  }
};

std::string_view type_name(Value::Type t);

}  // namespace zor::redis
