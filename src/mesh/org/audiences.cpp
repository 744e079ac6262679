#include "mesh/org/audiences.h"
#include "base/saturating.h"

#include "mesh/authority/revocation_store.h"

namespace zor::mesh {

namespace {

constexpr std::uint64_t kRevisionCeiling = UINT64_MAX - 1;
constexpr std::uint64_t kAudienceWindowSlackSecs = 300;

}  // namespace

OrgAudiences::OrgAudiences() { bound_.store(std::make_shared<const BoundGrantAudiences>()); }

std::uint64_t OrgAudiences::revision() const {
    std::lock_guard lock(install_mu_);
    return revision_;
}

bool OrgAudiences::closed() const {
    std::lock_guard lock(install_mu_);
    return closed_;
}

void OrgAudiences::close() {
    std::lock_guard lock(install_mu_);
    closed_ = true;
}

void OrgAudiences::set_removal_listener(std::function<void(const AudienceRemoval&)> listener) {
    std::lock_guard lock(leases_mu_);
    on_removed_ = std::move(listener);
}

void OrgAudiences::replace_locked(GrantAudienceMap next, AudienceRemoval* removal) {
    auto set = std::make_shared<BoundGrantAudiences>();
    set->audiences = std::move(next);
    if (revision_ < kRevisionCeiling) {
        set->revision = ++revision_;
    } else {
        // The revision cannot grow: the set is still replaced, tagged so.
        set->exhausted = true;
        set->revision = revision_;
    }
    if (removal) {
        removal->exhausted = set->exhausted;
        removal->revision = set->revision;
    }
    bound_.store(std::move(set));
}

std::optional<std::uint64_t> OrgAudiences::take_audience_lease(
    const OrgId32& grant_id, const std::function<std::shared_ptr<GrantAudience>()>& make) {
    std::lock_guard leases(leases_mu_);
    if (auto it = leases_.find(grant_id); it != leases_.end()) {
        if (it->second.count < UINT64_MAX) ++it->second.count;
        return it->second.install_id;
    }
    std::lock_guard install(install_mu_);
    const auto current = bound_.load();
    if (auto b = current->audiences.find(grant_id); b != current->audiences.end() && b->second) {
        leases_[grant_id] = AudienceLease{false, grant_id, b->second->install_id, 1};
        return b->second->install_id;
    }
    auto audience = make ? make() : nullptr;
    if (!audience) return std::nullopt;
    audience->grant_id = grant_id;
    audience->install_id = allocate_install_id();
    const std::uint64_t install_id = audience->install_id;
    GrantAudienceMap next = current->audiences;
    next[grant_id] = std::move(audience);
    replace_locked(std::move(next), nullptr);
    leases_[grant_id] = AudienceLease{true, grant_id, install_id, 1};
    return install_id;
}

void OrgAudiences::release_audience_leases(std::span<const OrgId32> keys) {
    for (const auto& key : keys) {
        std::lock_guard leases(leases_mu_);
        auto it = leases_.find(key);
        if (it == leases_.end()) continue;
        const std::uint64_t was = it->second.count;
        if (it->second.count > 0) --it->second.count;
        if (was > 1) continue;
        const AudienceLease lease = it->second;
        leases_.erase(it);
        if (!lease.installed) continue;
        std::optional<AudienceRemoval> removal;
        {
            std::lock_guard install(install_mu_);
            const auto current = bound_.load();
            const auto b = current->audiences.find(lease.grant_id);
            if (b != current->audiences.end() && b->second && b->second->install_id == lease.install_id) {
                AudienceRemoval r;
                r.grant_id = lease.grant_id;
                r.binding = b->second->binding_id;
                GrantAudienceMap next = current->audiences;
                next.erase(lease.grant_id);
                replace_locked(std::move(next), &r);
                removal = r;
            }
        }
        if (removal && on_removed_) on_removed_(*removal);
    }
}

std::optional<AudienceLease> OrgAudiences::lease(const OrgId32& key) const {
    std::lock_guard lock(leases_mu_);
    const auto it = leases_.find(key);
    if (it == leases_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::uint64_t> OrgAudienceView::compute(std::span<const AudienceKey> keys, std::uint64_t now,
                                                    std::shared_ptr<const void>* floors_out) const {
    std::vector<std::uint64_t> fp;
    fp.reserve(6 + keys.size());
    fp.push_back(table_->generation());
    fp.push_back(audiences_->revision_);
    std::shared_ptr<const void> floors;
    std::uint64_t poisoned = 0;
    if (auto store = store_ ? store_() : nullptr) {
        poisoned = revocation_poisoned(store->path(), store->sidecar()) ? 1 : 0;
        if (!store->publish_overflowed()) floors = store->view();
    }
    fp.push_back(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(floors.get())));
    fp.push_back(poisoned);
    fp.push_back(0);
    fp.push_back(keys.size());
    const auto bound = audiences_->bound();
    for (const auto& k : keys) {
        std::uint64_t v = 0;
        if (k.kind == AudienceKind::Owner) {
            v = 1;
        } else if (auto b = bound->audiences.find(k.scope); b != bound->audiences.end() && b->second &&
                                                            b->second->binding_id == k.binding) {
            const auto& g = b->second->grant;
            const std::uint64_t earliest = g.not_before > kAudienceWindowSlackSecs ? g.not_before - kAudienceWindowSlackSecs : 0;
            if (identity::verify_grant(g) && now >= earliest && now < saturating_add(g.not_after, kAudienceWindowSlackSecs)) {
                v = saturating_add(b->second->install_id, 2);
            }
        }
        fp.push_back(v);
    }
    if (floors_out) *floors_out = std::move(floors);
    return fp;
}

std::vector<std::uint64_t> OrgAudienceView::fingerprint(std::span<const AudienceKey> keys, std::uint64_t now) const {
    std::lock_guard install(audiences_->install_mu_);
    return compute(keys, now, nullptr);
}

std::optional<OrgAudienceCommitGuard> OrgAudienceView::lock_and_revalidate(std::span<const AudienceKey> keys,
                                                                           std::span<const std::uint64_t> expected,
                                                                           std::uint64_t now) {
    OrgAudienceCommitGuard guard;
    guard.first_ = std::unique_lock(audiences_->install_mu_);
    guard.second_ = std::unique_lock(second_mu_);
    guard.third_ = std::unique_lock(third_mu_);
    std::shared_ptr<const void> floors;
    const auto fp = compute(keys, now, &floors);
    if (audiences_->closed_ || table_->generation_exhausted() ||
        !std::equal(fp.begin(), fp.end(), expected.begin(), expected.end())) {
        // The locks go in reverse order.
        guard.third_.unlock();
        guard.second_.unlock();
        guard.first_.unlock();
        return std::nullopt;
    }
    guard.floors_ = std::move(floors);
    guard.head_ = {fp[0], fp[1], fp[2], fp[3]};
    return guard;
}

int OrgAudienceView::status() const {
    if (audiences_->closed() || table_->generation_exhausted()) return 2;
    if (auto store = store_ ? store_() : nullptr; store && store->publish_overflowed()) return 1;
    return 0;
}

}  // namespace zor::mesh
