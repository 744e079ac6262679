// Capability tags: the short texts a node advertises, and their grammar.
//
//   hardware.gpu              AxisFlag   (axis, key)
//   hardware.gpu.vram_gb=24   AxisValue  (axis, key, value, separator '=' or ':')
//   scope:subnet-local        Reserved   (one of five system prefixes, body)
//   zrpc:echo                 Plain      (anything else that is not empty)
//
// Only the first '.' decides whether a text is an axis tag, and the first of
// '=' / ':' after it splits key from value, so a key never holds either and
// a value may hold anything. Parsing does no trimming or case folding:
// rendering a parsed tag gives back exactly the text it was parsed from.
//
// Two parsers: Tag::parse accepts every non-empty text (tags the system
// itself writes, and tags received from peers); Tag::parse_user also refuses
// the reserved prefixes, so application code can never forge them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace zor::capability {

enum class TagAxis : uint8_t { Hardware = 0, Software = 1, Devices = 2, Vaultmere = 3 };

// "hardware", "software", "devices", "vaultmere".
std::string_view axis_name(TagAxis a);
// Exact, case-sensitive name; nullopt for anything else.
std::optional<TagAxis> axis_from_name(std::string_view name);

// The system's own tag prefixes, in the order they are tested. None is a
// prefix of another, so at most one matches a text. Note "vaultmere:" (a
// reserved prefix) against "vaultmere." (an axis).
inline constexpr std::array<std::string_view, 5> kReservedPrefixes = {"causal:", "vaultmere:", "fork-of:", "heat:",
                                                                      "scope:"};

// The reserved prefix `text` begins with, if any (a view of the constant).
std::optional<std::string_view> reserved_prefix_of(std::string_view text);

enum class TagSeparator : uint8_t { Equals = 0, Colon = 1 };

struct TagError {
  enum class Kind : uint8_t { Empty, ReservedPrefix };
  Kind kind = Kind::Empty;
  std::string prefix;  // ReservedPrefix: the prefix found
  std::string tag;     // ReservedPrefix: the whole refused text

  // "capability tag must be non-empty", or
  // "tag \"scope:x\" starts with reserved prefix \"scope:\"; user code cannot emit reserved-prefix tags".
  std::string display() const;
  friend bool operator==(const TagError&, const TagError&) = default;
};

class Tag {
 public:
  // Declared in the order tags sort by.
  enum class Kind : uint8_t { AxisFlag = 0, AxisValue = 1, Reserved = 2, Plain = 3 };

  static Result<Tag, TagError> parse(std::string_view text);
  static Result<Tag, TagError> parse_user(std::string_view text);

  static Tag axis_flag(TagAxis axis, std::string key);
  static Tag axis_value(TagAxis axis, std::string key, std::string value, TagSeparator sep = TagSeparator::Equals);
  // `prefix` must be one of kReservedPrefixes.
  static Tag reserved(std::string_view prefix, std::string body);
  // `text` must be non-empty; it is kept as given, whatever it looks like.
  static Tag plain(std::string text);

  Kind kind() const { return kind_; }
  bool is_axis() const { return kind_ == Kind::AxisFlag || kind_ == Kind::AxisValue; }
  // Axis tags only (Hardware for the others).
  TagAxis axis() const { return axis_; }
  // AxisFlag / AxisValue: the key. Reserved: the prefix. Plain: the text.
  const std::string& key() const { return a_; }
  // AxisValue: the value. Reserved: the body. Empty otherwise (so an
  // AxisFlag reads as a tag with the empty value).
  const std::string& value() const { return b_; }
  const std::string& prefix() const { return a_; }
  const std::string& body() const { return b_; }
  const std::string& text() const { return a_; }
  TagSeparator separator() const { return sep_; }

  // The canonical text; parse(to_text()) gives an equal tag.
  std::string to_text() const;
  // Appends the canonical text to `out`.
  void append_text(std::string& out) const;

  // Same variant and every member equal, the separator included.
  friend bool operator==(const Tag&, const Tag&) = default;
  // Variant first (AxisFlag < AxisValue < Reserved < Plain), then members:
  // axis, key/prefix/text, value/body, separator (equals first). Texts
  // compare bytewise. Not the order of the canonical texts.
  friend std::strong_ordering operator<=>(const Tag&, const Tag&) = default;

 private:
  // Member order is the sort order; members a variant does not use stay at
  // their defaults, so the defaulted comparisons hold per variant.
  Kind kind_ = Kind::Plain;
  TagAxis axis_ = TagAxis::Hardware;
  std::string a_;
  std::string b_;
  TagSeparator sep_ = TagSeparator::Equals;
};

struct TagHash {
  size_t operator()(const Tag& t) const noexcept;
};

using TagSet = std::unordered_set<Tag, TagHash>;

// Compares two tags member by member (the same as ==).
inline bool tags_equal(const Tag& a, const Tag& b) { return a == b; }

// Parses a caller-supplied text with Tag::parse_user and inserts it; an
// empty or reserved-prefix text is dropped without a report.
void add_user_tag(TagSet& set, std::string_view text);

// The value of `text` when it parses to an AxisValue on `axis` with exactly
// `key`; nullopt for everything else (AxisFlag included).
std::optional<std::string> axis_value(std::string_view text, TagAxis axis, std::string_view key);

// A semantic version (MAJOR.MINOR.PATCH, optional -pre-release and +build,
// nothing around it), ordered by version precedence with build metadata as
// the last key (absent before present).
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // without the '-'; empty when absent
  std::string build;  // without the '+'; empty when absent

  static std::optional<SemVer> parse(std::string_view text);
  friend bool operator==(const SemVer&, const SemVer&) = default;
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
};

// Reads an unsigned decimal of at most `bits` bits: digits with one optional
// leading '+'. Empty, a lone sign, '-', any other character or overflow give
// nullopt.
std::optional<uint64_t> parse_decimal(std::string_view text, unsigned bits);
// The same, with every failure read as 0.
inline uint64_t decimal_or_zero(std::string_view text, unsigned bits) { return parse_decimal(text, bits).value_or(0); }

}  // namespace zor::capability
