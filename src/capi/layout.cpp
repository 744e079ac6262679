// The record layouts hosts compile against, checked where the library is
// built: a change to zor.h that moves a field fails here, not in a host.
#include <cstddef>

#include "capi/bus_handle.h"
#include "zor/zor.h"

static_assert(sizeof(ZorIngestResult) == 16 && alignof(ZorIngestResult) == 8);
static_assert(offsetof(ZorIngestResult, shard_id) == 0);
static_assert(offsetof(ZorIngestResult, timestamp) == 8);

static_assert(sizeof(ZorPollEvent) == 48 && alignof(ZorPollEvent) == 8);
static_assert(offsetof(ZorPollEvent, id) == 0);
static_assert(offsetof(ZorPollEvent, id_len) == 8);
static_assert(offsetof(ZorPollEvent, payload) == 16);
static_assert(offsetof(ZorPollEvent, payload_len) == 24);
static_assert(offsetof(ZorPollEvent, insertion_ts) == 32);
static_assert(offsetof(ZorPollEvent, shard_id) == 40);

static_assert(sizeof(ZorPollResult) == 32 && alignof(ZorPollResult) == 8);
static_assert(offsetof(ZorPollResult, events) == 0);
static_assert(offsetof(ZorPollResult, count) == 8);
static_assert(offsetof(ZorPollResult, next_id) == 16);
static_assert(offsetof(ZorPollResult, has_more) == 24);

static_assert(sizeof(ZorStats) == 24);
static_assert(offsetof(ZorStats, events_ingested) == 0);
static_assert(offsetof(ZorStats, events_dropped) == 8);
static_assert(offsetof(ZorStats, batches_dispatched) == 16);

static_assert(alignof(BusHandle) == zor::capi::kBusHandleAlign);

static_assert(sizeof(MeshTraversalStatsV2) == 160 && alignof(MeshTraversalStatsV2) == 8);
static_assert(offsetof(MeshTraversalStatsV2, punches_attempted) == 0);
static_assert(offsetof(MeshTraversalStatsV2, punches_succeeded) == 8);
static_assert(offsetof(MeshTraversalStatsV2, punches_failed) == 16);
static_assert(offsetof(MeshTraversalStatsV2, relay_fallbacks) == 24);
static_assert(offsetof(MeshTraversalStatsV2, punch_timeouts) == 32);
static_assert(offsetof(MeshTraversalStatsV2, punch_rejections) == 40);
static_assert(offsetof(MeshTraversalStatsV2, rendezvous_no_relay) == 48);
static_assert(offsetof(MeshTraversalStatsV2, upgrades_attempted) == 56);
static_assert(offsetof(MeshTraversalStatsV2, upgrades_succeeded) == 64);
static_assert(offsetof(MeshTraversalStatsV2, upgrades_deferred_busy) == 72);
static_assert(offsetof(MeshTraversalStatsV2, port_mapping_renewals) == 80);
static_assert(offsetof(MeshTraversalStatsV2, port_mapping_active) == 88);
static_assert(offsetof(MeshTraversalStatsV2, port_mapping_external) == 89);
static_assert(sizeof(MeshTraversalStatsV2{}.port_mapping_external) == 64);
