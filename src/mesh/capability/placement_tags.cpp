#include "mesh/capability/placement_tags.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/hex.h"

namespace zor::mesh {

namespace {

using capability::CapabilitySet;
using capability::Tag;

constexpr std::string_view kCausal = "causal:";
constexpr std::string_view kHeat = "heat:";
constexpr std::string_view kVaultmere = "vaultmere:";
constexpr std::string_view kCandidate = "replica-candidate:";

std::string key16(uint64_t key) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(key));
    return buf;
}

Tag parsed(const std::string& text) {
    // Every text built here starts with a reserved prefix, so it parses.
    return std::move(*Tag::parse(text));
}

template <class Edit>
rt::Task<PlacementResult> edit(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node, Edit change) {
    auto guard = co_await tags->lock.lock();
    CapabilitySet copy = node.current();
    change(copy);
    auto result = co_await node.announce(std::move(copy));
    co_return result;
}

}  // namespace

std::string causal_tag_text(uint64_t key, uint64_t seq) {
    return std::string(kCausal) + key16(key) + ":" + std::to_string(seq);
}

std::string heat_tag_text(uint64_t key, double rate) {
    const double r = std::min(1.0, std::max(0.0, rate));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", r);
    return std::string(kHeat) + key16(key) + "=" + buf;
}

std::string replica_candidate_text(const ReplicaId& id) {
    return std::string(kVaultmere) + std::string(kCandidate) + hex_encode(std::span<const uint8_t>(id));
}

bool causal_tag_of(const Tag& tag, uint64_t key) {
    if (tag.kind() != Tag::Kind::Reserved || tag.prefix() != kCausal) return false;
    const std::string k = key16(key);
    const std::string& body = tag.body();
    if (!body.starts_with(k)) return false;
    return body.size() == k.size() || body[k.size()] == ':' || body[k.size()] == '[';
}

bool heat_tag_of(const Tag& tag, uint64_t key) {
    if (tag.kind() != Tag::Kind::Reserved || tag.prefix() != kHeat) return false;
    const std::string k = key16(key);
    const std::string& body = tag.body();
    return body.size() > k.size() && body.starts_with(k) && body[k.size()] == '=';
}

void replace_causal_tags(CapabilitySet& set, uint64_t key, std::optional<Tag> tag) {
    std::erase_if(set.tags, [&](const Tag& t) { return causal_tag_of(t, key); });
    if (tag) set.tags.insert(std::move(*tag));
}

void replace_heat_tags(CapabilitySet& set, uint64_t key, std::optional<Tag> tag) {
    std::erase_if(set.tags, [&](const Tag& t) { return heat_tag_of(t, key); });
    if (tag) set.tags.insert(std::move(*tag));
}

rt::Task<PlacementResult> announce_causal_tag(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node,
                                              uint64_t key, uint64_t seq) {
    Tag tag = parsed(causal_tag_text(key, seq));
    auto change = [&](CapabilitySet& s) { replace_causal_tags(s, key, std::move(tag)); };
    auto r = co_await edit(std::move(tags), std::move(node), std::move(change));
    co_return r;
}

rt::Task<PlacementResult> withdraw_causal_tag(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node,
                                              uint64_t key) {
    auto change = [&](CapabilitySet& s) { replace_causal_tags(s, key, std::nullopt); };
    auto r = co_await edit(std::move(tags), std::move(node), std::move(change));
    co_return r;
}

rt::Task<PlacementResult> set_heat_tag(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node, uint64_t key,
                                       double rate) {
    if (!std::isfinite(rate)) co_return Err(bus::AdapterError::fatal("heat rate must be finite"));
    Tag tag = parsed(heat_tag_text(key, rate));
    auto change = [&](CapabilitySet& s) { replace_heat_tags(s, key, std::move(tag)); };
    auto r = co_await edit(std::move(tags), std::move(node), std::move(change));
    co_return r;
}

rt::Task<PlacementResult> clear_heat_tag(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node, uint64_t key) {
    auto change = [&](CapabilitySet& s) { replace_heat_tags(s, key, std::nullopt); };
    auto r = co_await edit(std::move(tags), std::move(node), std::move(change));
    co_return r;
}

rt::Task<PlacementResult> set_heat_tags(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node,
                                        std::vector<std::pair<uint64_t, std::optional<double>>> rates) {
    if (rates.empty()) co_return PlacementResult{};
    auto change = [&](CapabilitySet& s) {
        for (const auto& [key, rate] : rates) {
            if (!rate) {
                replace_heat_tags(s, key, std::nullopt);
            } else if (std::isfinite(*rate)) {
                replace_heat_tags(s, key, parsed(heat_tag_text(key, *rate)));
            }
        }
    };
    auto r = co_await edit(std::move(tags), std::move(node), std::move(change));
    co_return r;
}

rt::Task<void> announce_replica_candidate(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node, ReplicaId id,
                                          uint64_t holder) {
    {
        std::lock_guard<std::mutex> lk(tags->holders_mu);
        tags->replica_candidate_holders[id].insert(holder);
    }
    const std::string text = replica_candidate_text(id);
    {
        const CapabilitySet peek = node.current();
        for (const auto& t : peek.tags)
            if (t.to_text() == text) co_return;
    }
    Tag tag = parsed(text);
    auto guard = co_await tags->lock.lock();
    CapabilitySet copy = node.current();
    if (copy.tags.contains(tag)) co_return;
    copy.tags.insert(std::move(tag));
    (void)co_await node.announce(std::move(copy));
}

rt::Task<PlacementResult> withdraw_replica_candidate_tag(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node,
                                                         ReplicaId id) {
    const std::string text = replica_candidate_text(id);
    auto guard = co_await tags->lock.lock();
    CapabilitySet copy = node.current();
    const size_t removed = std::erase_if(copy.tags, [&](const Tag& t) { return t.to_text() == text; });
    if (removed == 0) co_return PlacementResult{};
    auto r = co_await node.announce(std::move(copy));
    co_return r;
}

}  // namespace zor::mesh
