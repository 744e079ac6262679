#include "mesh/rpc_server_state.h"

#include "base/endian.h"
#include "base/hash.h"
#include "platform/fatal.h"
#include "platform/random.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zor::mesh {

namespace {

constexpr std::uint8_t kReserved = 0;
constexpr std::uint8_t kActivated = 1;
constexpr std::uint8_t kDispatched = 2;
constexpr std::uint8_t kCompleted = 3;

// Call ids and identities are chosen by callers: the tables' hashes are
// keyed with a secret drawn per state.
struct KeyedHash {
    std::uint64_t seed = 0;

    std::size_t mix(std::span<const std::uint8_t> a, std::uint64_t w1, std::uint64_t w2) const noexcept {
        std::array<std::uint8_t, 8 + 32 + 16> buf{};
        store_le<std::uint64_t>(buf.data(), seed);
        std::copy(a.begin(), a.end(), buf.begin() + 8);
        store_le<std::uint64_t>(buf.data() + 40, w1);
        store_le<std::uint64_t>(buf.data() + 48, w2);
        return static_cast<std::size_t>(siphash13_zero_key(buf));
    }
};

struct CallKeyHash : KeyedHash {
    std::size_t operator()(const CallKey& k) const noexcept { return mix(k.caller, k.call_id, 0); }
};
struct IdentityHash : KeyedHash {
    std::size_t operator()(const Identity32& id) const noexcept { return mix(id, 0, 0); }
};
struct TallyKey {
    CallKey key;
    CallHandle handle = 0;
    friend bool operator==(const TallyKey&, const TallyKey&) = default;
};
struct TallyHash : KeyedHash {
    std::size_t operator()(const TallyKey& t) const noexcept { return mix(t.key.caller, t.key.call_id, t.handle); }
};

struct CallRecord {
    CallHandle handle = 0;
    std::uint8_t state = kReserved;
    std::uint8_t kind = 0;
    std::uint64_t expiry_ns = 0;
    AdmissionWords words;
    bool has_org = false;
    Identity32 org{};
    PresentedCredential credential;
    std::optional<CallOutcome> outcome;
    std::shared_ptr<CompletionSlot> slot;
    std::shared_ptr<CompletionCallback> callback;
    ServedAuthority served;  // the pair bound when the record was reserved
};

// What a completion hands out to run after the state lock is released.
struct Wake {
    std::shared_ptr<CompletionSlot> slot;
    std::shared_ptr<CompletionCallback> callback;
    CallOutcome outcome;
};

void decrement(std::unordered_map<Identity32, std::uint64_t, IdentityHash>& m, const Identity32& id,
               const char* twice) {
    auto it = m.find(id);
    if (it == m.end() || it->second == 0) platform::fatal("rpc", twice);
    if (--it->second == 0) m.erase(it);
}

}  // namespace

namespace detail {

struct RpcServerBook {
    mutable std::mutex mu;  // the state lock
    std::unordered_map<CallKey, CallRecord, CallKeyHash> calls;
    std::unordered_map<Identity32, std::uint64_t, IdentityHash> callers;
    std::unordered_map<Identity32, std::uint64_t, IdentityHash> orgs;
    std::uint64_t node_open = 0;
    std::uint64_t epoch = 0;
    CallHandle next_handle = 1;
    ServedAuthority served;
    std::uint64_t authority_generation = 0;

    mutable std::mutex view_mu;
    std::shared_ptr<const OrgAdmissionView> view;

    mutable std::mutex tally_mu;
    std::unordered_map<TallyKey, std::uint64_t, TallyHash> tally;

    explicit RpcServerBook(std::uint64_t seed)
        : calls(0, CallKeyHash{{seed}}),
          callers(0, IdentityHash{{seed}}),
          orgs(0, IdentityHash{{seed}}),
          tally(0, TallyHash{{seed}}) {}

    std::shared_ptr<const OrgAdmissionView> current_view() const {
        std::lock_guard lk(view_mu);
        return view;
    }

