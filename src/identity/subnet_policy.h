#pragma once
// The subnet assignment policy: how a node computes a SubnetId for itself
// and for its peers from capability tag texts.
//
// A policy is an ordered list of rules. A rule looks for tags that begin with
// its prefix, maps the rest of the tag through its value map to a level value
// (1..255; 0 would mean "no value" and is refused) and writes that value into
// one of the four levels. Among several matching tags a rule uses the one
// that sorts lowest byte-wise, so the result never depends on tag order; a
// later rule writing the same level overwrites an earlier one.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "identity/subnet_id.h"

namespace zor::identity {

struct SubnetAssignmentError {
    enum class Kind : std::uint8_t { LevelOutOfRange, LevelValueReserved, TooManyLevels, ParseFailed };
    Kind kind = Kind::ParseFailed;
    std::uint8_t level = 0;  // LevelOutOfRange: the offending level

    friend bool operator==(const SubnetAssignmentError&, const SubnetAssignmentError&) = default;
};

class SubnetRule {
  public:
    // A rule with an empty value map; `level` is checked when the rule is
    // added to a policy.
    SubnetRule(std::string tag_prefix, std::uint8_t level) : tag_prefix_(std::move(tag_prefix)), level_(level) {}

    // Adds or replaces value -> level_value. 0 is LevelValueReserved and
    // leaves the rule as it was.
    Result<void, SubnetAssignmentError> try_map(std::string_view value, std::uint8_t level_value);
    // The same for values known to be valid: 0 stops the program.
    SubnetRule& map(std::string_view value, std::uint8_t level_value);

    const std::string& tag_prefix() const { return tag_prefix_; }
    std::uint8_t level() const { return level_; }
    // The level value of the text after the prefix, 0 when unmapped.
    std::uint8_t lookup(std::string_view rest) const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept;
    };
    struct Eq {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    };

    std::string tag_prefix_;
    boost::unordered_flat_map<std::string, std::uint8_t, Hash, Eq> values_;
    std::uint8_t level_ = 0;
};

class SubnetPolicy {
  public:
    // Appends the rule when its level is 0..3, else LevelOutOfRange(level)
    // and the policy is unchanged.
    Result<void, SubnetAssignmentError> try_add_rule(SubnetRule rule);
    // The same for rules known to be valid: an invalid rule stops the program.
    SubnetPolicy& add_rule(SubnetRule rule);

    // The id the tags give; the root for an empty policy or no tags.
    SubnetId assign(std::span<const std::string_view> tags) const;
    SubnetId assign(std::span<const std::string> tags) const;

    const std::vector<SubnetRule>& rules() const { return rules_; }
    bool empty() const { return rules_.empty(); }

  private:
    std::vector<SubnetRule> rules_;
};

// The "subnet_policy" configuration object's "rules" array: objects with
// "tag_prefix" (text), "values" (object from text to integer) and "level"
// (integer). Any rule with a level above 3, a value outside 1..255, or a
// field of the wrong shape fails the whole conversion; the error is the
// text the configuration error carries.
Result<SubnetPolicy, std::string> subnet_policy_from_json(const nlohmann::ordered_json& rules);

}  // namespace zor::identity
