#include "mesh/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

namespace zor::mesh {
namespace config_test {

MeshNodeConfig base_config() {
    std::array<std::uint8_t, 32> psk{};
    psk.fill(0x42);
    return MeshNodeConfig::make(SocketAddr::v4({127, 0, 0, 1}, 0), psk);
}

SubnetExportConfig export_named(std::string name) {
    SubnetExportConfig e;
    e.name = std::move(name);
    return e;
}

SubnetAuthorityConfig authority_decl(std::uint8_t authority, std::vector<std::uint8_t> roots, std::uint64_t lifetime) {
    SubnetAuthorityConfig d;
    d.authority.fill(authority);
    for (std::uint8_t r : roots) {
        std::array<std::uint8_t, 32> k;
        k.fill(r);
        d.roots.push_back(k);
    }
    d.maximum_grant_lifetime_secs = lifetime;
    return d;
}

std::string refusal(const MeshNodeConfig& c) {
    auto r = validate(c);
    return r ? std::string("ok") : r.error().display();
}

TEST(MeshConfig, ARecordWithOnlyTheMandatoryValuesPasses) {
    const MeshNodeConfig c = base_config();
    auto r = validate(c);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->by_name.empty());
    EXPECT_EQ(c.bind_addr, SocketAddr::v4({127, 0, 0, 1}, 0));
    EXPECT_EQ(c.psk.span()[0], 0x42);
    EXPECT_EQ(c.psk.span()[31], 0x42);
    EXPECT_FALSE(c.static_secret_key.has_value());
}

TEST(MeshConfig, EachCheckRefusesWithItsExactText) {
    struct Case {
        const char* what;
        std::function<void(MeshNodeConfig&)> change;
        const char* text;
    };
    const Case cases[] = {
        {"empty export name", [](auto& c) { c.subnet_exports = {export_named("")}; },
         "fatal error: subnet:empty_export_name"},
        {"duplicate export name", [](auto& c) { c.subnet_exports = {export_named("a"), export_named("a")}; },
         "fatal error: subnet:duplicate_export_name"},
        {"repeated subnet authority",
         [](auto& c) { c.subnet_authorities = {authority_decl(1, {2}, 60), authority_decl(1, {3}, 60)}; },
         "fatal error: subnet:duplicate_authority"},
        {"subnet authority without roots", [](auto& c) { c.subnet_authorities = {authority_decl(1, {}, 60)}; },
         "fatal error: subnet:empty_authority_roots"},
        {"repeated subnet authority root",
         [](auto& c) { c.subnet_authorities = {authority_decl(1, {2, 3, 2}, 60)}; },
         "fatal error: subnet:duplicate_authority_root"},
        {"zero grant lifetime", [](auto& c) { c.subnet_authorities = {authority_decl(1, {2}, 0)}; },
         "fatal error: subnet:zero_grant_lifetime"},
        {"owner cert without authority", [](auto& c) { c.emit_owner_cert = true; },
         "fatal error: emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted "
         "authority"},
        {"rate limit entry cap 0", [](auto& c) { c.admission_rate_limit.max_entries = 0; },
         "fatal error: invalid admission rate-limit config: replay max_entries must be > 0"},
        {"rate limit first per-caller limit 0", [](auto& c) { c.admission_rate_limit.per_caller_limit = 0; },
         "fatal error: invalid admission rate-limit config: replay max_entries_per_caller must be > 0"},
        {"rate limit second per-caller limit 0", [](auto& c) { c.admission_rate_limit.per_caller_burst = 0; },
         "fatal error: invalid admission rate-limit config: replay max_entries_per_caller must be > 0"},
        {"rate limit all 0 reports the per-caller case",
         [](auto& c) { c.admission_rate_limit = {0, 0, 0}; },
         "fatal error: invalid admission rate-limit config: replay max_entries_per_caller must be > 0"},
        {"replay 1", [](auto& c) { c.admission_replay.max_entries = 0; },
         "fatal error: invalid AdmissionReplayConfig: replay max_entries must be > 0"},
        {"replay 2", [](auto& c) { c.admission_replay.max_entries_per_caller = 0; },
         "fatal error: invalid AdmissionReplayConfig: replay max_entries_per_caller must be > 0"},
        {"replay 3", [](auto& c) { c.admission_replay.max_entries_per_caller = 65536; },
         "fatal error: invalid AdmissionReplayConfig: replay max_entries_per_caller (65536) must be < max_entries "
         "(65536)"},
        {"replay 4", [](auto& c) { c.admission_replay.max_entries_per_external_org = 0; },
         "fatal error: invalid AdmissionReplayConfig: replay max_entries_per_external_org must be > 0"},
        {"replay 5", [](auto& c) { c.admission_replay.owner_reserved_entries = 65536; },
         "fatal error: invalid AdmissionReplayConfig: replay owner_reserved_entries (65536) must be < max_entries "
         "(65536); a reserve at or above the global cap leaves external callers nothing"},
        {"replay 6", [](auto& c) { c.admission_replay.owner_reserved_entries = 62000; },
         "fatal error: invalid AdmissionReplayConfig: replay max_entries_per_external_org (4096) must be <= the "
         "external pool (3536 = max_entries - owner_reserved_entries)"},
        {"stream inbox 0", [](auto& c) { c.stream_inbox_capacity = 0; },
         "fatal error: stream_inbox_capacity must be > 0"},
        {"session queue 0", [](auto& c) { c.session_queue_capacity = 0; },
         "fatal error: session_queue_capacity must be > 0"},
    };
    for (const auto& k : cases) {
        MeshNodeConfig c = base_config();
        k.change(c);
        EXPECT_EQ(refusal(c), k.text) << k.what;
    }
}

TEST(MeshConfig, ChecksRunInConstructionOrder) {
    // Everything wrong at once; mending one fault at a time must reveal the
    // next check in order.
    MeshNodeConfig c = base_config();
    c.subnet_exports = {export_named("x"), export_named("x")};
    c.subnet_authorities = {authority_decl(1, {}, 60)};
    c.emit_owner_cert = true;
    c.admission_rate_limit.max_entries = 0;
    c.admission_replay.max_entries = 0;
    c.stream_inbox_capacity = 0;
    c.session_queue_capacity = 0;

    const std::vector<std::pair<std::function<void()>, std::string>> steps = {
        {[] {}, "subnet:duplicate_export_name"},
        {[&] { c.subnet_exports.clear(); }, "subnet:empty_authority_roots"},
        {[&] { c.subnet_authorities.clear(); },
         "emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted authority"},
        {[&] { c.node_authority_dir = "/nonexistent/authority"; },
         "invalid admission rate-limit config: replay max_entries must be > 0"},
        {[&] { c.admission_rate_limit.max_entries = 1; },
         "invalid AdmissionReplayConfig: replay max_entries must be > 0"},
        {[&] { c.admission_replay = {}; }, "stream_inbox_capacity must be > 0"},
        {[&] { c.stream_inbox_capacity = 1; }, "session_queue_capacity must be > 0"},
    };
    for (const auto& [mend, text] : steps) {
        mend();
        auto r = validate(c);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind, bus::AdapterError::Kind::Fatal);
        EXPECT_EQ(r.error().message, text);
    }
    c.session_queue_capacity = 1;
    EXPECT_TRUE(validate(c).has_value());
}

