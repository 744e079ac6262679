// Organisation audiences in sensing: the node's own record, the check of a
// peer's attestation, and the node's plan context.
#include "mesh/sensing/org_audience.h"

#include <chrono>

#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/org_state.h"
#include "mesh/sensing/plan_ops.h"
#include "mesh/sensing/replan.h"
#include "rt/select.h"
#include "mesh/sensing/wiring.h"
#include "mesh/sensing_state.h"

namespace zor::mesh {

namespace {

uint64_t unix_secs_now() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

bool single_node_scope(const sensing::SensingInterest& interest, uint64_t node) {
  capability::SensingScope only;
  only.kind = capability::SensingScope::Kind::Node;
  only.node = node;
  return sensing::sensing_scope_eq(interest.scope, only);
}

}  // namespace

SensingOrgAudienceRecord::Parts SensingOrgAudienceRecord::from_snapshot(const OwnerSnapshot& snapshot) {
  return {sensing::org_audience_digest(snapshot.owner_org), snapshot.owner_cert};
}

SensingOrgAudienceRecord sensing_org_audience_record(const MeshNode& node, const std::array<uint8_t, 32>& root,
                                                     const sensing::SensingInterest& interest, uint64_t node_id) {
  SensingOrgAudienceRecord r;
  r.outcome = SensingOrgAudienceRecord::Outcome::NotApplicable;
  if (!node.sensing() || !node.sensing()->enabled || !node.org()) return r;
  const auto authority = node.org()->authority.load();
  if (!authority) return r;
  if (sensing::org_audience_digest(authority->owner_org) != root) return r;
  r.outcome = SensingOrgAudienceRecord::Outcome::Refused;
  if (!single_node_scope(interest, node_id)) return r;
  auto binding = node.authority_binding();
  if (!binding) return r;
  auto snap = node.validated_owner_snapshot(authority->owner_org, unix_secs_now());
  if (!snap) return r;
  const auto parts = SensingOrgAudienceRecord::from_snapshot(*snap);
  r.outcome = SensingOrgAudienceRecord::Outcome::Attested;
  r.commitment = parts.commitment;
  r.owner_cert = parts.owner_cert;
  r.binding = std::move(*binding);
  return r;
}

std::optional<sensing::OrgProofSnapshot> org_proof_snapshot(const MeshNode& node) {
  if (!node.org()) return std::nullopt;
  OrgState& org = *node.org();
  std::lock_guard lk(org.authority_install_lock);
  auto authority = org.authority.load();
  auto store = org.revocation.load();
  if (!authority || !store) return std::nullopt;
  if (revocation_poisoned(store->path(), store->sidecar())) return std::nullopt;
  sensing::OrgProofSnapshot s;
  s.audience_key_epoch = store->publish_generation();
  s.org_epoch = org.authority_epoch.load(std::memory_order_acquire);
  s.flag = store->publish_overflowed();
  s.membership = std::move(authority);
  s.audience_key = std::move(store);
  return s;
}

Result<AcceptedOrgAudience, OrgAudienceRejection> check_org_audience_attestation(
    const OrgAudienceAttestation& a, uint64_t sender, const std::array<uint8_t, 32>& sender_entity,
    const std::optional<std::array<uint8_t, 32>>& owner_org, uint64_t skew_secs, const FloorView& floors,
    uint64_t now_secs, OrgAudienceCounters& counters) {
  std::optional<uint32_t> floor;
  if (auto it = floors.find(floor_key(a.cert.org_id, a.cert.member)); it != floors.end()) floor = it->second;
  return check_org_audience_attestation(a, sender, sender_entity, owner_org, skew_secs, floor, now_secs, counters);
}

Result<AcceptedOrgAudience, OrgAudienceRejection> check_org_audience_attestation(
    const OrgAudienceAttestation& a, uint64_t sender, const std::array<uint8_t, 32>& sender_entity,
    const std::optional<std::array<uint8_t, 32>>& owner_org, uint64_t skew_secs, std::optional<uint32_t> member_floor,
    uint64_t now_secs, OrgAudienceCounters& counters) {
  auto reject = [&](uint8_t code, uint8_t detail = 0) -> Result<AcceptedOrgAudience, OrgAudienceRejection> {
    counters.rejected[code - 13].fetch_add(1, std::memory_order_relaxed);
    return Err(OrgAudienceRejection{code, detail});
  };
  const identity::OrgCertificate& c = a.cert;
  if (c.member != sender_entity) return reject(14);
  if (a.flag == 0 && a.node != sender) return reject(13);
  if (!owner_org) return reject(15);
  if (c.org_id != *owner_org) return reject(16);
  if (skew_secs > 300) return reject(17, 6);
  if (auto v = c.verify_signature(); !v) {
    // The detail is the owner-certificate check's own code: 1 issuer key,
    // 2 signature, 3 zero lifetime, 4 window too long, 5 window empty or
    // reversed. Anything else is a failed proof.
    using K = identity::OrgCertError::Kind;
    uint8_t detail = 2;
    switch (v.error().kind) {
      case K::InvalidOrgPublicKey: detail = 1; break;
      case K::InvalidSignature: detail = 2; break;
      case K::TtlZero: detail = 3; break;
      case K::WindowTooLong: detail = 4; break;
      case K::WindowEmpty: detail = 5; break;
      default: detail = 2; break;
    }
    return reject(17, detail);
  }
  const uint64_t earliest = c.not_before > skew_secs ? c.not_before - skew_secs : 0;
  if (now_secs < earliest) return reject(17, 7);
  const uint64_t latest = c.not_after > UINT64_MAX - skew_secs ? UINT64_MAX : c.not_after + skew_secs;
  if (now_secs >= latest) return reject(17, 8);
  if (member_floor && c.generation < *member_floor) return reject(18);
  if (a.commitment != sensing::org_audience_digest(c.org_id)) return reject(19);
  AcceptedOrgAudience out;
  out.flag = a.flag;
  out.node = a.node;
  out.subject = c.member;
  out.issuer = c.org_id;
  out.commitment = a.commitment;
  out.not_before = c.not_before;
  out.not_after = c.not_after;
  return out;
}

std::shared_ptr<const sensing::PlanContext> make_plan_context(const MeshNode& node) {
  std::shared_ptr<const sensing::SensingNode> sn = make_sensing_node(node);
  if (!sn || !node.sensing()->plans) return nullptr;
  auto c = std::make_shared<sensing::PlanContext>();
  c->sensing = *sn;
  c->plans = node.sensing()->plans;
  c->pooled_send = sn->send;
  std::weak_ptr<const MeshNode> weak = node.weak_from_this();
  c->org_state = sn->org.current;
  c->bind = [weak](const sensing::Id32& root, const sensing::SensingInterest& interest, uint64_t origin,
                   bool scope_test) {
    using B = sensing::BindOutcome;
    auto n = weak.lock();
    if (!n || !n->sensing() || !n->sensing()->enabled || !n->org()) return B::not_applicable(B::Why::Unavailable);
    const auto authority = n->org()->authority.load();
    if (!authority) return B::not_applicable(B::Why::Unavailable);
    if (sensing::org_audience_digest(authority->owner_org) != root) {
      return B::not_applicable(B::Why::OtherOrganisation);
    }
    if (scope_test && !single_node_scope(interest, origin)) return B::failed();
    auto snapshot = org_proof_snapshot(*n);
    if (!snapshot) return B::failed();
    auto owner = n->validated_owner_snapshot(authority->owner_org, unix_secs_now());
    if (!owner) return B::failed();
    sensing::OrgAudienceBinding b;
    b.root = sensing::org_audience_digest(owner->owner_cert.org_id);
    b.proof = owner->owner_cert.to_bytes();
    b.snapshot = *snapshot;
    return B::bound(std::move(b));
  };
  c->start_task = [weak, plans = c->plans] {
    auto n = weak.lock();
    if (!n || !n->lifecycle()) return;
    rt::CancellationToken stop = n->lifecycle()->stop_token().child_token();
    {
      std::lock_guard lk(plans->scheduler.mu);
      plans->scheduler.task_stop = stop;
    }
    sensing::PlanContextSource acquire = [weak]() -> std::shared_ptr<const sensing::PlanContext> {
      auto node = weak.lock();
      return node ? make_plan_context(*node) : nullptr;
    };
    n->lifecycle()->spawn_task("sensing_plan_scheduler",
                               sensing::sensing_plan_scheduler_loop(std::move(acquire), plans, std::move(stop)));
  };
  return c;
}

namespace {

rt::Task<void> delayed_lookup(std::shared_ptr<const sensing::SensingNode> n,
                              std::shared_ptr<sensing::InterestLookupPacing> pacing, std::string name,
                              uint64_t generation, sensing::Instant delay, rt::CancellationToken stop) {
  auto wait = rt::select(rt::on_cancelled(stop), rt::on_sleep(Duration::from_nanos(delay)));
  auto woke = co_await std::move(wait);
  if (woke.index() == 0) co_return;
  sensing::run_delayed_lookup(*n, *pacing, name, generation, monotonic_nanos());
}

}  // namespace

std::function<void(uint64_t now_ns)> make_interest_lookup_hook(const MeshNode& node) {
  std::shared_ptr<const sensing::SensingNode> n = make_sensing_node(node);
  if (!n || !node.sensing()->lookup_pacing) return {};
  std::shared_ptr<sensing::InterestLookupPacing> pacing = node.sensing()->lookup_pacing;
  std::weak_ptr<Lifecycle> life = node.lifecycle();
  return [n, pacing, life](uint64_t now_ns) {
    const sensing::DelayedLookupFn later = [&](std::string name, uint64_t generation, sensing::Instant delay) {
      auto l = life.lock();
      if (!l) return;
      (void)l->scope().spawn(delayed_lookup(n, pacing, std::move(name), generation, delay, l->stop_token()));
    };
    sensing::after_announcement_folded(*n, *pacing, later, now_ns);
  };
}

void stop_plan_scheduler(const MeshNode& node) {
  if (!node.sensing() || !node.sensing()->plans) return;
  sensing::SensingPlans& p = *node.sensing()->plans;
  std::optional<rt::CancellationToken> task;
  {
    std::lock_guard lk(p.scheduler.mu);
    task = p.scheduler.stop();
  }
  if (task) task->cancel();
  p.wake.notify_one();
}

}  // namespace zor::mesh
