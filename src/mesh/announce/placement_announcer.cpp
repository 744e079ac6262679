#include "mesh/announce/placement_announcer.h"

#include "mesh/announce/announce.h"
#include "mesh/capability_state.h"
#include "mesh/node.h"

namespace zor::mesh {

namespace {

rt::Task<Result<void, bus::AdapterError>> announce_whole_set(AnnounceContext ctx, capability::CapabilitySet set) {
    // The task is made in its own statement (g++ 12 destroys temporaries
    // built inside a co_await expression twice).
    std::optional<capability::CapabilitySet> given(std::move(set));
    auto once = reannounce_capabilities(std::move(ctx), kDefaultAnnounceTtl, std::move(given));
    auto r = co_await std::move(once);
    if (!r) co_return Err(std::move(r.error()));
    co_return Result<void, bus::AdapterError>{};
}

}  // namespace

PlacementAnnouncer placement_announcer(const MeshNode& node) {
    AnnounceContext ctx = AnnounceContext::of(node);
    auto state = ctx.state;
    return PlacementAnnouncer{
        [state]() {
            std::shared_lock lk(state->current_mu);
            return state->current.value_or(capability::CapabilitySet{});
        },
        [ctx](capability::CapabilitySet set) { return announce_whole_set(ctx, std::move(set)); }};
}

}  // namespace zor::mesh