TEST(MeshConfig, FirstOffendingExportInListOrderDecides) {
    struct Case {
        std::vector<std::string> names;
        const char* text;
    };
    const Case cases[] = {
        {{"b", "", "b"}, "subnet:empty_export_name"},
        {{"b", "a", "b", ""}, "subnet:duplicate_export_name"},
        {{""}, "subnet:empty_export_name"},
    };
    for (const auto& k : cases) {
        MeshNodeConfig c = base_config();
        for (const auto& n : k.names) c.subnet_exports.push_back(export_named(n));
        auto r = validate(c);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, k.text);
    }
}

TEST(MeshConfig, ExportsAreKeyedByNameInByteOrder) {
    MeshNodeConfig c = base_config();
    for (const char* n : {"\xc3\xa9t\xc3\xa9", "beta", "Zulu", "alpha"}) c.subnet_exports.push_back(export_named(n));
    c.subnet_exports[1].access = 7;
    c.subnet_exports[1].binding.topology_epoch = 9;
    auto r = validate(c);
    ASSERT_TRUE(r.has_value());
    std::vector<std::string> order;
    for (const auto& [name, e] : r->by_name) order.push_back(name);
    // Uppercase (0x5A) before lowercase, bytes >= 0x80 last.
    EXPECT_EQ(order, (std::vector<std::string>{"Zulu", "alpha", "beta", "\xc3\xa9t\xc3\xa9"}));
    EXPECT_EQ(r->by_name.at("beta").access, 7);
    EXPECT_EQ(r->by_name.at("beta").binding.topology_epoch, 9u);
}

