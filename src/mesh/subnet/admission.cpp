#include "mesh/subnet/admission.h"

#include <algorithm>

#include "crypto/random.h"
#include "crypto/secret.h"
#include "identity/entity.h"
#include "mesh/subnet/error.h"

namespace zor::mesh {
namespace {

bool fresh(const PendingChallenge& c, SubnetAdmission::Clock::time_point now) {
    return now - c.issued < kChallengeLifetime;
}

std::uint8_t code(SubnetErrorKind k) { return to_byte(k); }

}  // namespace

SubnetAdmission::SubnetAdmission(std::size_t shard_count, std::shared_ptr<PeerEntities> pins)
    : pending_(shard_count),
      pins_(pins ? std::move(pins) : std::make_shared<PeerEntities>()), session_generations_(shard_count), in_flight_(shard_count) {}

bool SubnetAdmission::try_begin(std::uint64_t peer) {
    const bool taken = in_flight_.entry(peer, [](auto& e) {
        std::uint32_t& n = e.or_insert_with([] { return std::uint32_t{0}; });
        if (n >= kMaxAdmissionsInFlightPerPeer) return false;
        ++n;
        return true;
    });
    if (!taken) dropped_.fetch_add(1, std::memory_order_relaxed);
    return taken;
}

void SubnetAdmission::end(std::uint64_t peer) {
    in_flight_.entry(peer, [](auto& e) {
        if (!e.occupied()) return;
        if (--e.get() == 0) e.remove();
    });
}

bool SubnetAdmission::pin_identity(std::uint64_t node_id, const identity::SubnetEntityId& entity) {
    std::lock_guard lock(pin_lock_);
    return pins_->register_peer_entity(node_id, identity::EntityId{entity}) != EntityBinding::Conflict;
}

std::optional<identity::SubnetEntityId> SubnetAdmission::pin(std::uint64_t node_id) const {
    auto e = pins_->get(node_id);
    if (!e) return std::nullopt;
    return e->bytes;
}

std::size_t SubnetAdmission::pending_for(std::uint64_t peer) const {
    return pending_.read(peer, [](const auto& v) { return v.size(); }).value_or(0);
}

void SubnetAdmission::sweep(Clock::time_point now) {
    pending_.retain([&](std::uint64_t, std::vector<PendingChallenge>& list) {
        std::erase_if(list, [&](const PendingChallenge& c) { return !fresh(c, now); });
        return !list.empty();
    });
}

AdmissionChallenge SubnetAdmission::challenge(std::uint64_t peer, const Context& ctx, bool& refused) {
    refused = false;
    if (!pending_.contains(peer) && pending_.len() >= kMaxPendingChallengePeers) {
        sweep(ctx.now);
        if (pending_.len() >= kMaxPendingChallengePeers) {
            refused = true;
            return {};
        }
    }
    PendingChallenge issued;
    // The generator ends the process with a "FATAL: " line when the system
    // cannot supply randomness: a predictable challenge is never issued.
    crypto::fill_random(issued.challenge);
    issued.session_generation = *ctx.session_generation;
    issued.issued = ctx.now;
    pending_.entry(peer, [&](auto& e) {
        auto& list = e.or_insert_with([] { return std::vector<PendingChallenge>{}; });
        std::erase_if(list, [&](const PendingChallenge& c) { return !fresh(c, ctx.now); });
        if (list.size() >= kMaxPendingChallengesPerPeer) list.erase(list.begin());
        list.push_back(issued);
    });
    return AdmissionChallenge{ctx.self, issued.session_generation, issued.challenge};
}

std::uint8_t SubnetAdmission::present(std::uint64_t peer, const AdmissionPresentation& msg, const Context& ctx) {
    using K = SubnetErrorKind;
    const identity::SubnetPresentation& p = msg.presentation;
    if (!ctx.session_generation) return code(K::WrongSession);
    const std::uint64_t current = *ctx.session_generation;

    // Find and consume the challenge, whatever the later checks say.
    std::optional<PendingChallenge> matched;
    bool had_any = false;
    pending_.entry(peer, [&](auto& e) {
        if (!e.occupied()) return;
        auto& list = e.get();
        std::erase_if(list, [&](const PendingChallenge& c) { return !fresh(c, ctx.now); });
        had_any = !list.empty();
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->session_generation == current &&
                crypto::constant_time_equal(it->challenge, std::span<const std::uint8_t>(p.challenge))) {
                matched = *it;
                list.erase(it);
                break;
            }
        }
        if (list.empty()) e.remove();
    });
    if (!had_any || !matched) return code(K::WrongChallenge);

    const SubnetAuthorityConfig* authority = find_subnet_authority(ctx.authorities, p.authority);
    if (authority == nullptr) return code(K::UnknownAuthority);
    if (p.session_generation != matched->session_generation) return code(K::WrongSession);
    if (p.verifier != ctx.self) return code(K::WrongVerifier);
    if (!crypto::constant_time_equal(p.challenge, std::span<const std::uint8_t>(matched->challenge)))
        return code(K::WrongChallenge);
    if (identity::subnet_credential_set_id(msg.credential_set) != p.credential_set_id) return code(K::WrongChallenge);
    if (p.authority != authority->authority) return code(K::WrongAuthority);
    const identity::SubnetGrant& grant = msg.decoded.grant;
    if (p.subject != grant.subject) return code(K::WrongSubject);
    if (auto ok = p.verify_signature(); !ok) return code(ok.error());
    auto verified = msg.decoded.verify(grant.subject, *authority, ctx.topology_epoch, *ctx.floors, ctx.wall_now);
    if (!verified) return code(verified.error());
    if (!grant.subnet.is_root() && !grant.subnet.contains(p.subnet)) return code(K::ScopeNotAncestor);
    if ((p.rights & ~grant.rights) != 0) return code(K::RightNotGranted);
    if (ctx.floors->subject_revoked(authority->authority, ctx.topology_epoch, grant.subject, p.subnet, p.rights,
                                    grant.generation, verified->delegated))
        return code(K::Revoked);
    identity::EntityId subject;
    subject.bytes = grant.subject;
    if (identity::derive_node_id(subject) != peer) return code(K::WrongSubject);
    {
        std::lock_guard lock(pin_lock_);
        // A pin is never removed here; a node bound to another entity (by
        // an earlier admission, proof or announcement) conflicts.
        const bool conflict = pins_->register_peer_entity(peer, subject) == EntityBinding::Conflict;
        if (conflict) return code(K::IdentityPinConflict);
        session_generations_.insert(peer, p.session_generation);
    }
    AdmittedMember m;
    m.authority = authority->authority;
    m.subject = grant.subject;
    m.credential_set_id = verified->credential_set_id;
    m.node_id = peer;
    m.session_generation = p.session_generation;
    m.floor_revision = verified->floor_revision;
    m.not_after = verified->not_after;
    m.admitted_subnet = p.subnet;
    m.grant_subnet = grant.subnet;
    m.topology_epoch = verified->topology_epoch;
    m.generation = verified->generation;
    m.rights = p.rights;
    ctx.members->insert(peer, m);
    return kSubnetSuccessByte;
}

std::optional<SubnetAdmissionMessage> SubnetAdmission::handle(std::uint64_t peer,
                                                              const SubnetAdmissionMessage& request,
                                                              const Context& ctx) {
    SubnetAdmissionMessage reply;
    reply.nonce = request.nonce;
    if (std::holds_alternative<AdmissionChallengeRequest>(request.body)) {
        if (ctx.authorities.empty() || !ctx.session_generation) {
            reply.body = AdmissionResult{code(SubnetErrorKind::UnknownAuthority)};
            return reply;
        }
        bool refused = false;
        AdmissionChallenge c = challenge(peer, ctx, refused);
        if (refused)
            reply.body = AdmissionResult{code(SubnetErrorKind::UnknownAuthority)};
        else
            reply.body = c;
        return reply;
    }
    if (const auto* p = std::get_if<AdmissionPresentation>(&request.body)) {
        reply.body = AdmissionResult{present(peer, *p, ctx)};
        return reply;
    }
    if (const auto* r = std::get_if<AdmissionRelease>(&request.body)) {
        reply.body = AdmissionReleaseResult{ctx.members->release(peer, r->authority, r->subnet)};
        return reply;
    }
    return std::nullopt;
}

}  // namespace zor::mesh
