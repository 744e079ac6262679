#include "querda/row_json.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/utf8.h"

namespace zor::querda {

namespace {

using Json = nlohmann::ordered_json;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a valid JSON number's text is an integer the reader keeps as one
// (fits u64, or is negative and fits i64; "-0" is a float).
bool integer_class(std::string_view raw) {
  for (char c : raw)
    if (c == '.' || c == 'e' || c == 'E') return false;
  if (raw[0] == '-') {
    if (raw == "-0") return false;
    int64_t v;
    const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    return r.ec == std::errc() && r.ptr == raw.data() + raw.size();
  }
  uint64_t v;
  const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  return r.ec == std::errc() && r.ptr == raw.data() + raw.size();
}

// Whether a valid JSON number's text is an integer of at most 18 digits,
// which the reader always keeps as one ("-0" aside).
bool short_integer(std::string_view raw) {
  if (raw.size() > 18 || raw == "-0") return false;
  for (char c : raw)
    if (c == '.' || c == 'e' || c == 'E') return false;
  return true;
}

double float_value(std::string_view raw) {
  double d = 0.0;
  const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero (overflow was refused while scanning).
    return raw[0] == '-' ? -0.0 : 0.0;
  }
  return d;
}

// The bytes of `v` that are '"', '\\' or below 0x20, as their high bits
// (the classic has-zero-byte and has-less-than tests: the lowest byte
// flagged is always such a byte, those above it may be false alarms, and a
// byte with its high bit set is never flagged by itself).
inline uint64_t special_bytes(uint64_t v) {
  static_assert(std::endian::native == std::endian::little, "the first byte in memory is the lowest");
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return ((v - kOnes * 0x20) & ~v & kHigh) | zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\'));
}

// One validating pass over JSON text, the shared part of every scan.
struct Scan {
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && is_ws(s[i])) ++i;
  }
  bool at(char c) const { return i < s.size() && s[i] == c; }

  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }

  // A string at s[i] == '"'. `content` receives the raw text between the
  // quotes; `escaped` whether it holds a backslash.
  bool string(std::string_view& content, bool& escaped) {
    ++i;
    const size_t start = i;
    escaped = false;
    bool high = false;  // the byte check below covers non-ASCII
    uint64_t seen = 0;  // the bytes passed over a word at a time, or-ed: their high bits
    while (true) {
      if (i + 8 <= s.size()) {
        // A word at a time up to the first quote, backslash or control
        // character (the lowest byte flagged is always a true one).
        uint64_t v;
        std::memcpy(&v, s.data() + i, 8);
        const uint64_t special = special_bytes(v);
        if (special == 0) {
          seen |= v;
          i += 8;
          continue;
        }
        const unsigned plain = static_cast<unsigned>(std::countr_zero(special)) / 8;
        seen |= v & ((uint64_t{1} << (8 * plain)) - 1);
        i += plain;
      } else if (i >= s.size()) {
        break;
      }
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) high = true;
      if (c == '\\') {
        escaped = true;
        if (++i >= s.size()) return false;
        const char e = s[i];
        if (e == 'u') {
          if (i + 4 >= s.size()) return false;
          for (int k = 1; k <= 4; ++k)
            if (hex_digit(s[i + k]) < 0) return false;
          i += 4;
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
      }
      ++i;
    }
    if (i >= s.size()) return false;
    content = s.substr(start, i - start);
    ++i;
    if ((seen & 0x8080808080808080ull) != 0) high = true;
    if (high && !is_valid_utf8(content)) return false;
    // Surrogate pairing is checked when unescaping; a skipped string still
    // has to be checked here.
    if (escaped) {
      std::string scratch;
      if (!unescape(content, scratch)) return false;
    }
    return true;
  }

  // The characters of a string's content; false on a lone surrogate.
  static bool unescape(std::string_view content, std::string& out) { return json_unescape(content, out); }

  // A number at s[i]; its raw text. Refuses a value beyond the double range.
  bool number(std::string_view& raw) {
    const size_t start = i;
    if (at('-')) ++i;
    if (i >= s.size()) return false;
    const size_t int_start = i;
    if (s[i] == '0') {
      ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    } else {
      return false;
    }
    const size_t int_digits = i - int_start;
    bool is_float = false;
    if (at('.')) {
      is_float = true;
      ++i;
      const size_t d = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == d) return false;
    }
    if (at('e') || at('E')) {
      is_float = true;
      ++i;
      if (at('+') || at('-')) ++i;
      const size_t d = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == d) return false;
    }
    raw = s.substr(start, i - start);
    if (!is_float && int_digits <= 18) return true;  // fits both 64-bit integer types
    if (is_float || !integer_class(raw)) {
      double d = 0.0;
      const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), d);
      if (r.ec == std::errc::result_out_of_range) {
        // Too large is refused; too small becomes zero. The exponent says which.
        const size_t e = raw.find_first_of("eE");
        if (e == std::string_view::npos || raw[e + 1] != '-') return false;
      } else if (std::isinf(d)) {
        return false;
      }
    }
    return true;
  }

  // Validates any value; `depth` counts the containers around it.
  bool skip(size_t depth) {
    ws();
    if (i >= s.size()) return false;
    std::string_view tmp;
    bool esc;
    switch (s[i]) {
      case '{': {
        if (depth + 1 > kRowJsonMaxDepth) return false;
        ++i;
        ws();
        if (at('}')) {
          ++i;
          return true;
        }
        while (true) {
          ws();
          if (!at('"') || !string(tmp, esc)) return false;
          ws();
          if (!at(':')) return false;
          ++i;
          if (!skip(depth + 1)) return false;
          ws();
          if (at(',')) {
            ++i;
            continue;
          }
          if (at('}')) {
            ++i;
            return true;
          }
          return false;
        }
      }
      case '[': {
        if (depth + 1 > kRowJsonMaxDepth) return false;
        ++i;
        ws();
        if (at(']')) {
          ++i;
          return true;
        }
        while (true) {
          if (!skip(depth + 1)) return false;
          ws();
          if (at(',')) {
            ++i;
            continue;
          }
          if (at(']')) {
            ++i;
            return true;
          }
          return false;
        }
      }
      case '"': return string(tmp, esc);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(tmp);
    }
  }

  bool finish() {
    ws();
    return i == s.size();
  }
};

