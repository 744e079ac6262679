#include "base/json_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace zor {
namespace {

using Json = nlohmann::ordered_json;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Finds earlier keys of one object. A linear scan while the object is small;
// past kLinearLimit members a hash index, so a hostile object with many keys
// costs linear time, not quadratic.
class KeyIndex {
 public:
  template <class KeyAt>
  std::optional<size_t> find(std::string_view key, size_t count, KeyAt key_at) const {
    if (!active_) {
      for (size_t k = 0; k < count; ++k) {
        if (key_at(k) == key) return k;
      }
      return std::nullopt;
    }
    const auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // Called after the member at count-1 was added.
  template <class KeyAt>
  void added(size_t count, KeyAt key_at) {
    if (active_) {
      map_.emplace(std::string(key_at(count - 1)), count - 1);
    } else if (count > kLinearLimit) {
      active_ = true;
      for (size_t k = 0; k < count; ++k) map_.emplace(std::string(key_at(k)), k);
    }
  }

 private:
  static constexpr size_t kLinearLimit = 16;
  bool active_ = false;
  std::unordered_map<std::string, size_t> map_;
};

class Reader {
 public:
  Reader(std::string_view text, size_t pos, const JsonReadOptions& options)
      : s_(text), i_(pos), opt_(options), key_views_(key_scratch()) {
    key_views_.clear();
  }
  ~Reader() {
    // The scratch stays with the thread for the next reader, unless one
    // unusually large object grew it.
    key_views_.clear();
    if (key_views_.capacity() > kKeepKeyViews) std::vector<std::string_view>().swap(key_views_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  size_t pos() const { return i_; }
  size_t error_offset() const { return err_off_; }
  std::string take_error_message() { return std::move(err_msg_); }

  void skip_ws() {
    while (i_ < s_.size() && is_json_ws(s_[i_])) ++i_;
  }

  // Build = false only validates; `out` is then null.
  template <bool Build>
  bool value(Json* out) {
    skip_ws();
    if (i_ >= s_.size()) return fail(i_, "EOF while parsing a value");
    switch (s_[i_]) {
      case '{': return object<Build>(out);
      case '[': return array<Build>(out);
      case '"': {
        if constexpr (Build) {
          std::string str;
          if (!string(&str)) return false;
          *out = std::move(str);
          return true;
        } else {
          return string(nullptr);
        }
      }
      case 't': return literal<Build>("true", out, Json(true));
      case 'f': return literal<Build>("false", out, Json(false));
      case 'n': return literal<Build>("null", out, Json(nullptr));
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return number<Build>(out);
        return fail(i_, "expected value");
    }
  }

 private:
  bool fail(size_t offset, std::string message) {
    err_off_ = offset;
    err_msg_ = std::move(message);
    return false;
  }

  bool enter(size_t at) {
    if (++depth_ > opt_.max_depth) return fail(at, "recursion limit exceeded");
    return true;
  }

  template <bool Build>
  bool literal(std::string_view word, Json* out, Json v) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return fail(s_.size(), "EOF while parsing a value");
      if (s_[i_ + k] != word[k]) return fail(i_ + k, "expected `" + std::string(word) + "`");
    }
    i_ += word.size();
    if constexpr (Build) *out = std::move(v);
    return true;
  }

  template <bool Build>
  bool number(Json* out) {
    const size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return fail(i_, "EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && is_digit(s_[i_])) return fail(i_, "invalid number");
    } else if (is_digit(s_[i_])) {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      return fail(i_, "invalid number");
    }
    const size_t int_end = i_;
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail(i_, "invalid number");
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    size_t exp_start = 0;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail(i_, "invalid number");
      exp_start = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }

    const std::string_view digits = s_.substr(negative ? start + 1 : start, int_end - (negative ? start + 1 : start));
    if (integral) {
      uint64_t mag = 0;
      bool fits = true;
      // Up to 19 digits always fit in 64 bits (10^19 - 1 < 2^64): no check
      // per digit; longer ones are checked as they accumulate.
      constexpr size_t kAlwaysFits = 19;
      if (digits.size() <= kAlwaysFits) {
        for (char c : digits) mag = mag * 10 + static_cast<uint64_t>(c - '0');
      } else {
        for (char c : digits) {
          const uint64_t d = static_cast<uint64_t>(c - '0');
          if (mag > (UINT64_MAX - d) / 10) {
            fits = false;
            break;
          }
          mag = mag * 10 + d;
        }
      }
      if (fits && !negative) {
        if constexpr (Build) *out = Json(static_cast<Json::number_unsigned_t>(mag));
        return true;
      }
      // "-0" has no signed-integer form that keeps its sign, so it joins
      // the floats along with magnitudes beyond i64.
      constexpr uint64_t kI64MinMagnitude = uint64_t{1} << 63;
      if (fits && negative && mag != 0 && mag <= kI64MinMagnitude) {
        const int64_t v = mag == kI64MinMagnitude ? INT64_MIN : -static_cast<int64_t>(mag);
        if constexpr (Build) *out = Json(static_cast<Json::number_integer_t>(v));
        return true;
      }
    }

