// Stopping a mesh node: the awaitable shutdown, and the teardown that runs
// when the last reference goes.
#include <vector>

#include "mesh/instance_registry.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/send/pooled_sender.h"
#include "mesh/timings.h"
#include "mesh/sensing/org_audience.h"
#include "net/peer_session.h"
#include "mesh/rpc_state.h"
#include "mesh/transport.h"
#include "net/router.h"
#include "rt/join_all.h"
#include "rt/time.h"

namespace zor::mesh {
namespace {

// Completes every call the node still serves with the shutdown outcome (its
// caller is told the server observed a cancel); waiters wake. Calls that
// already ended keep their outcome.
void complete_served_calls(std::shared_ptr<RpcServerState> server) {
    if (server) server->complete_all(CallOutcome::of(CallOutcome::Kind::NodeShutdown));
}

rt::Task<void> all_finished(const std::vector<TaskEntry>& tasks) {
    std::vector<rt::Task<void>> waits;
    waits.reserve(tasks.size());
    for (const auto& t : tasks) waits.push_back(t.handle.finished());
    co_await rt::join_all(std::move(waits));
}

// The pooled sender closes for good: nothing more is queued, and what is
// still queued is dropped unsent and counted.
void close_pooled_sender(const std::shared_ptr<Transport>& transport) {
    if (transport && transport->pooled) transport->pooled->close_and_drop();
}

// The calls the node serves end with the shutdown outcome and their last
// replies leave while the sessions are still open: the calls get the join
// bound (they stop their handlers at once, so they need little of it), then
// the reply senders send what the calls queued. Whatever is still running
// then is aborted and given the abort bound to end. After that the node's
// replies are closed: nothing of a served call leaves it any more.
rt::Task<void> finish_served_calls(std::shared_ptr<ServedCallScopes> served, MeshTimings timings) {
    const auto join = timings.task_join_bound.to_chrono();
    const auto abort = timings.task_abort_join_bound.to_chrono();
    (void)co_await served->calls().shutdown(join, abort);
    (void)co_await served->reply_senders().shutdown(join, abort);
    served->close_replies();
}

// Every session is marked closed.
void close_sessions(const std::shared_ptr<PeerTable>& peers) {
    if (!peers) return;
    peers->sessions.for_each([](uint64_t, const SessionEntry& e) {
        if (e.session) e.session->active.store(false, std::memory_order_release);
    });
}

}  // namespace

rt::Task<void> MeshNode::shutdown() {
    // The frame holds the components, not the node: a caller may drop its
    // reference while this runs, so nothing after the first co_await reads
    // a member.
    auto lifecycle = lifecycle_;
    auto transport = transport_;
    auto peers = peers_;
    const auto timings = core_->config.timings;
    const uint64_t instance = core_->instance_number;
    lifecycle->begin_shutdown();

    // Stop signal: every loop ends at its next check or wakes from its wait,
    // and every served call at once.
    lifecycle->stop_token().cancel();
    complete_served_calls(instance_registry_get(instance));
    // The plan scheduler stops: no timer or release is kept or taken.
    stop_plan_scheduler(*this);
    co_await finish_served_calls(lifecycle->served(), timings);
    // Before the tasks are waited for: queued pooled datagrams are dropped,
    // not sent, and no session is used any more.
    close_pooled_sender(transport);
    close_sessions(peers);

    // Every task of the scope gets the join bound; those still running then
    // are aborted, and given the abort bound to end.
    auto tasks = lifecycle->take_tasks();
    const auto report = co_await lifecycle->scope().shutdown(timings.task_join_bound.to_chrono());
    if (report.aborted > 0 && !tasks.empty()) {
        (void)co_await rt::timeout(timings.task_abort_join_bound, all_finished(tasks));
    }
}

MeshNode::~MeshNode() {
    lifecycle_->begin_shutdown();
    // Dropped without a shutdown: the served calls' replies close first, so
    // a call that sees the stop before its abort sends nothing.
    const auto& served = lifecycle_->served();
    served->close_replies();
    lifecycle_->scope().abort_all();
    served->calls().abort_all();
    served->reply_senders().abort_all();
    stop_plan_scheduler(*this);
    complete_served_calls(instance_registry_remove(core_->instance_number));
    if (transport_ && transport_->router) transport_->router->stop();
}

}  // namespace zor::mesh