// The key of a member, unescaped only when it must be.
std::string_view key_text(std::string_view content, bool escaped, std::string& scratch) {
  if (!escaped) return content;
  scratch.clear();
  Scan::unescape(content, scratch);
  return scratch;
}

}  // namespace

// ---- RowLeaves ---------------------------------------------------------------

struct LeafScanner {
  Scan sc;
  RowLeaves& out;
  bool ambiguous = false;
  std::string key_scratch;
  std::vector<std::pair<size_t, size_t>> keys;  // this object's key texts in the arena, for duplicates

  size_t put(std::string_view text) {
    const size_t off = out.arena_.size();
    out.arena_.append(text);
    return off;
  }

  bool object(size_t depth) {
    if (depth > kRowJsonMaxDepth) return false;
    ++sc.i;
    sc.ws();
    if (sc.at('}')) {
      ++sc.i;
      return true;
    }
    const size_t keys_base = keys.size();
    while (true) {
      sc.ws();
      std::string_view content;
      bool esc;
      if (!sc.at('"') || !sc.string(content, esc)) return false;
      const std::string_view key = key_text(content, esc, key_scratch);
      if (key.find('.') != std::string_view::npos) ambiguous = true;
      // A member given twice: the house reader keeps the last value.
      const auto key_off = put(key);
      // Past a few dozen members the exact reader is cheaper than comparing.
      if (keys.size() - keys_base > 64) ambiguous = true;
      for (size_t k = keys_base; k < keys.size() && !ambiguous; ++k)
        if (out.view(keys[k].first, keys[k].second) == key) ambiguous = true;
      keys.emplace_back(key_off, static_cast<size_t>(key.size()));
      sc.ws();
      if (!sc.at(':')) return false;
      ++sc.i;
      sc.ws();
      if (sc.i >= sc.s.size()) return false;
      const size_t path_len = out.path_.size();
      out.path_.append(key);
      if (!member_value(depth)) return false;
      out.path_.resize(path_len);
      sc.ws();
      if (sc.at(',')) {
        ++sc.i;
        continue;
      }
      if (sc.at('}')) {
        ++sc.i;
        keys.resize(keys_base);
        return true;
      }
      return false;
    }
  }

  void leaf(std::string_view text) {
    RowLeaves::Leaf l;
    l.name_off = put(out.path_);
    l.name_len = static_cast<size_t>(out.path_.size());
    l.text_off = put(text);
    l.text_len = static_cast<size_t>(text.size());
    out.leaves_.push_back(l);
  }

