#include "mesh/config.h"

#include "identity/subnet_decl.h"

#include <algorithm>

#include "mesh/subnet/error.h"

namespace zor::mesh {

namespace {

// d / n, exact to the nanosecond (rounded down); n > 0.
Duration divide(Duration d, std::uint32_t n) {
    const std::uint64_t rem_secs = d.secs % n;
    // rem_secs < n < 2^32, so rem_secs * 1e9 + nanos fits in 64 bits.
    const std::uint64_t rem_nanos = rem_secs * Duration::kNanosPerSec + d.nanos;
    return {d.secs / n, static_cast<std::uint32_t>(rem_nanos / n)};
}

std::optional<std::string> rate_limit_refusal(const AdmissionRateLimitConfig& c) {
    // The per-caller limits are tested before the entry cap.
    if (c.per_caller_limit == 0 || c.per_caller_burst == 0) return "replay max_entries_per_caller must be > 0";
    if (c.max_entries == 0) return "replay max_entries must be > 0";
    return std::nullopt;
}

}  // namespace

MeshNodeConfig MeshNodeConfig::make(SocketAddr bind_addr, std::array<std::uint8_t, 32> psk) {
    MeshNodeConfig c;
    c.bind_addr = bind_addr;
    c.psk = crypto::Key32(std::span<const std::uint8_t, 32>(psk));
    crypto::wipe(psk.data(), psk.size());
    return c;
}

std::optional<std::string> replay_config_refusal(const AdmissionReplayConfig& c) {
    if (c.max_entries == 0) return "replay max_entries must be > 0";
    if (c.max_entries_per_caller == 0) return "replay max_entries_per_caller must be > 0";
    if (c.max_entries_per_caller >= c.max_entries) {
        return "replay max_entries_per_caller (" + std::to_string(c.max_entries_per_caller) + ") must be < max_entries (" +
               std::to_string(c.max_entries) + ")";
    }
    if (c.max_entries_per_external_org == 0) return "replay max_entries_per_external_org must be > 0";
    if (c.owner_reserved_entries >= c.max_entries) {
        return "replay owner_reserved_entries (" + std::to_string(c.owner_reserved_entries) + ") must be < max_entries (" +
               std::to_string(c.max_entries) +
               "); a reserve at or above the global cap leaves external callers nothing";
    }
    // owner_reserved_entries < max_entries here, so the pool does not wrap.
    const std::uint64_t pool = c.max_entries - c.owner_reserved_entries;
    if (c.max_entries_per_external_org > pool) {
        return "replay max_entries_per_external_org (" + std::to_string(c.max_entries_per_external_org) +
               ") must be <= the external pool (" + std::to_string(pool) +
               " = max_entries - owner_reserved_entries)";
    }
    return std::nullopt;
}

Result<ValidatedExports, bus::AdapterError> validate(const MeshNodeConfig& config) {
    ValidatedExports exports;
    for (const auto& e : config.subnet_exports) {
        if (e.name.empty()) return Err(bus::AdapterError::fatal(display(SubnetErrorKind::EmptyExportName)));
        if (!exports.by_name.emplace(e.name, e).second) return Err(bus::AdapterError::fatal(display(SubnetErrorKind::DuplicateExportName)));
    }
    // The accepted subnet authorities as a list: no repeated authority, at
    // least one root each, no repeated root, a nonzero grant lifetime.
    if (auto ok = identity::check_subnet_authorities(config.subnet_authorities); !ok)
        return Err(bus::AdapterError::fatal(display(ok.error())));
    if (config.emit_owner_cert && !config.node_authority_dir) {
        return Err(bus::AdapterError::fatal(
            "emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted authority"));
    }
    // The three checks below guard settings no host can reach; a wrong value
    // refuses the node rather than ending the host process.
    if (auto why = rate_limit_refusal(config.admission_rate_limit)) {
        return Err(bus::AdapterError::fatal("invalid admission rate-limit config: " + *why));
    }
    if (auto why = replay_config_refusal(config.admission_replay)) {
        return Err(bus::AdapterError::fatal("invalid AdmissionReplayConfig: " + *why));
    }
    if (config.stream_inbox_capacity == 0) return Err(bus::AdapterError::fatal("stream_inbox_capacity must be > 0"));
    if (config.shard_queue_capacity == 0) return Err(bus::AdapterError::fatal("shard_queue_capacity must be > 0"));
    if (config.session_queue_capacity == 0) return Err(bus::AdapterError::fatal("session_queue_capacity must be > 0"));
    const AnnouncementBounds& b = config.announcement_bounds;
    if (b.ttl_ceiling < Duration::from_secs(1))
        return Err(bus::AdapterError::fatal("announcement_bounds.ttl_ceiling must be >= 1s"));
    if (b.relayed_origins_per_peer == 0 || b.relayed_origins_total < b.relayed_origins_per_peer)
        return Err(bus::AdapterError::fatal(
            "announcement_bounds: relayed_origins_per_peer must be > 0 and <= relayed_origins_total"));
    if (b.entries_per_origin == 0)
        return Err(bus::AdapterError::fatal("announcement_bounds.entries_per_origin must be > 0"));
    return exports;
}

std::uint32_t honoured_ttl_secs(std::uint32_t ttl_secs, Duration ceiling) {
    const std::uint64_t cap = ceiling.secs;
    return cap < ttl_secs ? static_cast<std::uint32_t>(cap) : ttl_secs;
}

std::optional<Duration> loop_period(Duration configured) {
    if (is_switched_off(configured)) return std::nullopt;
    if (configured.is_zero()) return Duration::from_secs(1);
    return configured;
}

Duration reannounce_lifetime(Duration reannounce_interval, Duration min_reannounce_interval) {
    const Duration doubled = std::max(reannounce_interval, min_reannounce_interval).saturating_mul(2);
    return std::max(doubled, Duration::from_secs(1));
}

Duration periodic_reannounce_lifetime(const MeshNodeConfig& c) {
    return reannounce_lifetime(c.reannounce_interval, c.min_reannounce_interval);
}

Duration change_reannounce_lifetime(const MeshNodeConfig& c) {
    if (is_switched_off(c.reannounce_interval)) return c.timings.reannounce_lifetime_while_periodic_off;
    return periodic_reannounce_lifetime(c);
}

Duration membership_attempt_wait(const MeshNodeConfig& c) {
    return divide(c.membership_ack_timeout, effective_attempts(c.membership_attempts));
}

Duration subscription_refusal_memory(const MeshNodeConfig& c) { return c.membership_ack_timeout.saturating_mul(2); }

Duration identity_proof_pacing(const MeshNodeConfig& c) { return divide(c.identity_proof_timeout, 4); }

Duration effective_sensing_window(const MeshNodeConfig& c) {
    const Duration window = c.sensing_window.is_zero() ? Duration::from_millis(50) : c.sensing_window;
    if (!c.window_ceiling.is_zero() && c.window_ceiling < window) return c.window_ceiling;
    return window;
}

}  // namespace zor::mesh
