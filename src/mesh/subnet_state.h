// SubnetState: the node's place among subnets: its named exports, the
// authorities whose subnet facts it accepts, the floors those facts raised
// and the store that keeps applied floor facts across restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/config.h"
#include "mesh/subnet/authority_config.h"
#include "mesh/subnet/admission.h"
#include "mesh/subnet/fact_door.h"
#include "rt/oneshot.h"
#include "mesh/subnet/floors.h"

namespace zor::mesh {

class SubnetFloorStore;

struct SubnetState {
    // Exports by name, in byte-wise order.
    std::shared_ptr<const std::map<std::string, SubnetExportConfig>> exports;
    std::shared_ptr<const std::vector<SubnetAuthorityConfig>> authorities;
    std::shared_ptr<SubnetFloors> floors;
    // Present when the configuration names a floor store directory; holds
    // the directory's lock for the node's life.
    std::shared_ptr<SubnetFloorStore> floor_store;
    // Stream id of the subnet control channel: its channel hash with bit 48
    // set. Absent without a control channel.
    std::optional<uint64_t> control_stream_id;
    // Descriptors, gateway advertisements and export policies accepted.
    std::shared_ptr<SubnetFactTables> facts;
    // Peers admitted into subnets, by node id; floors evict from it.
    std::shared_ptr<AdmittedMembers> admitted;
    // Events on the subnet-control stream that were not an accepted
    // descriptor, gateway advertisement or export policy.
    std::atomic<std::uint64_t> control_events_refused{0};
    // The admitting side of subnet admission.
    std::shared_ptr<SubnetAdmission> admission;
    // The requesting side: exchanges waiting for an answer, by nonce; an
    // answer completes its exchange only when it comes from the exchange's
    // peer.
    struct PendingExchange {
        std::uint64_t peer = 0;
        std::shared_ptr<rt::oneshot::Sender<SubnetAdmissionMessage>> reply;
    };
    std::shared_ptr<ShardedMap<std::uint64_t, PendingExchange>> exchanges;
    std::atomic<std::uint64_t> next_nonce{1};
    // Admission messages dropped: malformed, unsolicited, or over a peer's
    // in-flight bound.
    std::atomic<std::uint64_t> admission_dropped{0};
    // Each peer's subnet as the node's subnet policy assigns it from the
    // tags of the peer's last direct, signed announcement; no entry without
    // a policy or such an announcement.
    std::shared_ptr<ShardedMap<std::uint64_t, SubnetId>> peer_subnets;
};

// Shows one event of the subnet-control stream to the fact door: only the
// described kinds (descriptor, gateway advertisement, export policy) are
// taken from the stream; floors arrive through the host. Refusals are
// counted, never answered.
void handle_subnet_control_event(SubnetState& subnet, std::span<const std::uint8_t> event);

}  // namespace zor::mesh