  bool member_value(size_t depth) {
    std::string_view raw;
    bool esc;
    switch (sc.s[sc.i]) {
      case '{': {
        out.path_.push_back('.');
        return object(depth + 1);
      }
      case '[': return sc.skip(depth);
      case '"': {
        if (!sc.string(raw, esc)) return false;
        if (!esc) {
          leaf(raw);
        } else {
          key_scratch.clear();
          Scan::unescape(raw, key_scratch);
          leaf(key_scratch);
        }
        return true;
      }
      case 't':
        if (!sc.literal("true")) return false;
        leaf("true");
        return true;
      case 'f':
        if (!sc.literal("false")) return false;
        leaf("false");
        return true;
      case 'n': return sc.literal("null");
      default:
        if (!sc.number(raw)) return false;
        if (integer_class(raw)) {
          leaf(raw);
        } else {
          leaf(canonical_number(raw));
        }
        return true;
    }
  }
};

bool RowLeaves::read(std::string_view payload) {
  arena_.clear();
  leaves_.clear();
  path_.clear();
  LeafScanner ls{Scan{payload, 0}, *this};
  ls.sc.ws();
  if (!ls.sc.at('{')) return false;  // not an object: the view adds nothing either way
  const bool ok = ls.object(1) && ls.sc.finish();
  if (!ok) {
    arena_.clear();
    leaves_.clear();
    return false;
  }
  if (ls.ambiguous) return read_exact(payload);
  return true;
}

bool RowLeaves::read_exact(std::string_view payload) {
  arena_.clear();
  leaves_.clear();
  path_.clear();
  auto doc = json_read(payload, JsonReadOptions{kRowJsonMaxDepth, DuplicateKeys::LastWins});
  if (!doc || !doc->is_object()) return false;
  auto put = [&](std::string_view text) {
    const auto off = static_cast<size_t>(arena_.size());
    arena_.append(text);
    return off;
  };
  auto walk = [&](auto& self, const Json& obj) -> void {
    std::vector<std::pair<const std::string*, const Json*>> members;
    for (auto it = obj.begin(); it != obj.end(); ++it) members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (const auto& [key, value] : members) {
      const size_t len = path_.size();
      path_ += *key;
      std::string text;
      bool add = true;
      switch (value->type()) {
        case Json::value_t::object:
          path_ += '.';
          self(self, *value);
          add = false;
          break;
        case Json::value_t::boolean: text = value->template get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_unsigned: text = std::to_string(value->template get<uint64_t>()); break;
        case Json::value_t::number_integer: text = std::to_string(value->template get<int64_t>()); break;
        case Json::value_t::number_float: text = json_write(*value); break;
        case Json::value_t::string: text = value->template get<std::string>(); break;
        default: add = false; break;
      }
      if (add) {
        Leaf l;
        l.name_off = put(path_);
        l.name_len = static_cast<size_t>(path_.size());
        l.text_off = put(text);
        l.text_len = static_cast<size_t>(text.size());
        leaves_.push_back(l);
      }
      path_.resize(len);
    }
  };
  walk(walk, *doc);
  return true;
}

std::optional<std::string_view> RowLeaves::last(std::string_view name) const {
  for (size_t i = leaves_.size(); i-- > 0;)
    if (this->name(i) == name) return text(i);
  return std::nullopt;
}

namespace {

// Member names are short: a byte loop beats the library call.
bool same_text(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

}  // namespace

// ---- NamedLeaves ---------------------------------------------------------------

NamedLeaves::NamedLeaves(std::vector<std::string> names) : names_(std::move(names)) {
  assert(names_.size() <= kMaxNames);
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  found_.resize(names_.size());
}

size_t NamedLeaves::index_of(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i].size() == name.size() && same_text(names_[i].data(), name.data(), name.size())) return i;
  return std::string_view::npos;
}

std::optional<std::string_view> NamedLeaves::text(size_t i) const {
  if (i >= found_.size()) return std::nullopt;
  const Text& t = found_[i];
  switch (t.where) {
    case Where::None: return std::nullopt;
    case Where::Payload: return payload_.substr(t.off, t.len);
    case Where::Arena: return std::string_view(arena_).substr(t.off, t.len);
    case Where::True: return "true";
    case Where::False: return "false";
  }
  return std::nullopt;
}

// The walk of NamedLeaves: an object is entered only on the way to a wanted
// name. `cands` holds, as bits, the names still reachable inside the
// current object; every one of them starts with the object's path followed
// by ".", `off` bytes in all.
struct NamedScanner {
  Scan sc;
  NamedLeaves& out;
  bool ambiguous = false;
  std::string scratch;