    double d = 0;
    const auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + i_, d, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      if (decimal_exponent(start, int_end, exp_start) > 0) return fail(start, "number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != s_.data() + i_ || !std::isfinite(d)) {
      return fail(start, "number out of range");
    }
    if constexpr (Build) *out = Json(d);
    return true;
  }

  // Rough decimal exponent of the number's leading significant digit: only
  // its sign matters, to tell an overflow from an underflow when the exact
  // conversion reports "out of range".
  int64_t decimal_exponent(size_t start, size_t int_end, size_t exp_start) const {
    size_t k = s_[start] == '-' ? start + 1 : start;
    int64_t e = 0;
    while (k < int_end && s_[k] == '0') ++k;
    if (k < int_end) {
      e = static_cast<int64_t>(int_end - k) - 1;
    } else if (int_end < s_.size() && s_[int_end] == '.') {
      size_t f = int_end + 1;
      e = -1;
      while (f < s_.size() && s_[f] == '0') {
        --e;
        ++f;
      }
    }
    if (exp_start != 0) {
      const bool neg_exp = s_[exp_start - 1] == '-';
      int64_t x = 0;
      for (size_t p = exp_start; p < s_.size() && is_digit(s_[p]); ++p) {
        x = std::min<int64_t>(x * 10 + (s_[p] - '0'), int64_t{1} << 40);
      }
      e += neg_exp ? -x : x;
    }
    return e;
  }

  // Skips whole 8-byte words of plain string bytes (0x20..0x7f except '"'
  // and '\\') from `at`; the byte loop after it decides the rest, so a word
  // this lets through must hold no byte that loop would stop at.
  size_t plain_run_end(size_t at) const {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    // Nonzero iff some byte of x is zero.
    const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (s_.size() - at >= 8) {
      uint64_t w;
      std::memcpy(&w, s_.data() + at, 8);
      // A byte below 0x20 or from 0x80 up: (b & 0xe0) == 0 or b & 0x80.
      const uint64_t control_or_high = has_zero(w & 0xe0e0e0e0e0e0e0e0ULL) | (w & kHigh);
      if (control_or_high | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) break;
      at += 8;
    }
    return at;
  }

  // At the opening quote. `out` may be null (validation only).
  bool string(std::string* out) {
    ++i_;
    saw_escape_ = false;
    for (;;) {
      const size_t run = i_;
      i_ = plain_run_end(i_);
      while (i_ < s_.size()) {
        const auto c = static_cast<uint8_t>(s_[i_]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++i_;
      }
      if (out) out->append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return fail(s_.size(), "EOF while parsing a string");
      const auto c = static_cast<uint8_t>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        saw_escape_ = true;
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return fail(i_, "control character (\\u0000-\\u001F) found while parsing a string");
      const size_t n = utf8_sequence_length(s_, i_);
      if (n == 0) return fail(i_, "invalid UTF-8 in string");
      if (out) out->append(s_.data() + i_, n);
      i_ += n;
    }
  }

  // At the backslash.
  bool escape(std::string* out) {
    ++i_;
    if (i_ >= s_.size()) return fail(s_.size(), "EOF while parsing a string");
    char simple = 0;
    switch (s_[i_]) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail(i_, "invalid escape");
    }
    if (simple != 0) {
      if (out) out->push_back(simple);
      ++i_;
      return true;
    }
    const size_t escape_start = i_ - 1;
    ++i_;
    uint32_t cp = 0;
    if (!hex4(&cp)) return false;
    if (cp >= 0xdc00 && cp <= 0xdfff) return fail(escape_start, "lone trailing surrogate in hex escape");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      // Only the low half of a pair may follow, as another \u escape.
      for (char expected : {'\\', 'u'}) {
        if (i_ >= s_.size()) return fail(s_.size(), "EOF while parsing a string");
        if (s_[i_] != expected) return fail(escape_start, "lone leading surrogate in hex escape");
        ++i_;
      }
      uint32_t low = 0;
      if (!hex4(&low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return fail(escape_start, "lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    if (out) append_utf8(*out, cp);
    return true;
  }

  // After "\u": exactly four hex digits.
  bool hex4(uint32_t* cp) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (i_ >= s_.size()) return fail(s_.size(), "EOF while parsing a string");
      const char c = s_[i_];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return fail(i_, "invalid escape");
      }
      v = (v << 4) | d;
    }
    *cp = v;
    return true;
  }

