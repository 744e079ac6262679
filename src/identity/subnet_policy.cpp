#include "identity/subnet_policy.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hash.h"

namespace zor::identity {
namespace {

// A violated precondition of the infallible forms: the caller promised valid
// input and did not keep the promise.
[[noreturn]] void misuse(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

// Byte-wise order; on equal leading bytes the shorter text is lower.
bool lower(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

template <class Text>
SubnetId assign_tags(const std::vector<SubnetRule>& rules, std::span<const Text> tags) {
    if (rules.empty() || tags.empty()) return SubnetId{};
    std::array<std::uint8_t, 4> levels{};
    for (const SubnetRule& rule : rules) {
        const std::string_view prefix = rule.tag_prefix();
        bool found = false;
        std::string_view best;
        std::uint8_t best_value = 0;
        for (const Text& t : tags) {
            const std::string_view tag(t);
            if (tag.empty() || tag.size() < prefix.size() || !tag.starts_with(prefix)) continue;
            const std::uint8_t v = rule.lookup(tag.substr(prefix.size()));
            if (v == 0) continue;
            if (!found || lower(tag, best)) {
                found = true;
                best = tag;
                best_value = v;
            }
        }
        if (found) levels[rule.level()] = best_value;
    }
    return SubnetId{(std::uint32_t{levels[0]} << 24) | (std::uint32_t{levels[1]} << 16) |
                    (std::uint32_t{levels[2]} << 8) | std::uint32_t{levels[3]}};
}

}  // namespace

std::size_t SubnetRule::Hash::operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(xxh3_64(s));
}

Result<void, SubnetAssignmentError> SubnetRule::try_map(std::string_view value, std::uint8_t level_value) {
    if (level_value == 0) return Err(SubnetAssignmentError{SubnetAssignmentError::Kind::LevelValueReserved, 0});
    auto it = values_.find(value);
    if (it != values_.end())
        it->second = level_value;
    else
        values_.emplace(std::string(value), level_value);
    return {};
}

SubnetRule& SubnetRule::map(std::string_view value, std::uint8_t level_value) {
    if (!try_map(value, level_value)) misuse("SubnetRule::map: level_value 0 is reserved (use try_map for fallible)");
    return *this;
}

std::uint8_t SubnetRule::lookup(std::string_view rest) const {
    if (values_.empty()) return 0;
    auto it = values_.find(rest);
    return it == values_.end() ? 0 : it->second;
}

Result<void, SubnetAssignmentError> SubnetPolicy::try_add_rule(SubnetRule rule) {
    if (rule.level() > 3)
        return Err(SubnetAssignmentError{SubnetAssignmentError::Kind::LevelOutOfRange, rule.level()});
    rules_.push_back(std::move(rule));
    return {};
}

SubnetPolicy& SubnetPolicy::add_rule(SubnetRule rule) {
    if (!try_add_rule(std::move(rule))) misuse("SubnetPolicy::add_rule: invalid rule (use try_add_rule for fallible)");
    return *this;
}

SubnetId SubnetPolicy::assign(std::span<const std::string_view> tags) const { return assign_tags(rules_, tags); }
SubnetId SubnetPolicy::assign(std::span<const std::string> tags) const { return assign_tags(rules_, tags); }

Result<SubnetPolicy, std::string> subnet_policy_from_json(const nlohmann::ordered_json& rules) {
    if (!rules.is_array()) return Err(std::string("subnet_policy: \"rules\" must be an array"));
    SubnetPolicy policy;
    for (const auto& r : rules) {
        if (!r.is_object()) return Err(std::string("subnet_policy: each rule must be an object"));
        auto prefix = r.find("tag_prefix");
        auto values = r.find("values");
        auto level = r.find("level");
        if (prefix == r.end() || !prefix->is_string())
            return Err(std::string("subnet_policy: rule \"tag_prefix\" must be a string"));
        if (level == r.end() || !level->is_number_integer())
            return Err(std::string("subnet_policy: rule \"level\" must be an integer"));
        const bool level_ok = level->is_number_unsigned() && level->get<std::uint64_t>() <= 3;
        if (!level_ok) return Err("subnet: rule level must be 0..=3, got " + level->dump());
        SubnetRule rule(prefix->get<std::string>(), static_cast<std::uint8_t>(level->get<std::uint64_t>()));
        if (values != r.end()) {
            if (!values->is_object()) return Err(std::string("subnet_policy: rule \"values\" must be an object"));
            for (auto it = values->begin(); it != values->end(); ++it) {
                const auto& v = it.value();
                const bool ok = v.is_number_unsigned() && v.get<std::uint64_t>() >= 1 && v.get<std::uint64_t>() <= 255;
                if (!ok) return Err("subnet: rule value for " + it.key() + " must be in 1..=255 (0 is reserved)");
                rule.map(it.key(), static_cast<std::uint8_t>(v.get<std::uint64_t>()));
            }
        }
        policy.add_rule(std::move(rule));
    }
    return policy;
}

}  // namespace zor::identity
