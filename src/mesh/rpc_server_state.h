#pragma once
// RpcServerState: the node's book of the zrpc calls it serves under
// organisation admission: which calls are open and in which state, who is
// calling, how many calls each caller and each organisation has open, how
// each call ended.
//
// A call's record is reserved (state 0) when organisation admission lets its
// REQUEST in, activated (1) once its credential is checked against the
// node's current admission view, dispatched (2) when the serving code takes
// it over, and completed (3) when something outside the handler ends it
// (cancel, deadline, revocation, limits, shutdown); the first outcome stored
// wins. Finish removes the record, whatever its state, and is the only place
// counters are released: guards (reservation, admission, call) finish their
// record when dropped armed, so every record leaves the table exactly once.
//
// Every operation names the record handle it expects, so an operation aimed
// at an older record under the same key does nothing.
//
// Locks: one state lock serialises everything below except the finished-call
// tally, which has its own lock taken after the state lock is released. The
// admission view has its own lock, taken inside the state lock. Completion
// slots are woken and completion callbacks run after the state lock is
// released, so a callback may call back into the state. No co_await happens
// under any of these locks.

#include "rt/sync.h"
#include "rt/task.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zor::mesh {

using Identity32 = std::array<std::uint8_t, 32>;

// How a call was ended from outside its handler. The numbered kinds keep
// their order; StreamEnd and Failed carry what the response says.
struct CallOutcome {
    enum class Kind : std::uint8_t {
        Cancelled = 0,           // a CANCEL for the call
        DeadlineExceeded = 1,    // its deadline passed
        Reserved2 = 2,           // no producer
        AdmissionStale = 3,      // credential generation below the organisation's floor
        AdmissionInvalid = 4,    // view gone or changed, credential mismatch, reservation expired
        LimitExceeded = 5,       // organisation limit or byte budget
        SessionReplaced = 6,     // the caller's session was replaced
        NodeShutdown = 7,        // the node shut down
        ResponsePumpFailed = 8,  // a streaming response pump failed
        StreamEnd = 9,           // a response stream ended normally
        Failed = 10,             // `status` and `message` say how
    };
    Kind kind = Kind::Cancelled;
    std::uint16_t status = 0;  // Failed: the response status's wire code
    std::string message;       // Failed: the response body

    static CallOutcome of(Kind k) { return CallOutcome{k, 0, {}}; }
    static CallOutcome failed(std::uint16_t status, std::string message) {
        return CallOutcome{Kind::Failed, status, std::move(message)};
    }
    friend bool operator==(const CallOutcome&, const CallOutcome&) = default;
};

struct CallKey {
    Identity32 caller{};  // the caller's identity
    std::uint64_t call_id = 0;

    friend bool operator==(const CallKey&, const CallKey&) = default;
};

// Names one record. Never 0; starts at 1 and advances by one per reservation.
using CallHandle = std::uint64_t;

// Refusal codes of organisation-admitted call handling.
enum class AdmissionRefusal : std::uint8_t {
    DuplicateKey = 8,     // a record for the key already exists
    Limit = 9,            // a node, caller or organisation limit was reached
    Stale = 10,           // credential generation below the organisation's floor
    ViewMismatch = 28,    // no admission view, or view or credential no longer matching
    NoSuchCall = 29,      // no such reserved call, wrong handle or wrong state
};

// The admission words a view shows and a record keeps.
struct AdmissionWords {
    std::uint64_t credential = 0;  // 0: no credential
    std::uint64_t version = 0;     // changes when floors or membership change
    std::uint64_t identity_a = 0;  // the two identity words change when
    std::uint64_t identity_b = 0;  //   credentials are replaced
    std::uint8_t flags = 0;        // bit 0: must not admit (revoked)

    friend bool operator==(const AdmissionWords&, const AdmissionWords&) = default;
};

// The node's current organisation admission view: its words and the member
// floor query (the lowest credential generation the organisation accepts
// for a member; 0 when none is recorded).
struct OrgAdmissionView {
    AdmissionWords words;
    std::function<std::uint32_t(const Identity32& org, const Identity32& member)> member_floor;
};

// The credential a caller presented.
struct PresentedCredential {
    Identity32 org{};
    Identity32 member{};
    std::uint32_t generation = 0;

    friend bool operator==(const PresentedCredential&, const PresentedCredential&) = default;
};

// Where the serving code learns a call's outside completion: the first
// outcome put is kept, and every waiter wakes.
class CompletionSlot {
public:
    // Stores `o` when the slot holds none; wakes all waiters either way.
    void put(const CallOutcome& o);
    std::optional<CallOutcome> outcome() const;
    // Completes once an outcome is stored (at once when one is).
    rt::Task<void> completed() const { return done_.cancelled(); }

private:
    mutable std::mutex mu_;
    std::optional<CallOutcome> outcome_;
    rt::CancellationToken done_;
};

using CompletionCallback = std::function<void(const CallOutcome&)>;