  void put(size_t idx, std::string_view text, bool in_payload) {
    NamedLeaves::Text& t = out.found_[idx];
    if (in_payload) {
      t = {NamedLeaves::Where::Payload, static_cast<size_t>(text.data() - sc.s.data()), text.size()};
      return;
    }
    t = {NamedLeaves::Where::Arena, out.arena_.size(), text.size()};
    out.arena_.append(text);
  }

  bool object(size_t depth, uint64_t cands, size_t off) {
    if (depth > kRowJsonMaxDepth) return false;
    ++sc.i;
    sc.ws();
    if (sc.at('}')) {
      ++sc.i;
      return true;
    }
    uint64_t seen = 0;  // names a member of this object has led to
    while (true) {
      sc.ws();
      std::string_view content;
      bool esc;
      if (!sc.at('"') || !sc.string(content, esc)) return false;
      const std::string_view key = key_text(content, esc, scratch);
      // The names this member's path is, or leads to.
      uint64_t leaf = 0, inner = 0;
      for (uint64_t c = cands; c != 0; c &= c - 1) {
        const int n = std::countr_zero(c);
        const std::string& w = out.names_[static_cast<size_t>(n)];
        const size_t end = off + key.size();
        // Where the key would end in the name is checked first: it rules
        // out most members without comparing their text.
        if (w.size() < end || (w.size() > end && w[end] != '.')) continue;
        if (!same_text(w.data() + off, key.data(), key.size())) continue;
        (w.size() == end ? leaf : inner) |= uint64_t{1} << n;
      }
      const uint64_t hit = leaf | inner;
      if (hit != 0 && ((hit & seen) != 0 || key.find('.') != std::string_view::npos)) {
        ambiguous = true;
        return false;
      }
      seen |= hit;
      sc.ws();
      if (!sc.at(':')) return false;
      ++sc.i;
      sc.ws();
      if (sc.i >= sc.s.size()) return false;
      if (hit == 0) {
        if (!sc.skip(depth)) return false;
      } else if (!member_value(depth, leaf, inner, off + key.size() + 1)) {
        return false;
      }
      sc.ws();
      if (sc.at(',')) {
        ++sc.i;
        continue;
      }
      if (sc.at('}')) {
        ++sc.i;
        return true;
      }
      return false;
    }
  }

  // A member on the way: a leaf when `leaf` names it (one bit, the names
  // being distinct), an object entered when `inner` names something inside.
  bool member_value(size_t depth, uint64_t leaf, uint64_t inner, size_t inner_off) {
    const size_t idx = static_cast<size_t>(std::countr_zero(leaf));
    std::string_view raw;
    bool esc;
    switch (sc.s[sc.i]) {
      case '{':
        if (inner == 0) return sc.skip(depth);
        return object(depth + 1, inner, inner_off);
      case '[': return sc.skip(depth);
      case '"':
        if (!sc.string(raw, esc)) return false;
        if (leaf == 0) return true;
        if (!esc) {
          put(idx, raw, true);
        } else {
          scratch.clear();
          Scan::unescape(raw, scratch);
          put(idx, scratch, false);
        }
        return true;
      case 't':
        if (!sc.literal("true")) return false;
        if (leaf != 0) out.found_[idx] = {NamedLeaves::Where::True, 0, 0};
        return true;
      case 'f':
        if (!sc.literal("false")) return false;
        if (leaf != 0) out.found_[idx] = {NamedLeaves::Where::False, 0, 0};
        return true;
      case 'n': return sc.literal("null");
      default:
        if (!sc.number(raw)) return false;
        if (leaf == 0) return true;
        if (short_integer(raw) || integer_class(raw)) {
          put(idx, raw, true);
        } else {
          put(idx, canonical_number(raw), false);
        }
        return true;
    }
  }
};

NamedLeaves::Outcome NamedLeaves::read(std::string_view payload) {
  for (Text& t : found_) t = Text{};
  arena_.clear();
  payload_ = payload;
  NamedScanner ns{Scan{payload, 0}, *this};
  ns.sc.ws();
  if (!ns.sc.at('{')) return Outcome::NotObject;
  const uint64_t all = names_.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << names_.size()) - 1;
  const bool ok = ns.object(1, all, 0) && ns.sc.finish();
  if (ns.ambiguous) return Outcome::Ambiguous;
  if (!ok) {
    for (Text& t : found_) t = Text{};
    return Outcome::NotObject;
  }
  return Outcome::Read;
}

