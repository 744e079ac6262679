#include "mesh/announce/advertise_services.h"

#include <string>
#include <vector>

#include "base/duration.h"
#include "capability/announcement.h"
#include "mesh/announce/announce.h"
#include "mesh/announce/announce_state.h"
#include "mesh/announce/fold_adapter.h"
#include "mesh/node_core.h"
#include "mesh/org/announce_records.h"

namespace zor::mesh {

namespace {
constexpr uint32_t kAdvertiseTtlSecs = 300;
}

void advertise_rpc_service(const AnnounceContext& ctx) {
    if (!ctx.core || !ctx.state || !ctx.capabilities) return;
    AnnounceState& st = *ctx.state;
    capability::CapabilitySet caps;
    {
        std::shared_lock lk(st.current_mu);
        if (st.current) caps = *st.current;
    }
    // One copy of the registry's names, taken before anything else runs.
    std::vector<std::string> names;
    for (ServiceAccess access : {ServiceAccess::Public, ServiceAccess::SameOrg, ServiceAccess::Granted}) {
        std::vector<std::string> some = st.services->with_access(access);
        names.insert(names.end(), some.begin(), some.end());
    }
    for (const std::string& name : names) {
        if (auto tag = capability::Tag::parse("zrpc:" + name)) caps.tags.insert(std::move(*tag));
    }

    capability::CapabilityAnnouncement record;
    record.node_id = ctx.core->node_id;
    record.entity_id = ctx.core->identity.entity_id();
    record.version = st.version.fetch_add(1, std::memory_order_acq_rel) + 1;
    record.timestamp_ns = wall_nanos();
    record.ttl_secs = kAdvertiseTtlSecs;
    record.hop_count = 0;
    if (ctx.org) {
        const uint64_t now_secs = record.timestamp_ns / 1'000'000'000ull;
        auto part = announcement_org_part(*ctx.org, ctx.core->identity, {}, {}, record.version, now_secs,
                                          record.ttl_secs);
        if (part.owner_cert) record.owner_cert = capability::OwnerCert::from_bytes(part.owner_cert->to_bytes());
    }
    record.capabilities = std::move(caps);
    record.sign(ctx.core->identity);
    fold_announcement(*ctx.capabilities, record, true);
}

}  // namespace zor::mesh