    // With `mu` held. Returns what to wake once it is released.
    std::optional<Wake> complete_locked(const CallKey& key, CallHandle handle, const CallOutcome& outcome) {
        auto it = calls.find(key);
        if (it == calls.end() || it->second.handle != handle || it->second.state == kCompleted) return std::nullopt;
        auto& r = it->second;
        r.state = kCompleted;
        r.outcome = outcome;
        return Wake{r.slot, r.callback, outcome};
    }
};

}  // namespace detail

namespace {
void run_wakes(std::vector<Wake>& wakes) {
    for (auto& w : wakes) {
        if (w.slot) w.slot->put(w.outcome);
        if (w.callback && *w.callback) (*w.callback)(w.outcome);
    }
}
}  // namespace

void CompletionSlot::put(const CallOutcome& o) {
    {
        std::lock_guard lk(mu_);
        if (!outcome_) outcome_ = o;
    }
    done_.cancel();
}

std::optional<CallOutcome> CompletionSlot::outcome() const {
    std::lock_guard lk(mu_);
    return outcome_;
}

CallRecordGuard& CallRecordGuard::operator=(CallRecordGuard&& o) noexcept {
    if (this != &o) {
        release();
        state_ = std::move(o.state_);
        key_ = o.key_;
        handle_ = o.handle_;
        kind_ = o.kind_;
        armed_ = std::exchange(o.armed_, false);
    }
    return *this;
}

void CallRecordGuard::release() {
    if (armed_ && state_) state_->finish_call(key_, handle_, kind_);
    armed_ = false;
}

RpcServerState::RpcServerState() : book_(std::make_unique<detail::RpcServerBook>(platform::random_u64())) {}
RpcServerState::~RpcServerState() = default;

void RpcServerState::set_admission_view(std::shared_ptr<const OrgAdmissionView> view) {
    std::shared_ptr<const OrgAdmissionView> old;  // released after the lock
    std::lock_guard lk(book_->view_mu);
    old = std::exchange(book_->view, std::move(view));
}

std::uint64_t RpcServerState::admission_epoch() const {
    std::lock_guard lk(book_->mu);
    return book_->epoch;
}

void RpcServerState::advance_admission_epoch() {
    std::lock_guard lk(book_->mu);
    ++book_->epoch;
}

std::expected<Reservation, AdmissionRefusal> RpcServerState::reserve_call(const CallKey& key, std::uint64_t now_ns) {
    auto& b = *book_;
    std::lock_guard lk(b.mu);
    if (b.calls.contains(key)) return std::unexpected(AdmissionRefusal::DuplicateKey);
    if (b.node_open >= kNodeLimit) return std::unexpected(AdmissionRefusal::Limit);
    auto caller_it = b.callers.find(key.caller);
    const std::uint64_t caller_open = caller_it == b.callers.end() ? 0 : caller_it->second;
    if (caller_open >= kCallerLimit) return std::unexpected(AdmissionRefusal::Limit);
    if (now_ns > UINT64_MAX - kReservationLifetimeNs || b.next_handle == UINT64_MAX)
        return std::unexpected(AdmissionRefusal::Limit);
    auto view = b.current_view();
    if (!view || view->words.credential == 0 || (view->words.flags & 1))
        return std::unexpected(AdmissionRefusal::ViewMismatch);
    CallRecord r;
    r.handle = b.next_handle++;
    r.expiry_ns = now_ns + kReservationLifetimeNs;
    r.words = view->words;
    r.slot = std::make_shared<CompletionSlot>();
    r.served = b.served;
    const CallHandle handle = r.handle;
    b.calls.emplace(key, std::move(r));
    ++b.node_open;
    ++b.callers[key.caller];
    return Reservation{CallRecordGuard(shared_from_this(), key, handle, 0), b.epoch};
}

