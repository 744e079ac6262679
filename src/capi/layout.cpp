// The record layouts hosts compile against, checked where the library is
// built: a change to zor.h that moves a field fails here, not in a host.
#include <cstddef>

#include "capi/bus_handle.h"
#include "capi/mesh_handle.h"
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

// The mesh codes hosts see are the ones the exports return.
namespace {
using zor::capi::code;
using zor::capi::MeshCode;
}  // namespace
static_assert(ZOR_MESH_ERR_NULL == code(MeshCode::Null) && ZOR_MESH_ERR_UTF8 == code(MeshCode::Utf8) &&
              ZOR_MESH_ERR_INVALID == code(MeshCode::Invalid) && ZOR_MESH_ERR_CLOSED == code(MeshCode::Closed) &&
              ZOR_MESH_ERR_OTHER_NODE == code(MeshCode::OtherNode) &&
              ZOR_MESH_ERR_INTERNAL == code(MeshCode::Internal) &&
              ZOR_MESH_ERR_INBOX_TAKEN == code(MeshCode::InboxTaken) &&
              ZOR_MESH_ERR_CONFIG == code(MeshCode::Config) && ZOR_MESH_ERR_CONNECTION == code(MeshCode::Connection) &&
              ZOR_MESH_ERR_BACKPRESSURE == code(MeshCode::Backpressure) &&
              ZOR_MESH_ERR_NOT_CONNECTED == code(MeshCode::NotConnected) &&
              ZOR_MESH_ERR_FAILED == code(MeshCode::Failed) && ZOR_MESH_ERR_CHANNEL == code(MeshCode::Channel) &&
              ZOR_MESH_ERR_UNAUTHORIZED == code(MeshCode::Unauthorized) &&
              ZOR_MESH_ERR_SUPERSEDED == code(MeshCode::Superseded) &&
              ZOR_MESH_ERR_TOO_LARGE == code(MeshCode::TooLarge) &&
              ZOR_MESH_ERR_SHUT_DOWN == code(MeshCode::ShutDown) &&
              ZOR_MESH_ERR_TOKEN_LENGTH == code(MeshCode::TokenLength) &&
              ZOR_MESH_ERR_TRAVERSAL == code(MeshCode::ReflexTimeout));