  template <bool Build>
  bool array(Json* out) {
    if (!enter(i_)) return false;
    ++i_;
    Json::array_t* items = nullptr;
    if constexpr (Build) {
      *out = Json::array();
      items = out->get_ptr<Json::array_t*>();
    }
    skip_ws();
    if (i_ >= s_.size()) return fail(s_.size(), "EOF while parsing an array");
    if (s_[i_] == ']') {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      if constexpr (Build) {
        Json item;
        if (!value<true>(&item)) return false;
        items->push_back(std::move(item));
      } else {
        if (!value<false>(nullptr)) return false;
      }
      skip_ws();
      if (i_ >= s_.size()) return fail(s_.size(), "EOF while parsing an array");
      if (s_[i_] == ']') {
        ++i_;
        --depth_;
        return true;
      }
      if (s_[i_] != ',') return fail(i_, "expected `,` or `]`");
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') return fail(i_, "trailing comma");
    }
  }

  template <bool Build>
  bool object(Json* out) {
    if (!enter(i_)) return false;
    ++i_;
    // Members are collected first and moved into the object once its size
    // is known: the object's storage holds pairs with a const key, which a
    // growing vector would copy (deeply) instead of moving.
    std::vector<std::pair<std::string, Json>> members;
    // Validation with DuplicateKeys::Error only: this object's keys are
    // key_views_[keys_base, end), views of the text itself unless a key holds
    // an escape (then of its decoded copy in escaped_keys_). Nested objects
    // push theirs above and drop them when they close.
    const size_t keys_base = key_views_.size();
    KeyIndex index;
    const bool need_keys = Build ? opt_.duplicates != DuplicateKeys::KeepAll : opt_.duplicates == DuplicateKeys::Error;
    const auto key_at = [&](size_t k) -> std::string_view {
      if constexpr (Build) {
        return members[k].first;
      } else {
        return key_views_[keys_base + k];
      }
    };
    const auto count = [&]() -> size_t { return Build ? members.size() : key_views_.size() - keys_base; };

    skip_ws();
    if (i_ >= s_.size()) return fail(s_.size(), "EOF while parsing an object");
    if (s_[i_] != '}') {
      for (;;) {
        skip_ws();
        if (i_ >= s_.size()) return fail(s_.size(), "EOF while parsing an object");
        if (s_[i_] != '"') return fail(i_, "key must be a string");
        const size_t key_start = i_;
        std::string key;
        std::string_view key_view;
        if (Build) {
          if (!string(&key)) return false;
          key_view = key;
        } else {
          if (!string(nullptr)) return false;
          if (need_keys) key_view = validated_key(key_start);
        }
        std::optional<size_t> earlier;
        if (need_keys) {
          earlier = index.find(key_view, count(), key_at);
          if (earlier && opt_.duplicates == DuplicateKeys::Error) {
            return fail(key_start, "duplicate field `" + std::string(key_view) + "`");
          }
        }
        skip_ws();
        if (i_ >= s_.size()) return fail(s_.size(), "EOF while parsing an object");
        if (s_[i_] != ':') return fail(i_, "expected `:`");
        ++i_;
        if constexpr (Build) {
          Json v;
          if (!value<true>(&v)) return false;
          if (!earlier) {
            members.emplace_back(std::move(key), std::move(v));
            if (need_keys) index.added(members.size(), key_at);
          } else if (opt_.duplicates == DuplicateKeys::LastWins) {
            members[*earlier].second = std::move(v);
          }
        } else {
          if (!value<false>(nullptr)) return false;
          if (need_keys && !earlier) {
            key_views_.push_back(key_view);
            index.added(count(), key_at);
          }
        }
        skip_ws();
        if (i_ >= s_.size()) return fail(s_.size(), "EOF while parsing an object");
        if (s_[i_] == '}') break;
        if (s_[i_] != ',') return fail(i_, "expected `,` or `}`");
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return fail(i_, "trailing comma");
      }
    }
    ++i_;
    --depth_;
    if constexpr (!Build) key_views_.resize(keys_base);
    if constexpr (Build) {
      *out = Json::object();
      auto& storage = static_cast<Json::object_t::Container&>(*out->get_ptr<Json::object_t*>());
      storage.reserve(members.size());
      for (auto& [k, v] : members) storage.emplace_back(std::move(k), std::move(v));
    }
    return true;
  }

  // The decoded text of the key validated just now (from its opening quote
  // at `start` to i_): the raw bytes when it holds no escape (they are then
  // the key), else a decoded copy that lives as long as the reader.
  std::string_view validated_key(size_t start) {
    const std::string_view raw = s_.substr(start + 1, i_ - start - 2);
    if (!saw_escape_) return raw;
    const size_t end = i_;
    i_ = start;
    auto decoded = std::make_unique<std::string>();
    (void)string(decoded.get());  // validated just above: cannot fail
    i_ = end;
    escaped_keys_.push_back(std::move(decoded));
    return *escaped_keys_.back();
  }