std::expected<CallAdmission, AdmissionRefusal> RpcServerState::activate_call(Reservation& reservation,
                                                                             const PresentedCredential& credential,
                                                                             std::uint64_t now_ns) {
    auto& b = *book_;
    const CallKey key = reservation.guard.key();
    const CallHandle handle = reservation.guard.handle();
    std::vector<Wake> wakes;
    std::expected<CallAdmission, AdmissionRefusal> result = std::unexpected(AdmissionRefusal::NoSuchCall);
    {
        std::lock_guard lk(b.mu);
        auto view = b.current_view();
        auto refuse_completing = [&](CallOutcome::Kind kind, AdmissionRefusal code) {
            if (auto w = b.complete_locked(key, handle, CallOutcome::of(kind))) wakes.push_back(std::move(*w));
            result = std::unexpected(code);
        };
        auto it = b.calls.find(key);
        if (!view) {
            result = std::unexpected(AdmissionRefusal::ViewMismatch);
        } else if (it == b.calls.end() || it->second.handle != handle) {
            reservation.guard.disarm();
        } else if (it->second.state == kActivated || it->second.state == kDispatched) {
            // refused; the reservation stays armed
        } else if (it->second.state == kCompleted) {
            reservation.guard.disarm();
        } else if (it->second.expiry_ns < now_ns) {
            refuse_completing(CallOutcome::Kind::AdmissionInvalid, AdmissionRefusal::NoSuchCall);
        } else {
            CallRecord& r = it->second;
            const AdmissionWords& v = view->words;
            bool checks_done = false;  // case A with matching words and no revocation: straight to the limit
            bool refused = false;
            const bool same_epoch = b.epoch == reservation.epoch && r.words.credential != 0 && v.credential != 0;
            if (same_epoch && r.words.version == v.version && r.words.identity_a == v.identity_a &&
                r.words.identity_b == v.identity_b && r.words.flags == v.flags) {
                if (v.flags & 1) {
                    refuse_completing(CallOutcome::Kind::AdmissionInvalid, AdmissionRefusal::ViewMismatch);
                    refused = true;
                } else {
                    checks_done = true;
                }
            } else if (r.words.credential == 0 || v.credential == 0 || (r.words.flags & 1) || (v.flags & 1) ||
                       r.words.identity_a != v.identity_a || r.words.identity_b != v.identity_b) {
                refuse_completing(CallOutcome::Kind::AdmissionInvalid, AdmissionRefusal::ViewMismatch);
                refused = true;
            }
            if (!refused && !checks_done) {
                const std::uint32_t floor = view->member_floor ? view->member_floor(credential.org, credential.member) : 0;
                if (floor > credential.generation) {
                    refuse_completing(CallOutcome::Kind::AdmissionStale, AdmissionRefusal::Stale);
                    refused = true;
                }
            }
            if (!refused) {
                auto org_it = b.orgs.find(credential.org);
                if (org_it != b.orgs.end() && org_it->second >= kOrgLimit) {
                    refuse_completing(CallOutcome::Kind::LimitExceeded, AdmissionRefusal::Limit);
                } else {
                    ++b.orgs[credential.org];
                    r.words = v;
                    r.has_org = true;
                    r.org = credential.org;
                    r.credential = credential;
                    r.state = kActivated;
                    reservation.guard.disarm();
                    result = CallAdmission{CallRecordGuard(shared_from_this(), key, handle, 0), credential};
                }
            }
        }
    }
    run_wakes(wakes);
    return result;
}

std::expected<CallRecordGuard, AdmissionRefusal> RpcServerState::dispatch_call(
    CallAdmission& admission, std::shared_ptr<CompletionSlot> slot, std::shared_ptr<CompletionCallback> callback) {
    auto& b = *book_;
    const CallKey key = admission.guard.key();
    const CallHandle handle = admission.guard.handle();
    std::shared_ptr<CompletionSlot> old_slot;  // released after the lock
    std::shared_ptr<CompletionCallback> old_callback;
    {
        std::lock_guard lk(b.mu);
        auto it = b.calls.find(key);
        if (it == b.calls.end() || it->second.handle != handle || it->second.state != kActivated)
            return std::unexpected(AdmissionRefusal::NoSuchCall);
        auto& r = it->second;
        r.kind = 1;
        r.state = kDispatched;
        old_slot = std::exchange(r.slot, std::move(slot));
        old_callback = std::exchange(r.callback, std::move(callback));
        admission.guard.disarm();
    }
    return CallRecordGuard(shared_from_this(), key, handle, 1);
}

bool RpcServerState::complete_call(const CallKey& key, CallHandle handle, const CallOutcome& outcome) {
    std::vector<Wake> wakes;
    {
        std::lock_guard lk(book_->mu);
        auto w = book_->complete_locked(key, handle, outcome);
        if (!w) return false;
        wakes.push_back(std::move(*w));
    }
    run_wakes(wakes);
    return true;
}