TEST(MeshConfig, ReplayBoundaries) {
    struct Case {
        AdmissionReplayConfig replay;
        const char* detail;  // nullptr: accepted
    };
    const Case cases[] = {
        // Defaults: external pool 49152.
        {{65536, 4096, 16384, 4096}, nullptr},
        // Per-caller equal to the cap fails with detail 3 even though the
        // reserve equal to the cap would also fail detail 5.
        {{65536, 65536, 65536, 4096},
         "replay max_entries_per_caller (65536) must be < max_entries (65536)"},
        {{65536, 4096, 62000, 4096},
         "replay max_entries_per_external_org (4096) must be <= the external pool (3536 = max_entries - "
         "owner_reserved_entries)"},
        {{65536, 4096, 60000, 4096}, nullptr},  // pool 5536
        {{100, 10, 60, 40}, nullptr},            // per-org equal to the pool
        {{100, 10, 60, 41},
         "replay max_entries_per_external_org (41) must be <= the external pool (40 = max_entries - "
         "owner_reserved_entries)"},
        {{1, 0, 0, 1}, "replay max_entries_per_caller must be > 0"},
    };
    for (const auto& k : cases) {
        const auto got = replay_config_refusal(k.replay);
        if (k.detail == nullptr) {
            EXPECT_FALSE(got.has_value()) << *got;
        } else {
            ASSERT_TRUE(got.has_value()) << k.detail;
            EXPECT_EQ(*got, k.detail);
        }
    }
}

TEST(MeshConfig, StaticSecretIsWipedWhenTheRecordIsReleased) {
    // The record lives in storage the test owns, so its bytes can be looked
    // at after the destructor ran without touching freed memory.
    alignas(MeshNodeConfig) unsigned char storage[sizeof(MeshNodeConfig)];
    auto* c = new (storage) MeshNodeConfig(base_config());
    crypto::Key32 key;
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(0xA0 + i);
    c->static_secret_key = key;
    const std::size_t secret_at = static_cast<std::size_t>(c->static_secret_key->data() - storage);
    const std::size_t psk_at = static_cast<std::size_t>(c->psk.data() - storage);
    ASSERT_LE(secret_at + 32, sizeof storage);
    ASSERT_EQ(storage[secret_at + 5], 0xA5);
    ASSERT_EQ(storage[psk_at], 0x42);

    c->~MeshNodeConfig();

    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(storage[secret_at + i], 0) << "secret byte " << i;
        EXPECT_EQ(storage[psk_at + i], 0) << "psk byte " << i;
    }
}

