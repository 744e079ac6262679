// The fold entry of one capability announcement: what every path that
// indexes an announcement (the node's own, an inbound one, a re-signed
// stored one) hands the capability index.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capability/announcement.h"
#include "capability/fold_record.h"
#include "mesh/capability/capability_index.h"

namespace zor::mesh {

// A relayed announcement keeps this many seconds of its age as allowance for
// clock skew and travel before its TTL starts to shrink.
inline constexpr uint64_t kRelayAgeAllowanceSecs = 30;

struct CapabilityFoldEntry {
    std::vector<std::string> tag_texts;  // every tag's text, in the set's order
    std::optional<std::string> region;   // rest of the first "scope:region:" tag
    std::optional<capability::CapabilityHardwareSummary> hardware;
    uint64_t node_id = 0;
    uint64_t version = 1;       // 0 counted as 1
    uint64_t timestamp_us = 0;  // timestamp_ns / 1000
    uint32_t remaining_ttl = 0;
    std::optional<SocketAddr> reflex_addr;
    std::optional<SocketAddr> rtc_addr;
    std::optional<std::string> rtc_bootstrap;
    std::optional<std::string> rtc_stun_addr;
    std::vector<uint64_t> allowed_nodes;
    std::vector<capability::SubnetIdBytes> allowed_subnets;
    std::vector<capability::GroupIdBytes> allowed_groups;
    std::optional<std::array<uint8_t, 32>> noise_pubkey;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::optional<capability::OwnerBinding> org_scope;  // the verified binding, as given

    // The record the index folds: entry id 0, class 0, seq the version,
    // TTL the remaining TTL.
    CapabilityRecord to_record() const;
};

// Builds the entry. `wall_now_ns` is the wall clock in Unix nanoseconds (0
// before the epoch). The remaining TTL is `ttl_secs` for an announcement
// with hop count 0; for a relayed one, ttl_secs - (age - 30 s), with
// (age - 30 s) at least 0 and the result at least 0, the age in whole
// seconds (0 for a timestamp in the future).
CapabilityFoldEntry capability_fold_entry(const capability::CapabilityAnnouncement& announcement,
                                          std::optional<capability::OwnerBinding> org_scope, uint64_t wall_now_ns);

}  // namespace zor::mesh
