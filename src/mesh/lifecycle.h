// Lifecycle: whether a mesh node is built, started or shut down, and the
// tasks it runs.
//
// Every background task of the node lives in the lifecycle's task scope. The
// scope's token is the node's stop signal: cancelling it is "shutting down"
// (loops test it at the head of each pass and wait on it, never poll it),
// and the task table keeps each started task's handle under its row's name,
// in start order, for the shutdown to wait on. Served zrpc calls run in
// scopes of their own (ServedCallScopes), which the shutdown stops first.
//
// Start and accept exclude each other: start exchanges `started` and then
// reads the accepts in flight; an accept raises its count and then reads
// `started` (both sequentially consistent), so either the accept is refused
// or the start backs off and may be retried once the accept ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/join.h"
#include "rt/scope.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

class MeshNode;

// Where the zrpc calls a node serves run, and the senders of their queued
// replies. The calls' scope hangs under the node's stop signal, so every
// call sees the shutdown at once and ends with its shutdown reply. The reply
// senders' scope has a token of its own, stopped only once the calls have
// ended, so the replies they queued last are still sent. Once both are
// stopped the node's replies close: nothing of a served call leaves the
// node after its shutdown.
class ServedCallScopes {
public:
    ServedCallScopes(boost::asio::any_io_executor ex, const rt::CancellationToken& stop)
        : calls_(ex, stop), reply_senders_(std::move(ex)) {}

    const rt::TaskScope& calls() const { return calls_; }
    const rt::TaskScope& reply_senders() const { return reply_senders_; }

    bool replies_closed() const { return replies_closed_.load(std::memory_order_acquire); }
    void close_replies() { replies_closed_.store(true, std::memory_order_release); }

private:
    rt::TaskScope calls_;
    rt::TaskScope reply_senders_;
    std::atomic<bool> replies_closed_{false};
};

// One started background task: its row's name and its handle.
struct TaskEntry {
    std::string name;
    rt::JoinHandle<void> handle;
};

class Lifecycle {
public:
    explicit Lifecycle(boost::asio::any_io_executor ex);

    // The node's stop signal (shutdown flag and notification in one).
    const rt::CancellationToken& stop_token() const { return scope_.token(); }
    bool shutting_down() const { return scope_.token().is_cancelled(); }
    const rt::TaskScope& scope() const { return scope_; }
    // The scopes of the node's served zrpc calls (shared: the serving side
    // keeps them with each served service).
    const std::shared_ptr<ServedCallScopes>& served() const { return served_; }
    boost::asio::any_io_executor executor() const { return scope_.executor(); }

    // Spawns `body` in the node's scope and records it in the task table
    // under `name`. After shutdown began nothing is spawned (the handle
    // reports Cancelled) and nothing is recorded.
    void spawn_task(std::string name, rt::Task<void> body);
    // The names in the task table, in start order.
    std::vector<std::string> task_names() const;
    // Takes the whole task table, leaving it empty.
    std::vector<TaskEntry> take_tasks();

    // --- start / accept exclusion ---
    enum class StartClaim { Claimed, AlreadyStarted, AcceptInFlight, ShutDown };
    // Claims the one start of the node (see the top of this file).
    StartClaim claim_start();
    bool started() const { return started_.load(std::memory_order_seq_cst); }

    // Held while an accept runs; refused once the node is started.
    class AcceptGuard {
    public:
        AcceptGuard(AcceptGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        AcceptGuard& operator=(AcceptGuard&&) = delete;
        ~AcceptGuard();

    private:
        friend class Lifecycle;
        explicit AcceptGuard(std::shared_ptr<std::atomic<uint64_t>> n) : owner_(std::move(n)) {}
        std::shared_ptr<std::atomic<uint64_t>> owner_;
    };
    std::optional<AcceptGuard> begin_accept();
    uint64_t accepts_in_flight() const { return accepts_->load(std::memory_order_seq_cst); }

    // The weak self-reference the start records (set once; later sets are
    // ignored). Tasks that need the whole node upgrade it per pass.
    void set_self(const std::weak_ptr<MeshNode>& self);
    std::shared_ptr<MeshNode> self() const;

    // Holds a runtime the node was built or started on (once per runtime)
    // until the lifecycle is released with the node: the node's socket and
    // loops run on it, so it must not end with the entry object that made
    // it. Released last, from whatever thread drops the node (a runtime
    // dropped from one of its own threads detaches instead of joining).
    void hold_runtime(std::shared_ptr<void> runtime);

    // Marks the shutdown as begun; true for the first caller only.
    bool begin_shutdown() { return !shutdown_begun_.exchange(true, std::memory_order_acq_rel); }
    bool shutdown_begun() const { return shutdown_begun_.load(std::memory_order_acquire); }

private:
    // First member: destroyed after the scope and the task table.
    std::vector<std::shared_ptr<void>> runtimes_;  // guarded by mu_
    rt::TaskScope scope_;
    std::shared_ptr<ServedCallScopes> served_;
    std::atomic<bool> started_{false};
    std::atomic<bool> shutdown_begun_{false};
    std::shared_ptr<std::atomic<uint64_t>> accepts_ = std::make_shared<std::atomic<uint64_t>>(0);
    mutable std::mutex mu_;
    std::vector<TaskEntry> tasks_;  // guarded by mu_
    std::weak_ptr<MeshNode> self_;  // guarded by mu_
    bool self_set_ = false;         // guarded by mu_
};

}  // namespace zor::mesh