TEST(MeshConfig, ReannouncementLifetimes) {
    struct Case {
        Duration interval, minimum, lifetime;
    };
    const Case cases[] = {
        {Duration::from_secs(150), Duration::from_secs(10), Duration::from_secs(300)},  // defaults
        {Duration::from_secs(1), Duration::from_secs(10), Duration::from_secs(20)},     // below the minimum
        {Duration::from_secs(60), Duration::from_secs(10), Duration::from_secs(120)},
        {Duration::zero(), Duration::zero(), Duration::from_secs(1)},                   // at least 1 s
        {Duration::from_millis(300), Duration::zero(), Duration::from_secs(1)},
        {Duration::from_millis(700), Duration::zero(), Duration::from_millis(1400)},
        {Duration::max(), Duration::from_secs(10), Duration::max()},                    // saturates
    };
    for (const auto& k : cases) {
        EXPECT_EQ(reannounce_lifetime(k.interval, k.minimum), k.lifetime)
            << k.interval.debug() << " / " << k.minimum.debug();
    }

    MeshNodeConfig c = base_config();
    EXPECT_EQ(periodic_reannounce_lifetime(c), Duration::from_secs(300));
    c.reannounce_interval = Duration::from_secs(60);
    EXPECT_EQ(change_reannounce_lifetime(c), Duration::from_secs(120));
    c.reannounce_interval = Duration::max();
    EXPECT_EQ(change_reannounce_lifetime(c), Duration::from_secs(300));
    c.timings.reannounce_lifetime_while_periodic_off = Duration::from_secs(7);
    EXPECT_EQ(change_reannounce_lifetime(c), Duration::from_secs(7));
}

TEST(MeshConfig, LoopPeriodZeroCountsAsOneSecondAndLargestSwitchesOff) {
    EXPECT_EQ(loop_period(Duration::zero()), Duration::from_secs(1));
    EXPECT_EQ(loop_period(Duration::from_millis(1)), Duration::from_millis(1));
    EXPECT_EQ(loop_period(Duration::from_secs(30)), Duration::from_secs(30));
    EXPECT_EQ(loop_period(Duration::max()), std::nullopt);
    // One nanosecond short of the largest duration is still a period.
    EXPECT_EQ(loop_period(Duration{UINT64_MAX, Duration::kNanosPerSec - 2}),
              (Duration{UINT64_MAX, Duration::kNanosPerSec - 2}));
}

TEST(MeshConfig, AttemptPacing) {
    MeshNodeConfig c = base_config();
    // 5 s over 3 attempts: 1.666666666 s each (rounded down to the ns).
    EXPECT_EQ(membership_attempt_wait(c), (Duration{1, 666'666'666}));
    c.membership_attempts = 0;  // a single attempt waits the whole timeout
    EXPECT_EQ(membership_attempt_wait(c), Duration::from_secs(5));
    c.membership_attempts = 1'000'000'000;
    EXPECT_EQ(membership_attempt_wait(c), Duration::from_nanos(5));
    c.membership_ack_timeout = Duration::max();
    c.membership_attempts = 2;
    EXPECT_EQ(membership_attempt_wait(c), (Duration{UINT64_MAX / 2, 999'999'999}));

    EXPECT_EQ(subscription_refusal_memory(base_config()), Duration::from_secs(10));
    EXPECT_EQ(identity_proof_pacing(base_config()), Duration::from_millis(500));
    EXPECT_EQ(effective_attempts(0), 1u);
    EXPECT_EQ(effective_attempts(3), 3u);
}

TEST(MeshConfig, SensingWindow) {
    struct Case {
        Duration window, ceiling, effective;
    };
    const Case cases[] = {
        {Duration::from_millis(50), Duration::from_secs(30), Duration::from_millis(50)},  // defaults
        {Duration::zero(), Duration::from_secs(30), Duration::from_millis(50)},
        {Duration::from_millis(50), Duration::from_millis(10), Duration::from_millis(10)},
        {Duration::from_millis(50), Duration::zero(), Duration::from_millis(50)},
        {Duration::zero(), Duration::from_millis(20), Duration::from_millis(20)},
    };
    for (const auto& k : cases) {
        MeshNodeConfig c = base_config();
        c.sensing_window = k.window;
        c.window_ceiling = k.ceiling;
        EXPECT_EQ(effective_sensing_window(c), k.effective) << k.window.debug() << " / " << k.ceiling.debug();
    }
}

}  // namespace config_test
}  // namespace zor::mesh
