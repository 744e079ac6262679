// The node's book of organisation-admitted calls: reservation, activation
// against the admission view, dispatch, completion (first outcome wins),
// finish and the counters, on injected instants.
#include "mesh/rpc_server_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zor::mesh {
namespace rpc_server_state_test {

constexpr std::uint64_t kNow = 1'000'000'000'000ull;
using K = CallOutcome::Kind;

Identity32 id(std::uint8_t b) {
    Identity32 x;
    x.fill(b);
    return x;
}
CallKey key(std::uint8_t caller, std::uint64_t call_id) { return CallKey{id(caller), call_id}; }

struct Fixture {
    std::shared_ptr<RpcServerState> st = std::make_shared<RpcServerState>();
    std::shared_ptr<std::atomic<std::uint32_t>> floor = std::make_shared<std::atomic<std::uint32_t>>(0);
    PresentedCredential cred{id(0xaa), id(0xbb), 5};

    Fixture() { set_view(AdmissionWords{1, 1, 2, 3, 0}); }
    void set_view(AdmissionWords w) {
        auto v = std::make_shared<OrgAdmissionView>();
        v->words = w;
        v->member_floor = [f = floor](const Identity32&, const Identity32&) { return f->load(); };
        st->set_admission_view(v);
    }
    Reservation reserve(const CallKey& k, std::uint64_t now = kNow) {
        auto r = st->reserve_call(k, now);
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
};

TEST(RpcServerState, ReservationChecksInOrder) {
    Fixture f;
    auto a = f.reserve(key(1, 1));
    EXPECT_EQ(f.st->reserve_call(key(1, 1), kNow).error(), AdmissionRefusal::DuplicateKey);
    std::vector<Reservation> held;
    for (std::uint64_t i = 2; i <= RpcServerState::kCallerLimit; ++i) held.push_back(f.reserve(key(1, i)));
    EXPECT_EQ(f.st->caller_open(id(1)), 64u);
    EXPECT_EQ(f.st->reserve_call(key(1, 999), kNow).error(), AdmissionRefusal::Limit);
    EXPECT_TRUE(f.st->reserve_call(key(2, 999), kNow).has_value()) << "the limit is per caller";

    Fixture revoked;
    revoked.set_view(AdmissionWords{1, 1, 2, 3, 1});
    EXPECT_EQ(revoked.st->reserve_call(key(1, 1), kNow).error(), AdmissionRefusal::ViewMismatch);
    revoked.set_view(AdmissionWords{0, 1, 2, 3, 0});
    EXPECT_EQ(revoked.st->reserve_call(key(1, 1), kNow).error(), AdmissionRefusal::ViewMismatch);
    revoked.st->set_admission_view(nullptr);
    EXPECT_EQ(revoked.st->reserve_call(key(1, 1), kNow).error(), AdmissionRefusal::ViewMismatch);
    EXPECT_EQ(revoked.st->open_calls(), 0u);
}

TEST(RpcServerState, NodeLimitCountsEveryOpenRecord) {
    Fixture f;
    std::vector<Reservation> held;
    for (std::uint64_t i = 0; i < RpcServerState::kNodeLimit; ++i)
        held.push_back(f.reserve(key(static_cast<std::uint8_t>(i % 128), i)));
    EXPECT_EQ(f.st->reserve_call(key(200, 1), kNow).error(), AdmissionRefusal::Limit);
    held.pop_back();  // dropping a reservation finishes its record
    EXPECT_TRUE(f.st->reserve_call(key(200, 1), kNow).has_value());
}

TEST(RpcServerState, ActivationRefusals) {
    struct Case {
        const char* what;
        AdmissionWords view_at_activation;
        bool advance_epoch;
        std::uint32_t floor;
        std::uint64_t activate_at;
        std::optional<AdmissionRefusal> refusal;
        std::optional<K> outcome;
    };
    const AdmissionWords same{1, 1, 2, 3, 0};
    const Case cases[] = {
        {"matching view", same, false, 0, kNow, std::nullopt, std::nullopt},
        {"expired reservation", same, false, 0, kNow + 30'000'000'001ull, AdmissionRefusal::NoSuchCall, K::AdmissionInvalid},
        {"at expiry", same, false, 0, kNow + 30'000'000'000ull, std::nullopt, std::nullopt},
        {"revoked since", {1, 1, 2, 3, 1}, false, 0, kNow, AdmissionRefusal::ViewMismatch, K::AdmissionInvalid},
        {"credential replaced", {1, 1, 9, 3, 0}, false, 0, kNow, AdmissionRefusal::ViewMismatch, K::AdmissionInvalid},
        {"credential gone", {0, 1, 2, 3, 0}, false, 0, kNow, AdmissionRefusal::ViewMismatch, K::AdmissionInvalid},
        // A version or epoch change alone leads to the generation check.
        {"version changed, floor ok", {1, 7, 2, 3, 0}, false, 5, kNow, std::nullopt, std::nullopt},
        {"version changed, floor above", {1, 7, 2, 3, 0}, false, 6, kNow, AdmissionRefusal::Stale, K::AdmissionStale},
        {"epoch advanced, floor above", same, true, 6, kNow, AdmissionRefusal::Stale, K::AdmissionStale},
        {"same words skip the floor", same, false, 6, kNow, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto res = f.reserve(key(1, 1));
        f.set_view(c.view_at_activation);
        f.floor->store(c.floor);
        if (c.advance_epoch) f.st->advance_admission_epoch();
        auto adm = f.st->activate_call(res, f.cred, c.activate_at);
        if (!c.refusal) {
            ASSERT_TRUE(adm.has_value()) << c.what;
            EXPECT_EQ(f.st->record_state(key(1, 1)), 1) << c.what;
            EXPECT_EQ(f.st->org_active(id(0xaa)), 1u);
            EXPECT_FALSE(res.guard.armed()) << "activation disarms the reservation";
            continue;
        }
        ASSERT_FALSE(adm.has_value()) << c.what;
        EXPECT_EQ(adm.error(), *c.refusal) << c.what;
        EXPECT_EQ(f.st->outcome(key(1, 1)), CallOutcome::of(*c.outcome)) << c.what;
        // Counters stay until the record is finished (the reservation's drop).
        EXPECT_EQ(f.st->open_calls(), 1u) << c.what;
        res.guard.release();
        EXPECT_EQ(f.st->open_calls(), 0u) << c.what;
        EXPECT_EQ(f.st->caller_open(id(1)), 0u);
    }
    Fixture none;
    auto res = none.reserve(key(1, 1));
    none.st->set_admission_view(nullptr);
    EXPECT_EQ(none.st->activate_call(res, none.cred, kNow).error(), AdmissionRefusal::ViewMismatch);
}

TEST(RpcServerState, OrganisationLimitFreesWithFinish) {
    Fixture f;
    std::vector<CallAdmission> active;
    for (std::uint64_t i = 0; i < RpcServerState::kOrgLimit; ++i) {
        auto res = f.reserve(key(static_cast<std::uint8_t>(i % 16), i));
        auto adm = f.st->activate_call(res, f.cred, kNow);
        ASSERT_TRUE(adm.has_value()) << i;
        active.push_back(std::move(*adm));
    }
    auto res = f.reserve(key(100, 1));
    EXPECT_EQ(f.st->activate_call(res, f.cred, kNow).error(), AdmissionRefusal::Limit);
    EXPECT_EQ(f.st->outcome(key(100, 1)), CallOutcome::of(K::LimitExceeded));
    active.pop_back();  // an armed admission finishes its record
    EXPECT_EQ(f.st->org_active(id(0xaa)), 511u);
    auto res2 = f.reserve(key(101, 1));
    EXPECT_TRUE(f.st->activate_call(res2, f.cred, kNow).has_value());
}

TEST(RpcServerState, DispatchCompletionAndFinish) {
    Fixture f;
    auto res = f.reserve(key(1, 1));
    auto adm = f.st->activate_call(res, f.cred, kNow);
    ASSERT_TRUE(adm);
    auto slot = std::make_shared<CompletionSlot>();
    std::vector<CallOutcome> seen;
    auto callback = std::make_shared<CompletionCallback>([&](const CallOutcome& o) { seen.push_back(o); });
    auto guard = f.st->dispatch_call(*adm, slot, callback);
    ASSERT_TRUE(guard);
    EXPECT_EQ(f.st->record_state(key(1, 1)), 2);
    EXPECT_EQ(f.st->dispatch_call(*adm, slot, callback).error(), AdmissionRefusal::NoSuchCall);

    const CallHandle h = guard->handle();
    EXPECT_FALSE(f.st->complete_call(key(1, 1), h + 1, CallOutcome::of(K::Cancelled))) << "a stale handle";
    EXPECT_TRUE(f.st->complete_call(key(1, 1), h, CallOutcome::failed(6, "boom")));
    EXPECT_FALSE(f.st->complete_call(key(1, 1), h, CallOutcome::of(K::Cancelled)));
    EXPECT_EQ(f.st->outcome(key(1, 1)), CallOutcome::failed(6, "boom"));
    EXPECT_EQ(slot->outcome(), CallOutcome::failed(6, "boom"));
    ASSERT_EQ(seen.size(), 1u);

    // Finish with the wrong kind leaves everything; the call guard finishes.
    f.st->finish_call(key(1, 1), h, 0);
    EXPECT_EQ(f.st->size(), 1u);
    EXPECT_EQ(f.st->org_active(id(0xaa)), 1u);
    guard->release();
    EXPECT_EQ(f.st->size(), 0u);
    EXPECT_EQ(f.st->open_calls(), 0u);
    EXPECT_EQ(f.st->caller_open(id(1)), 0u);
    EXPECT_EQ(f.st->org_active(id(0xaa)), 0u);
    EXPECT_EQ(f.st->finished_count(key(1, 1), h), 1u);
    // A second finish of the same record is a no-op.
    f.st->finish_call(key(1, 1), h, 1);
    EXPECT_EQ(f.st->finished_count(key(1, 1), h), 1u);
}

TEST(RpcServerState, CompleteAllReachesEveryOpenRecordOnce) {
    Fixture f;
    auto reserved = f.reserve(key(1, 1));
    auto res = f.reserve(key(2, 1));
    auto adm = f.st->activate_call(res, f.cred, kNow);
    auto done = f.reserve(key(3, 1));
    ASSERT_TRUE(f.st->complete_call(key(3, 1), done.guard.handle(), CallOutcome::of(K::DeadlineExceeded)));
    EXPECT_EQ(f.st->complete_all(CallOutcome::of(K::NodeShutdown)), 2u);
    EXPECT_EQ(f.st->outcome(key(1, 1)), CallOutcome::of(K::NodeShutdown));
    EXPECT_EQ(f.st->outcome(key(2, 1)), CallOutcome::of(K::NodeShutdown));
    EXPECT_EQ(f.st->outcome(key(3, 1)), CallOutcome::of(K::DeadlineExceeded));
    EXPECT_EQ(f.st->complete_all(CallOutcome::of(K::NodeShutdown)), 0u);
}

TEST(RpcServerState, CompleteAllRacingCompletionsStoresOneOutcomeEach) {
    Fixture f;
    constexpr int kCalls = 200;
    std::vector<Reservation> held;
    for (int i = 0; i < kCalls; ++i) held.push_back(f.reserve(key(static_cast<std::uint8_t>(i % 50), i)));
    std::atomic<int> wins{0};
    std::thread t([&] {
        for (const auto& r : held)
            wins += f.st->complete_call(r.guard.key(), r.guard.handle(), CallOutcome::of(K::Cancelled)) ? 1 : 0;
    });
    const auto all = f.st->complete_all(CallOutcome::of(K::NodeShutdown));
    t.join();
    EXPECT_EQ(static_cast<int>(all) + wins.load(), kCalls);
    held.clear();
    EXPECT_EQ(f.st->open_calls(), 0u);
}

}  // namespace rpc_server_state_test
}  // namespace zor::mesh
