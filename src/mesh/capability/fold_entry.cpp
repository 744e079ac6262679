#include "mesh/capability/fold_entry.h"

#include <algorithm>
#include <limits>

#include "capability/capability_set.h"

namespace zor::mesh {

namespace {

std::optional<capability::CapabilityHardwareSummary> hardware_summary(const capability::HardwareCapabilities& hw) {
    if (!hw.gpu && hw.memory_gb == 0) return std::nullopt;
    capability::CapabilityHardwareSummary out;
    if (hw.memory_gb != 0) out.memory_gb = hw.memory_gb;
    if (hw.gpu) {
        out.gpu_vendor = std::string(capability::gpu_vendor_name(hw.gpu->vendor));
        uint64_t vram = hw.gpu->vram_gb;
        for (const auto& g : hw.additional_gpus) vram += g.vram_gb;
        out.vram_gb = static_cast<uint32_t>(std::min<uint64_t>(vram, std::numeric_limits<uint32_t>::max()));
    }
    const uint64_t count = hw.additional_gpus.size() + (hw.gpu ? 1 : 0);
    out.gpu_count = static_cast<uint8_t>(std::min<uint64_t>(count, 255));
    return out;
}

uint32_t remaining_ttl(const capability::CapabilityAnnouncement& a, uint64_t wall_now_ns) {
    if (a.hop_count == 0) return a.ttl_secs;
    const uint64_t age = wall_now_ns > a.timestamp_ns ? (wall_now_ns - a.timestamp_ns) / 1'000'000'000ULL : 0;
    const uint64_t charged = age > kRelayAgeAllowanceSecs ? age - kRelayAgeAllowanceSecs : 0;
    return charged >= a.ttl_secs ? 0 : static_cast<uint32_t>(a.ttl_secs - charged);
}

}  // namespace

CapabilityFoldEntry capability_fold_entry(const capability::CapabilityAnnouncement& a,
                                          std::optional<capability::OwnerBinding> org_scope, uint64_t wall_now_ns) {
    CapabilityFoldEntry e;
    capability::CapabilityView view(a.capabilities);
    e.hardware = hardware_summary(view.hardware());
    e.tag_texts.reserve(a.capabilities.tags.size());
    for (const auto& t : a.capabilities.tags) e.tag_texts.push_back(t.to_text());
    constexpr std::string_view kRegion = "scope:region:";
    for (const auto& t : e.tag_texts) {
        if (t.starts_with(kRegion)) {
            e.region = t.substr(kRegion.size());
            break;
        }
    }
    e.node_id = a.node_id;
    e.version = a.version == 0 ? 1 : a.version;
    e.timestamp_us = a.timestamp_ns / 1000;
    e.remaining_ttl = remaining_ttl(a, wall_now_ns);
    e.reflex_addr = a.reflex_addr;
    e.rtc_addr = a.rtc_addr;
    e.rtc_bootstrap = a.rtc_bootstrap;
    e.rtc_stun_addr = a.rtc_stun_addr;
    e.allowed_nodes = a.allowed_nodes;
    e.allowed_subnets = a.allowed_subnets;
    e.allowed_groups = a.allowed_groups;
    e.noise_pubkey = a.noise_pubkey;
    e.metadata.assign(a.capabilities.metadata.begin(), a.capabilities.metadata.end());
    e.org_scope = std::move(org_scope);
    return e;
}

CapabilityRecord CapabilityFoldEntry::to_record() const {
    CapabilityRecord r;
    r.origin = node_id;
    r.seq = version;
    r.ttl_secs = remaining_ttl;
    r.payload.class_id = 0;
    r.payload.state = 0;
    r.payload.region = region;
    r.payload.tags = tag_texts;
    r.payload.hardware = hardware;
    r.payload.owner = org_scope;
    r.payload.org_owned = org_scope.has_value();
    r.payload.metadata = metadata;
    auto& a = r.payload.announced.emplace();
    a.timestamp_us = timestamp_us;
    a.reflex_addr = reflex_addr;
    a.rtc_addr = rtc_addr;
    a.rtc_bootstrap = rtc_bootstrap;
    a.rtc_stun_addr = rtc_stun_addr;
    a.allowed_nodes = allowed_nodes;
    a.allowed_subnets = allowed_subnets;
    a.allowed_groups = allowed_groups;
    a.noise_pubkey = noise_pubkey;
    return r;
}

}  // namespace zor::mesh
