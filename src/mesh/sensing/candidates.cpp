#include "mesh/sensing/candidates.h"

#include <algorithm>
#include <map>
#include <set>

#include "capability/filter.h"

namespace zor::mesh::sensing {

namespace {

constexpr std::string_view kZrpcPrefix = "zrpc:";

struct Gathered {
  bool offers = false;
  uint64_t seq = 0;
  std::set<std::string> tags;  // byte order
};

SensingCandidate::Label label_of(const std::string& tag, const Id32& issuer) {
  const size_t eq = tag.find('=');
  if (eq == std::string::npos) return {tag, {}, issuer};
  return {tag.substr(0, eq), tag.substr(eq + 1), issuer};
}

}  // namespace

std::vector<SensingCandidate> sensing_candidates(const std::string& name, std::span<const SensingFoldEntry> entries,
                                                 const SensingCandidateSources& src) {
  // Per node: whether any entry offers the name, the highest sequence of
  // those that do, and the tags of all its entries.
  std::map<uint64_t, Gathered> nodes;
  for (const SensingFoldEntry& e : entries) {
    Gathered& g = nodes[e.node_id];
    if (capability::tags_offer(e.tags, name)) {
      g.seq = g.offers ? std::max(g.seq, e.seq) : e.seq;
      g.offers = true;
    }
    g.tags.insert(e.tags.begin(), e.tags.end());
  }
  const bool hide_local = name.starts_with(kZrpcPrefix) && src.serves_non_public &&
                          src.serves_non_public(std::string_view(name).substr(kZrpcPrefix.size()));
  const Id32& root = src.fleet_root ? *src.fleet_root : src.local_entity;

  std::vector<SensingCandidate> out;
  for (auto& [node, g] : nodes) {
    if (!g.offers) continue;
    const bool local = node == src.local_node_id;
    if (local && hide_local) continue;
    std::optional<Id32> entity;
    if (local) {
      entity = src.local_entity;
    } else if (src.entity_of) {
      entity = src.entity_of(node);
    }
    SensingCandidate c;
    c.node_id = node;
    c.seq = g.seq;
    c.root_match = entity && *entity == root;
    c.available = c.root_match || (entity && !src.fleet_root);
    c.accepting = local || (src.has_path && src.has_path(node));
    c.rank_key = src.latency ? src.latency(node) : Duration::zero();
    if (entity) {
      c.labels.reserve(g.tags.size());
      for (const std::string& t : g.tags) c.labels.push_back(label_of(t, *entity));
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zor::mesh::sensing