std::size_t RpcServerState::complete_all(const CallOutcome& outcome) {
    std::vector<Wake> wakes;
    {
        std::lock_guard lk(book_->mu);
        std::vector<std::pair<CallKey, CallHandle>> open;
        for (const auto& [k, r] : book_->calls)
            if (r.state != kCompleted) open.emplace_back(k, r.handle);
        for (const auto& [k, h] : open)
            if (auto w = book_->complete_locked(k, h, outcome)) wakes.push_back(std::move(*w));
    }
    run_wakes(wakes);
    return wakes.size();
}

ServedAuthority RpcServerState::served_authority() const {
    std::lock_guard lk(book_->mu);
    return book_->served;
}

std::uint64_t RpcServerState::authority_generation() const {
    std::lock_guard lk(book_->mu);
    return book_->authority_generation;
}

std::size_t RpcServerState::rebind_authority(ServedAuthority bound, const CallOutcome& outcome) {
    std::vector<Wake> wakes;
    ServedAuthority released;  // the old pair, dropped after the lock
    {
        std::lock_guard lk(book_->mu);
        auto& b = *book_;
        if (b.served.same_as(bound)) return 0;
        if (b.authority_generation != UINT64_MAX) ++b.authority_generation;
        std::vector<std::pair<CallKey, CallHandle>> stale;
        for (const auto& [k, r] : b.calls)
            if (r.state != kCompleted && !r.served.same_as(bound)) stale.emplace_back(k, r.handle);
        for (const auto& [k, h] : stale)
            if (auto w = b.complete_locked(k, h, outcome)) wakes.push_back(std::move(*w));
        released = std::exchange(b.served, std::move(bound));
    }
    run_wakes(wakes);
    return wakes.size();
}

void RpcServerState::finish_call(const CallKey& key, CallHandle handle, std::uint8_t kind) {
    auto& b = *book_;
    std::optional<CallRecord> removed;  // dropped after the locks
    {
        std::lock_guard lk(b.mu);
        auto it = b.calls.find(key);
        if (it == b.calls.end() || it->second.handle != handle || it->second.kind != kind) return;
        removed = std::move(it->second);
        b.calls.erase(it);
        if (b.node_open == 0) platform::fatal("rpc", "node active-call counter released twice");
        --b.node_open;
        decrement(b.callers, key.caller, "caller active-call counter released twice");
        if (removed->has_org) decrement(b.orgs, removed->org, "org active-call counter released twice");
    }
    std::lock_guard lk(b.tally_mu);
    ++b.tally[TallyKey{key, handle}];
}

std::optional<CallOutcome> RpcServerState::outcome(const CallKey& key) const {
    std::lock_guard lk(book_->mu);
    auto it = book_->calls.find(key);
    if (it == book_->calls.end()) return std::nullopt;
    return it->second.outcome;
}

std::optional<std::uint8_t> RpcServerState::record_state(const CallKey& key) const {
    std::lock_guard lk(book_->mu);
    auto it = book_->calls.find(key);
    if (it == book_->calls.end()) return std::nullopt;
    return it->second.state;
}

std::size_t RpcServerState::size() const {
    std::lock_guard lk(book_->mu);
    return book_->calls.size();
}

std::uint64_t RpcServerState::open_calls() const {
    std::lock_guard lk(book_->mu);
    return book_->node_open;
}

std::uint64_t RpcServerState::caller_open(const Identity32& caller) const {
    std::lock_guard lk(book_->mu);
    auto it = book_->callers.find(caller);
    return it == book_->callers.end() ? 0 : it->second;
}

std::uint64_t RpcServerState::org_active(const Identity32& org) const {
    std::lock_guard lk(book_->mu);
    auto it = book_->orgs.find(org);
    return it == book_->orgs.end() ? 0 : it->second;
}

std::uint64_t RpcServerState::finished_count(const CallKey& key, CallHandle handle) const {
    std::lock_guard lk(book_->tally_mu);
    auto it = book_->tally.find(TallyKey{key, handle});
    return it == book_->tally.end() ? 0 : it->second;
}

}  // namespace zor::mesh