// The (revocation store, node authority) pair organisation calls are
// admitted under, compared by object identity. The references keep both
// objects alive, so an identity is never reused while a record names it.
struct ServedAuthority {
    std::shared_ptr<const void> store;
    std::shared_ptr<const void> authority;

    bool same_as(const ServedAuthority& o) const { return store == o.store && authority == o.authority; }
};

class RpcServerState;

// Finishes its record with `kind` when dropped armed. Move-only.
class CallRecordGuard {
public:
    CallRecordGuard() = default;
    CallRecordGuard(CallRecordGuard&& o) noexcept { *this = std::move(o); }
    CallRecordGuard& operator=(CallRecordGuard&& o) noexcept;
    ~CallRecordGuard() { release(); }

    const CallKey& key() const { return key_; }
    CallHandle handle() const { return handle_; }
    bool armed() const { return armed_; }
    void disarm() { armed_ = false; }
    // Finishes the record now (when armed) and disarms.
    void release();

private:
    friend class RpcServerState;
    CallRecordGuard(std::shared_ptr<RpcServerState> s, CallKey k, CallHandle h, std::uint8_t kind)
        : state_(std::move(s)), key_(k), handle_(h), kind_(kind), armed_(true) {}
    std::shared_ptr<RpcServerState> state_;
    CallKey key_{};
    CallHandle handle_ = 0;
    std::uint8_t kind_ = 0;
    bool armed_ = false;
};

// A reserved record: finishes it (kind 0) when dropped armed.
struct Reservation {
    CallRecordGuard guard;
    std::uint64_t epoch = 0;  // the admission epoch it was made under
};

// An activated record, owned by the serving code: finishes it (kind 0) when
// dropped armed; dispatch disarms it.
struct CallAdmission {
    CallRecordGuard guard;
    PresentedCredential credential;
};

namespace detail {
struct RpcServerBook;
}

class RpcServerState : public std::enable_shared_from_this<RpcServerState> {
public:
    static constexpr std::uint64_t kNodeLimit = 4096;
    static constexpr std::uint64_t kCallerLimit = 64;
    static constexpr std::uint64_t kOrgLimit = 512;
    static constexpr std::uint64_t kReservationLifetimeNs = 30'000'000'000ull;

    RpcServerState();
    ~RpcServerState();
    RpcServerState(const RpcServerState&) = delete;
    RpcServerState& operator=(const RpcServerState&) = delete;

    // Installs or removes (nullptr) the node's admission view.
    void set_admission_view(std::shared_ptr<const OrgAdmissionView> view);
    std::uint64_t admission_epoch() const;
    void advance_admission_epoch();

    // Creates a record in state 0 for `key`, expiring `now_ns` + 30 s, with
    // the view's words captured. The state must be held by a shared_ptr.
    std::expected<Reservation, AdmissionRefusal> reserve_call(const CallKey& key, std::uint64_t now_ns);
    // Reserved -> activated after the credential and organisation checks.
    std::expected<CallAdmission, AdmissionRefusal> activate_call(Reservation& reservation,
                                                                 const PresentedCredential& credential,
                                                                 std::uint64_t now_ns);
    // Activated -> dispatched: installs the serving code's slot and callback
    // and hands back the call guard, which finishes the record with kind 1.
    std::expected<CallRecordGuard, AdmissionRefusal> dispatch_call(CallAdmission& admission,
                                                                   std::shared_ptr<CompletionSlot> slot,
                                                                   std::shared_ptr<CompletionCallback> callback);
    // Completes the record when it is `handle`'s and not yet completed.
    bool complete_call(const CallKey& key, CallHandle handle, const CallOutcome& outcome);
    // Completes every record not yet completed; returns how many.
    std::size_t complete_all(const CallOutcome& outcome);
    // Removes the record when it is `handle`'s and of `kind`, releasing its counters.
    void finish_call(const CallKey& key, CallHandle handle, std::uint8_t kind);

    // The pair every new record is admitted under; advanced by
    // rebind_authority.
    ServedAuthority served_authority() const;
    std::uint64_t authority_generation() const;
    // Binds the state to `bound`. Unless it already is bound to exactly
    // that pair: advances the authority generation, completes with
    // `outcome` every record not yet completed whose pair differs, and
    // records `bound`. Returns how many records it completed.
    std::size_t rebind_authority(ServedAuthority bound, const CallOutcome& outcome);

    // Reads, for tests and metrics.
    std::optional<CallOutcome> outcome(const CallKey& key) const;
    std::optional<std::uint8_t> record_state(const CallKey& key) const;
    std::size_t size() const;
    std::uint64_t open_calls() const;
    std::uint64_t caller_open(const Identity32& caller) const;
    std::uint64_t org_active(const Identity32& org) const;
    std::uint64_t finished_count(const CallKey& key, CallHandle handle) const;

private:
    std::unique_ptr<detail::RpcServerBook> book_;
};

}  // namespace zor::mesh
