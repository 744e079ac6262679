#include "capability/tag.h"

#include <charconv>

#include "base/debug_text.h"
#include "base/hash.h"

namespace zor::capability {

namespace {
constexpr std::array<std::string_view, 4> kAxisNames = {"hardware", "software", "devices", "vaultmere"};
}

std::string_view axis_name(TagAxis a) { return kAxisNames[static_cast<size_t>(a) & 3]; }

std::optional<TagAxis> axis_from_name(std::string_view name) {
  for (size_t i = 0; i < kAxisNames.size(); ++i) {
    if (kAxisNames[i] == name) return static_cast<TagAxis>(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> reserved_prefix_of(std::string_view text) {
  for (std::string_view p : kReservedPrefixes) {
    if (text.starts_with(p)) return p;
  }
  return std::nullopt;
}

std::string TagError::display() const {
  if (kind == Kind::Empty) return "capability tag must be non-empty";
  return "tag " + debug_str(tag) + " starts with reserved prefix " + debug_str(prefix) +
         "; user code cannot emit reserved-prefix tags";
}

Tag Tag::axis_flag(TagAxis axis, std::string key) {
  Tag t;
  t.kind_ = Kind::AxisFlag;
  t.axis_ = axis;
  t.a_ = std::move(key);
  return t;
}

Tag Tag::axis_value(TagAxis axis, std::string key, std::string value, TagSeparator sep) {
  Tag t;
  t.kind_ = Kind::AxisValue;
  t.axis_ = axis;
  t.a_ = std::move(key);
  t.b_ = std::move(value);
  t.sep_ = sep;
  return t;
}

Tag Tag::reserved(std::string_view prefix, std::string body) {
  Tag t;
  t.kind_ = Kind::Reserved;
  t.a_ = std::string(prefix);
  t.b_ = std::move(body);
  return t;
}

Tag Tag::plain(std::string text) {
  Tag t;
  t.kind_ = Kind::Plain;
  t.a_ = std::move(text);
  return t;
}

Result<Tag, TagError> Tag::parse(std::string_view text) {
  if (text.empty()) return Err(TagError{});
  if (auto p = reserved_prefix_of(text)) return reserved(*p, std::string(text.substr(p->size())));
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return plain(std::string(text));
  auto axis = axis_from_name(text.substr(0, dot));
  if (!axis) return plain(std::string(text));
  std::string_view rest = text.substr(dot + 1);
  const size_t split = rest.find_first_of("=:");
  if (split == std::string_view::npos) return axis_flag(*axis, std::string(rest));
  return axis_value(*axis, std::string(rest.substr(0, split)), std::string(rest.substr(split + 1)),
                    rest[split] == '=' ? TagSeparator::Equals : TagSeparator::Colon);
}

Result<Tag, TagError> Tag::parse_user(std::string_view text) {
  if (auto p = reserved_prefix_of(text)) {
    return Err(TagError{TagError::Kind::ReservedPrefix, std::string(*p), std::string(text)});
  }
  return parse(text);
}

void Tag::append_text(std::string& out) const {
  switch (kind_) {
    case Kind::AxisFlag:
      out += axis_name(axis_);
      out += '.';
      out += a_;
      return;
    case Kind::AxisValue:
      out += axis_name(axis_);
      out += '.';
      out += a_;
      out += sep_ == TagSeparator::Equals ? '=' : ':';
      out += b_;
      return;
    case Kind::Reserved:
      out += a_;
      out += b_;
      return;
    case Kind::Plain:
      out += a_;
      return;
  }
}

std::string Tag::to_text() const {
  std::string out;
  append_text(out);
  return out;
}

size_t TagHash::operator()(const Tag& t) const noexcept {
  // Over the members equality compares, without building the text.
  uint64_t h = xxh3_64(t.key());
  h = (h ^ xxh3_64(t.value())) * 0x9e3779b97f4a7c15ULL;
  h ^= static_cast<uint64_t>(t.kind()) << 16 | static_cast<uint64_t>(t.axis()) << 8 |
       static_cast<uint64_t>(t.separator());
  return static_cast<size_t>(h * 0xff51afd7ed558ccdULL);
}

void add_user_tag(TagSet& set, std::string_view text) {
  auto t = Tag::parse_user(text);
  if (t) set.insert(std::move(*t));
}

std::optional<std::string> axis_value(std::string_view text, TagAxis axis, std::string_view key) {
  auto t = Tag::parse(text);
  if (!t || t->kind() != Tag::Kind::AxisValue || t->axis() != axis || t->key() != key) return std::nullopt;
  return t->value();
}

std::optional<uint64_t> parse_decimal(std::string_view text, unsigned bits) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (bits < 64 && v >> bits) return std::nullopt;
  return v;
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A MAJOR/MINOR/PATCH number: digits, no leading zero unless it is "0".
std::optional<uint64_t> version_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return parse_decimal(s, 64);
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; with `numeric_rule`
// an all-digit identifier may not have a leading zero (pre-release only).
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Identifier lists compared by precedence: numeric identifiers numerically
// and below alphanumeric ones, alphanumeric ones bytewise, a shorter list
// that is a prefix of a longer one first.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  size_t ia = 0, ib = 0;
  for (;;) {
    if (ia > a.size() && ib > b.size()) return std::strong_ordering::equal;
    if (ia > a.size()) return std::strong_ordering::less;
    if (ib > b.size()) return std::strong_ordering::greater;
    size_t da = a.find('.', ia), db = b.find('.', ib);
    if (da == std::string_view::npos) da = a.size();
    if (db == std::string_view::npos) db = b.size();
    std::string_view x = a.substr(ia, da - ia), y = b.substr(ib, db - ib);
    const bool nx = all_digits(x), ny = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (nx && ny) {
      // Numbers without leading zeros: longer is larger, else bytewise.
      c = x.size() <=> y.size();
      if (c == 0) c = x <=> y;
    } else if (nx) {
      c = std::strong_ordering::less;
    } else if (ny) {
      c = std::strong_ordering::greater;
    } else {
      c = x <=> y;
    }
    if (c != 0) return c;
    ia = da + 1;
    ib = db + 1;
  }
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto ma = version_number(text.substr(0, d1));
  auto mi = version_number(text.substr(d1 + 1, d2 - d1 - 1));
  auto pa = version_number(text.substr(d2 + 1));
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a.pre.empty()) {
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  }
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a.build.empty()) return std::strong_ordering::equal;
  return compare_identifiers(a.build, b.build);
}

}  // namespace zor::capability