  std::string_view s_;
  size_t i_;
  const JsonReadOptions& opt_;
  bool saw_escape_ = false;  // whether the string read last held an escape
  // Views of validated keys, a per-thread scratch: one reader at a time runs
  // on a thread (reading calls nothing that reads), so readers can share it
  // and validating a document allocates nothing for its keys.
  static constexpr size_t kKeepKeyViews = 4096;
  static std::vector<std::string_view>& key_scratch() {
    thread_local std::vector<std::string_view> scratch;
    return scratch;
  }
  std::vector<std::string_view>& key_views_;
  std::vector<std::unique_ptr<std::string>> escaped_keys_;
  size_t depth_ = 0;
  size_t err_off_ = 0;
  std::string err_msg_;
};

// Integer class of a number for strict equality: 0 = non-negative integer,
// 1 = negative integer, 2 = float, -1 = not a number.
int number_class(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_unsigned: return 0;
    case Json::value_t::number_integer: return v.get_ref<const Json::number_integer_t&>() >= 0 ? 0 : 1;
    case Json::value_t::number_float: return 2;
    default: return -1;
  }
}

bool objects_equal(const Json::object_t& a, const Json::object_t& b) {
  if (a.size() != b.size()) return false;
  constexpr size_t kLinearLimit = 32;
  if (a.size() <= kLinearLimit) {
    for (const auto& [k, v] : a) {
      const auto it = b.find(k);
      if (it == b.end() || !json_strict_equal(v, it->second)) return false;
    }
    return true;
  }
  std::vector<const Json::object_t::value_type*> sorted;
  sorted.reserve(b.size());
  for (const auto& m : b) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](auto* x, auto* y) { return x->first < y->first; });
  for (const auto& [k, v] : a) {
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), k,
                                     [](auto* m, const std::string& key) { return m->first < key; });
    if (it == sorted.end() || (*it)->first != k || !json_strict_equal(v, (*it)->second)) return false;
  }
  return true;
}

}  // namespace

std::string JsonError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonError json_error_at(std::string_view text, size_t offset, std::string message) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  size_t column = 1;
  for (size_t k = line_start; k < offset; ++k) {
    if ((static_cast<uint8_t>(text[k]) & 0xc0) != 0x80) ++column;  // continuation bytes share a column
  }
  return JsonError{std::move(message), line, column};
}

Result<nlohmann::ordered_json, JsonError> json_read(std::string_view text, JsonReadOptions options) {
  Reader r(text, 0, options);
  Json v;
  if (!r.value<true>(&v)) return Err(json_error_at(text, r.error_offset(), r.take_error_message()));
  r.skip_ws();
  if (r.pos() < text.size()) return Err(json_error_at(text, r.pos(), "trailing characters"));
  return v;
}

Result<size_t, JsonError> json_value_extent(std::string_view text, size_t pos, JsonReadOptions options) {
  Reader r(text, std::min(pos, text.size()), options);
  if (!r.value<false>(nullptr)) return Err(json_error_at(text, r.error_offset(), r.take_error_message()));
  return r.pos();
}

bool json_strict_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  const int ca = number_class(a);
  if (ca >= 0) {
    if (ca != number_class(b)) return false;
    switch (ca) {
      case 0: return a.get<uint64_t>() == b.get<uint64_t>();
      case 1: return a.get<int64_t>() == b.get<int64_t>();
      default: return a.get_ref<const Json::number_float_t&>() == b.get_ref<const Json::number_float_t&>();
    }
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t k = 0; k < x.size(); ++k) {
        if (!json_strict_equal(x[k], y[k])) return false;
      }
      return true;
    }
    case Json::value_t::object:
      return objects_equal(a.get_ref<const Json::object_t&>(), b.get_ref<const Json::object_t&>());
    default: return a == b;  // binary, discarded: never produced by the reader
  }
}

std::string json_write(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zor

namespace zor {

bool json_unescape(std::string_view content, std::string& out) {
  auto hex4 = [&](size_t at, uint32_t& v) {
    if (at + 4 > content.size()) return false;
    v = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = content[at + j];
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else return false;
      v = v * 16 + d;
    }
    return true;
  };
  for (size_t k = 0; k < content.size(); ++k) {
    const char c = content[k];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++k >= content.size()) return false;
    switch (content[k]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp;
        if (!hex4(k + 1, cp)) return false;
        k += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo;
          if (k + 2 >= content.size() || content[k + 1] != '\\' || content[k + 2] != 'u' || !hex4(k + 3, lo) ||
              lo < 0xDC00 || lo > 0xDFFF)
            return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          k += 6;
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace zor
