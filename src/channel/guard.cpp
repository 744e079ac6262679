#include "channel/guard.h"

#include "base/hash.h"
#include "identity/layout.h"
#include "platform/cpu.h"

namespace zor::channel {

namespace {

struct VisibilityName {
  ChannelVisibility value;
  std::string_view name;
};
constexpr VisibilityName kVisibilityNames[] = {
    {ChannelVisibility::SubnetLocal, "subnet-local"},
    {ChannelVisibility::ParentVisible, "parent-visible"},
    {ChannelVisibility::Exported, "exported"},
    {ChannelVisibility::Global, "global"},
};

// The subscribe bit: the right a subscriber's chain must carry.
constexpr uint32_t kSubscribeScope = identity::scope::kSubscribe;

uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

std::string_view visibility_name(ChannelVisibility v) { return kVisibilityNames[static_cast<size_t>(v)].name; }

std::optional<ChannelVisibility> parse_visibility(std::string_view text) {
  for (const auto& v : kVisibilityNames) {
    if (v.name == text) return v.value;
  }
  return std::nullopt;
}

uint32_t subnet_depth_mask(uint32_t s) {
  if ((s & 0x000000FFu) != 0) return 0xFFFFFFFFu;
  if ((s & 0x0000FF00u) != 0) return 0xFFFFFF00u;
  if ((s & 0x00FF0000u) != 0) return 0xFFFF0000u;
  return 0xFF000000u;
}

bool subnet_contains(uint32_t s, uint32_t x) { return ((s ^ x) & subnet_depth_mask(s)) == 0; }

uint64_t AuthGuard::SubjectHash::keyed_hash(uint64_t key) const {
  return identity::keyed_hash_bytes(key, identity::FixedLayout<24>().le(subject.kind).le(subject.id).le(hash).done());
}

uint64_t AuthGuard::SubjectName::keyed_hash(uint64_t key) const {
  return identity::keyed_hash_bytes(key ^ mix64(subject.kind * 0x9E3779B97F4A7C15ull ^ subject.id), name.bytes());
}

AuthGuard::AuthGuard() : by_hash_(platform::default_shard_count()), by_name_(platform::default_shard_count()) {}

std::array<uint64_t, 2> AuthGuard::bloom_positions(uint64_t node_id, uint64_t hash) {
  const uint64_t h = xxh3_64(identity::FixedLayout<17>().le(node_id).le(hash).u8(0x01).done());
  return {h & kBloomMask, (h >> 15) & kBloomMask};
}

bool AuthGuard::bloom_may_contain(uint64_t node_id, uint64_t hash) const {
  for (uint64_t p : bloom_positions(node_id, hash)) {
    if ((bloom_[p >> 3].load(std::memory_order_relaxed) & (1u << (p & 7))) == 0) return false;
  }
  return true;
}

void AuthGuard::authorize(uint64_t node_id, const ChannelName& name) {
  const AuthSubject subject = AuthSubject::node(node_id);
  by_name_.entry(SubjectName{subject, name}, [](auto& e) { e.or_insert_with([] { return Unit{}; }); });
  const uint64_t c = channel_hash(name.str());
  for (uint64_t p : bloom_positions(node_id, c)) {
    bloom_[p >> 3].fetch_or(static_cast<uint8_t>(1u << (p & 7)), std::memory_order_relaxed);
  }
  by_hash_.entry(SubjectHash{subject, c}, [](auto& e) { e.or_insert_with([] { return Unit{}; }); });
}

void AuthGuard::revoke(uint64_t node_id, const ChannelName& name) {
  const AuthSubject subject = AuthSubject::node(node_id);
  by_name_.remove(SubjectName{subject, name});
  by_hash_.remove(SubjectHash{subject, channel_hash(name.str())});
  revocations_.fetch_add(1, std::memory_order_relaxed);
}

bool AuthGuard::is_authorized(const AuthSubject& subject, const ChannelName& name) const {
  return by_name_.contains(SubjectName{subject, name});
}

bool AuthGuard::check(uint64_t node_id, const ChannelName& name, uint64_t hash) {
  if (!bloom_may_contain(node_id, hash)) return false;
  const AuthSubject subject = AuthSubject::node(node_id);
  if (by_hash_.contains(SubjectHash{subject, hash})) return is_authorized(subject, name);
  if (!is_authorized(subject, name)) return false;
  authorize(node_id, name);  // restores the hash index
  return true;
}

bool AuthGuard::visible(const PublishContext& ctx, uint64_t peer) const {
  if (ctx.visibility == ChannelVisibility::Global) return true;
  const std::optional<uint32_t> theirs =
      ctx.peer_subnets ? ctx.peer_subnets->get(peer) : (ctx.subnet_of ? ctx.subnet_of(peer) : std::nullopt);
  switch (ctx.visibility) {
    case ChannelVisibility::SubnetLocal:
      return theirs ? *theirs == ctx.own_subnet : ctx.own_subnet == 0;
    case ChannelVisibility::ParentVisible:
      // Seen from the node's own subnet and every subnet above it.
      return theirs ? (*theirs == 0 || subnet_contains(*theirs, ctx.own_subnet)) : ctx.own_subnet == 0;
    case ChannelVisibility::Exported:
      if (!theirs || ctx.export_list == nullptr) return false;
      for (uint32_t listed : *ctx.export_list) {
        if (listed == 0 || subnet_contains(listed, *theirs)) return true;
      }
      return false;
    case ChannelVisibility::Global: return true;
  }
  return false;
}

bool AuthGuard::chain_still_verifies(const PublishContext& ctx, uint64_t peer) const {
  if (ctx.token_cache == nullptr) return false;
  const std::optional<identity::EntityId> entity =
      ctx.peer_entity_ids ? ctx.peer_entity_ids->get(peer) : (ctx.entity_of ? ctx.entity_of(peer) : std::nullopt);
  if (!entity) return false;
  const uint64_t now = identity::unix_now_secs();
  // Verified under the read lock of the chain's shard; two publishes racing
  // here may both check signatures, which is harmless.
  auto verified = ctx.subscriber_chains->read(
      PeerChannel{peer, ctx.channel->channel_hash()}, [&](const SubscriberChain& stored) {
        const bool with_signatures = !stored.verified_once.load(std::memory_order_acquire);
        identity::ChainVerifyParams p;
        p.required_scope = kSubscribeScope;
        p.channel_hash = stored.channel_hash;
        p.leaf_subject = *entity;
        p.trusted_roots = ctx.token_roots;
        p.floors = ctx.token_cache->floors().get();
        p.skew_secs = ctx.token_cache->clock_skew();
        p.check_signatures = with_signatures;
        if (!stored.chain.verify_at(now, p)) return false;
        if (with_signatures) stored.verified_once.store(true, std::memory_order_release);
        return true;
      });
  return verified.value_or(false);
}

void AuthGuard::evict(const PublishContext& ctx, uint64_t peer) {
  revoke(peer, ChannelName::of_key(*ctx.channel));
  ctx.roster->remove(*ctx.channel, peer);
  ctx.subscriber_chains->remove(PeerChannel{peer, ctx.channel->channel_hash()});
}

bool AuthGuard::admit_for_publish(const PublishContext& ctx, uint64_t peer) {
  const bool seen = visible(ctx, peer);
  if (ctx.subnet_visibility != nullptr) {
    (seen ? ctx.subnet_visibility->visibility_passed : ctx.subnet_visibility->visibility_denied)
        .fetch_add(1, std::memory_order_relaxed);
  }
  if (!seen) return false;
  if (!check(peer, ChannelName::of_key(*ctx.channel), ctx.channel->channel_hash())) return false;
  if (!ctx.enforces_tokens) return true;
  if (chain_still_verifies(ctx, peer)) return true;
  evict(ctx, peer);
  return false;
}

}  // namespace zor::channel