// ---- paths ---------------------------------------------------------------------

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

namespace {

struct PathScanner {
  Scan sc;
  const std::vector<std::string>& segs;
  std::optional<JsonValue> found;
  std::string scratch;

  static JsonValue::Type type_of(char c) {
    switch (c) {
      case '{': return JsonValue::Type::Object;
      case '[': return JsonValue::Type::Array;
      case '"': return JsonValue::Type::String;
      case 't': return JsonValue::Type::True;
      case 'f': return JsonValue::Type::False;
      case 'n': return JsonValue::Type::Null;
      default: return JsonValue::Type::Number;
    }
  }

  // An object on the path, `level` segments matched so far.
  bool object(size_t depth, size_t level) {
    if (depth > kRowJsonMaxDepth) return false;
    ++sc.i;
    sc.ws();
    if (sc.at('}')) {
      ++sc.i;
      return true;
    }
    while (true) {
      sc.ws();
      std::string_view content;
      bool esc;
      if (!sc.at('"') || !sc.string(content, esc)) return false;
      const bool hit = key_text(content, esc, scratch) == segs[level];
      sc.ws();
      if (!sc.at(':')) return false;
      ++sc.i;
      sc.ws();
      if (sc.i >= sc.s.size()) return false;
      if (hit) {
        // A later member of the same name replaces what an earlier one gave.
        found.reset();
        if (level + 1 == segs.size()) {
          const size_t start = sc.i;
          const JsonValue::Type t = type_of(sc.s[sc.i]);
          if (!sc.skip(depth)) return false;
          found = JsonValue{t, sc.s.substr(start, sc.i - start)};
        } else if (sc.s[sc.i] == '{') {
          if (!object(depth + 1, level + 1)) return false;
        } else if (!sc.skip(depth)) {
          return false;
        }
      } else if (!sc.skip(depth)) {
        return false;
      }
      sc.ws();
      if (sc.at(',')) {
        ++sc.i;
        continue;
      }
      if (sc.at('}')) {
        ++sc.i;
        return true;
      }
      return false;
    }
  }
};

void write_canonical(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      for (size_t k = 0; k < members.size(); ++k) {
        if (k) out += ',';
        append_json_string(out, *members[k].first);
        out += ':';
        write_canonical(*members[k].second, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (size_t k = 0; k < v.size(); ++k) {
        if (k) out += ',';
        write_canonical(v[k], out);
      }
      out += ']';
      return;
    }
    default: out += json_write(v); return;
  }
}

}  // namespace

std::optional<JsonValue> find_path(std::string_view payload, const std::vector<std::string>& segments) {
  PathScanner ps{Scan{payload, 0}, segments, std::nullopt, {}};
  ps.sc.ws();
  bool ok;
  if (ps.sc.at('{') && !segments.empty()) {
    ok = ps.object(1, 0);
  } else {
    ok = ps.sc.skip(0);
  }
  if (!ok || !ps.sc.finish()) return std::nullopt;
  return ps.found;
}

std::string canonical_number(std::string_view raw) {
  if (integer_class(raw)) return std::string(raw);
  return json_write(Json(float_value(raw)));
}

double number_value(std::string_view raw) {
  if (integer_class(raw)) {
    if (raw[0] == '-') {
      int64_t v = 0;
      std::from_chars(raw.data(), raw.data() + raw.size(), v);
      return static_cast<double>(v);
    }
    uint64_t v = 0;
    std::from_chars(raw.data(), raw.data() + raw.size(), v);
    return static_cast<double>(v);
  }
  return float_value(raw);
}

std::string canonical_json(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::True: return "true";
    case JsonValue::Type::False: return "false";
    case JsonValue::Type::Number: return canonical_number(v.raw);
    case JsonValue::Type::String: {
      std::string text;
      Scan::unescape(v.raw.substr(1, v.raw.size() - 2), text);
      std::string out;
      append_json_string(out, text);
      return out;
    }
    case JsonValue::Type::Array:
    case JsonValue::Type::Object: break;
  }
  auto doc = json_read(v.raw, JsonReadOptions{kRowJsonMaxDepth, DuplicateKeys::LastWins});
  if (!doc) return "null";  // cannot happen: the value was validated
  std::string out;
  write_canonical(*doc, out);
  return out;
}

}  // namespace zor::querda
