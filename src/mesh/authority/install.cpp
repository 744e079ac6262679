// Installing a node authority on a running node, and what callers read of
// the installed one (bindings and the validated owner snapshot).
//
// Lock order, outermost first: the org state's authority_install_lock; the
// revocation stores' floor locks (ascending path order); then, one at a
// time and never nested, a store's view lock, the fold's locks, the
// admission floor table's lock, the zrpc server state's lock. A floor
// listener takes only the fold and the admission table.
#include <algorithm>
#include <vector>

#include "base/duration.h"
#include "mesh/sensing/wire.h"
#include "mesh/authority/admission_view.h"
#include "mesh/authority/authority_binding.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/org/grant_audience_node.h"
#include "mesh/org_state.h"
#include "mesh/rpc_state.h"

namespace zor::mesh {

namespace {

using K = NodeAuthorityError::Kind;

// The outcome code of a call admitted under a store or authority that an
// install replaced.
constexpr CallOutcome::Kind kReplacedAuthorityOutcome = static_cast<CallOutcome::Kind>(5);

std::vector<FloorChange> floor_entries(const FloorView& view) {
    std::vector<FloorChange> out;
    out.reserve(view.size());
    for (const auto& [key, floor] : view) {
        FloorChange c;
        std::copy_n(key.begin(), 32, c.org.begin());
        std::copy_n(key.begin() + 32, 32, c.member.begin());
        c.floor = floor;
        out.push_back(c);
    }
    return out;
}

// Pushes raised floors into what depends on them: ownership marks in the
// capability fold, then the admission floor table.
void apply_raised_floors(std::span<const FloorChange> floors, CapabilityIndex* fold, AdmissionFloorTable& table) {
    if (fold)
        for (const FloorChange& f : floors) fold->retract_ownership(f.org, f.member, f.floor);
    table.apply(floors);
}

bool poisoned(const RevocationStore& store) { return revocation_poisoned(store.path(), store.sidecar()); }

}  // namespace

Result<void, NodeAuthorityError> MeshNode::install_node_authority(std::shared_ptr<const NodeAuthority> fresh) {
    OrgState& org = *org_;
    std::lock_guard install(org.authority_install_lock);

    const auto& root = core_->config.sensing_owner_root;
    if (root && *root == sensing::org_audience_digest(fresh->owner_org))
        return Err(NodeAuthorityError::pair(K::SensingRootCollision, fresh->owner_org, fresh->owner_org));

    const std::shared_ptr<RevocationStore> store = fresh->revocation;
    if (!store) return Err(NodeAuthorityError::of(K::NotInstalled));
    const std::shared_ptr<const RevocationStore> installed_store = org.revocation.load();

    // No floor lands on either store while the install runs.
    std::unique_lock<std::mutex> first_lock, second_lock;
    if (!installed_store || installed_store == store) {
        first_lock = store->lock_floors();
    } else if (store->path() < installed_store->path()) {
        first_lock = store->lock_floors();
        second_lock = installed_store->lock_floors();
    } else {
        first_lock = installed_store->lock_floors();
        second_lock = store->lock_floors();
    }

    const AuthorityId32 node = core_->identity.entity_id().bytes;
    const NodeAuthorityConfig config{fresh->version, fresh->owner_org, fresh->owner_cert,
                                     fresh->verification_skew_secs};
    if (auto valid = validate_owner_membership(config, node, *store->view(), wall_secs()); !valid)
        return Err(std::move(valid.error()));

    const std::shared_ptr<const NodeAuthority> installed = org.authority.load();
    if (installed && installed->owner_org != fresh->owner_org)
        return Err(NodeAuthorityError::pair(K::AlreadyOwned, installed->owner_org, fresh->owner_org));

    bool changed = false;
    if (installed_store == store) {
        if (installed != fresh) {
            org.authority.store(fresh);
            if (org.authority_version.load() != UINT64_MAX) org.authority_version.fetch_add(1);
            org.authority_changed.notify_waiters();
            changed = true;
        }
    } else {
        if (poisoned(*store))
            return Err(NodeAuthorityError::from(RevocationStateError::of(RevocationStateError::Kind::Poisoned,
                                                                         store->path().string())));
        if (installed_store && store->lower_than(*installed_store->view()))
            return Err(NodeAuthorityError::from(RevocationStateError::of(RevocationStateError::Kind::WouldLower,
                                                                         store->path().string())));

        // From here on the install cannot fail. Subscribed before the swap,
        // so no raise between the two is missed.
        std::weak_ptr<OrgState> weak_org = org_;
        std::weak_ptr<CapabilityState> weak_caps = capabilities_;
        std::weak_ptr<RevocationStore> weak_store = store;
        std::weak_ptr<RpcServerState> weak_server = rpc_->server;
        RevocationSubscription sub = store->subscribe([weak_org, weak_caps, weak_store, weak_server](
                                                          std::span<const FloorChange> raised) {
            auto o = weak_org.lock();
            auto s = weak_store.lock();
            if (!o || !s || o->revocation.load() != s) return;
            auto caps = weak_caps.lock();
            CapabilityIndex* fold = caps ? caps->index.get() : nullptr;
            if (raised.empty()) {
                // A whole republication: every floor of the view.
                const auto all = floor_entries(*s->view());
                apply_raised_floors(all, fold, *o->admission_floors);
            } else {
                apply_raised_floors(raised, fold, *o->admission_floors);
            }
            // A raised floor moves the admission view's version.
            auto server = weak_server.lock();
            auto authority = o->authority.load();
            if (server && authority) server->set_admission_view(admission_view_of(*authority, o->admission_floors));
        });
        RevocationSubscription previous = std::exchange(org.store_subscription, std::move(sub));

        org.revocation.store(store);
        if (installed != fresh) org.authority.store(fresh);
        if (org.authority_version.load() != UINT64_MAX) org.authority_version.fetch_add(1);
        org.authority_changed.notify_waiters();

        const auto floors = floor_entries(*store->view());
        apply_raised_floors(floors, capabilities_ ? capabilities_->index.get() : nullptr, *org.admission_floors);

        rpc_->server->rebind_authority(ServedAuthority{store, fresh}, CallOutcome::of(kReplacedAuthorityOutcome));
        changed = true;
        previous.reset();
    }

    if (changed) {
        // Organisation-admitted calls are reserved and activated under the
        // view of the authority just installed.
        rpc_->server->set_admission_view(admission_view_of(*fresh, org.admission_floors));
        std::uint64_t cur = org.authority_epoch.load();
        for (;;) {
            const std::uint64_t next = cur >= UINT64_MAX - 1 ? UINT64_MAX : cur + 1;
            if (org.authority_epoch.compare_exchange_weak(cur, next)) break;
        }
    }

    // Every successful install re-announces, changed or not, from its own
    // task outside every lock.
    reannounce_in_background(*this);
    return {};
}

Result<AuthorityBinding, BindingRefusal> MeshNode::authority_binding() const {
    OrgState& org = *org_;
    std::lock_guard install(org.authority_install_lock);
    auto authority = org.authority.load();
    if (!authority) return Err(BindingRefusal::NoAuthority);
    auto store = org.revocation.load();
    if (!store) return Err(BindingRefusal::NoRevocationStore);
    if (poisoned(*store)) return Err(BindingRefusal::StorePoisoned);
    auto snap = store->snapshot();
    if (snap.overflowed) return Err(BindingRefusal::RevisionExhausted);
    AuthorityBinding b;
    b.present = true;
    b.store_revision = snap.generation;
    b.epoch = org.authority_epoch.load();
    b.floors = std::move(snap.view);
    b.owner_org = authority->owner_org;
    b.verification_skew_secs = authority->verification_skew_secs;
    b.authority = std::move(authority);
    b.store = std::move(store);
    return b;
}

Result<OwnerSnapshot, BindingRefusal> MeshNode::validated_owner_snapshot(const AuthorityId32& expected_org,
                                                                         std::uint64_t now) const {
    OrgState& org = *org_;
    std::unique_lock install(org.authority_install_lock);
    // First half, under the install lock: the checks, then the binding.
    auto authority = org.authority.load();
    if (!authority) return Err(BindingRefusal::NoAuthority);
    auto store = org.revocation.load();
    if (!store) return Err(BindingRefusal::NoRevocationStore);
    if (poisoned(*store)) return Err(BindingRefusal::StorePoisoned);
    if (authority->owner_org != expected_org) return Err(BindingRefusal::WrongOrg);
    auto snap = store->snapshot();
    if (snap.overflowed) return Err(BindingRefusal::RevisionExhausted);
    AuthorityBinding before;
    before.present = true;
    before.store_revision = snap.generation;
    before.epoch = org.authority_epoch.load();
    before.floors = snap.view;
    before.authority = authority;
    before.store = store;
    install.unlock();

    // The signature check runs outside the lock.
    const NodeAuthorityConfig config{authority->version, authority->owner_org, authority->owner_cert,
                                     authority->verification_skew_secs};
    auto valid = validate_owner_membership(config, core_->identity.entity_id().bytes, *snap.view, now);
    if (org.owner_snapshot_window_hook) org.owner_snapshot_window_hook();

    install.lock();
    auto authority_now = org.authority.load();
    auto store_now = org.revocation.load();
    if (!authority_now || !store_now) return Err(BindingRefusal::Changed);
    auto snap_now = store_now->snapshot();
    if (snap_now.overflowed) return Err(BindingRefusal::RevisionExhausted);
    if (poisoned(*store_now)) return Err(BindingRefusal::StorePoisoned);
    AuthorityBinding after;
    after.present = true;
    after.store_revision = snap_now.generation;
    after.epoch = org.authority_epoch.load();
    after.authority = authority_now;
    after.store = store_now;
    if (!(before == after)) return Err(BindingRefusal::Changed);
    if (!valid) {
        switch (valid.error().kind) {
            case K::NodeMismatch: return Err(BindingRefusal::CertNamesOtherNode);
            case K::BelowFloor: return Err(BindingRefusal::BelowFloor);
            default: return Err(BindingRefusal::CertInvalid);
        }
    }
    return OwnerSnapshot{std::move(authority), std::move(store), expected_org, authority_now->owner_cert};
}

}  // namespace zor::mesh
