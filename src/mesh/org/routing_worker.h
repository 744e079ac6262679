// The organisation routing worker: the long-running task that drives the
// node's organisation router. It wakes the router on a wake-up or at the
// router's deadline, hands it the latest pending update, paces failing steps
// (a yield up to a run of 3, then 2 ms doubling up to 250 ms), falls back to
// a full resynchronisation after 8 transient failures in a row, restarts a
// failed router after 100, 200, 400, 800 and 1,600 ms, and stops for good at
// the sixth failed run within 300 s. However it ends, it clears the run flag
// and publishes `Stopped` last.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/swap_slot.h"
#include "rt/mpsc.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

// A pending update: nothing, queued items, or a full resynchronisation.
struct OrgFullResync {
    friend bool operator==(const OrgFullResync&, const OrgFullResync&) = default;
};
using OrgQueuedItems = std::map<std::string, std::vector<std::uint8_t>>;
using OrgPendingUpdate = std::variant<std::monostate, OrgQueuedItems, OrgFullResync>;

struct OrgStepOutcome {
    enum class Kind : std::uint8_t { Settled, Reset, Retry, Failed };
    Kind kind = Kind::Settled;
    std::string failure;  // Failed only
};

// The router installed on the node; the worker only calls it.
class OrgRouter {
public:
    virtual ~OrgRouter() = default;
    virtual OrgStepOutcome step(std::uint64_t generation, OrgPendingUpdate update, bool expired) = 0;
    virtual void start(std::uint64_t generation) = 0;
    // Wall-clock seconds since the Unix epoch.
    virtual std::optional<std::uint64_t> next_deadline() = 0;
    virtual bool is_expired(std::uint64_t now_secs) = 0;
};

struct OrgRoutingStatus {
    enum class Kind : std::uint8_t { Current = 0, Stale = 1, Stopped = 2 };
    Kind kind = Kind::Current;
    std::uint64_t generation = 0;
};

// A message on the worker's command channel carries nothing: it only wakes
// the worker, like the wake-up notification. The channel closing (every
// sender gone) ends the worker.
struct OrgRoutingCommand {};
inline constexpr std::size_t kOrgRoutingCommandCapacity = 64;

// The state the worker shares with the rest of the node.
struct OrgRoutingShared {
    static constexpr std::uint64_t kClosedGeneration = UINT64_MAX;

    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> shutdown{false};

    // Two slots of one pending update each; the worker uses slot 0.
    std::mutex inbox_mu;
    std::array<OrgPendingUpdate, 2> inbox{};
    std::array<std::uint64_t, 2> inbox_seq{};

    std::atomic<bool> expired{false};
    rt::Notify wake;
    rt::Notify expiry;

    SwapSlot<OrgRoutingStatus> status{std::make_shared<const OrgRoutingStatus>()};

    std::atomic<std::uint32_t> failure_run{0};
    std::atomic<std::uint32_t> longest_failure_run{0};
    std::atomic<std::uint64_t> stale_transitions{0};
    std::atomic<std::uint64_t> channel_closed_stops{0};

    // Producers: replace slot 0's update and ring the worker.
    void put(OrgPendingUpdate update);

    // Opens the command channel (replacing one opened before) and returns its
    // first sender. The instance holding the run flag takes the receiving end
    // while it runs and puts it back when it ends, so a restarted worker
    // listens on the same channel. Without a channel the worker never stops
    // for one.
    rt::mpsc::Sender<OrgRoutingCommand> open_commands(std::size_t capacity = kOrgRoutingCommandCapacity);
    std::optional<rt::mpsc::Receiver<OrgRoutingCommand>> take_commands();
    void return_commands(rt::mpsc::Receiver<OrgRoutingCommand> rx);

    // Called once by every worker instance that ran, right after it
    // published `Stopped` and before it gives the run flag back. Set before
    // the worker starts; runs on whichever thread ends the task, so it must
    // not block.
    void set_stop_callback(std::function<void()> cb);
    void invoke_stop_callback();
    OrgRoutingStatus::Kind status_kind() const { return status.load()->kind; }

private:
    std::mutex commands_mu_;
    std::optional<rt::mpsc::Receiver<OrgRoutingCommand>> commands_;
    std::mutex stop_cb_mu_;
    std::function<void()> stop_cb_;
};

// Pacing after a step with a failure run of n: nothing for n <= 3 (the
// worker yields), else 2 ms * 2^min(n - 4, 16), at most 250 ms.
std::chrono::milliseconds org_routing_backoff(std::uint32_t failure_run);
// The wait before restart after a failed run with k earlier failures in the
// last 300 s: 100 ms * 2^k for k < 5, none (stop) from k = 5.
std::optional<std::chrono::milliseconds> org_routing_restart_delay(std::size_t recent_failures);

// How the worker waits and reads clocks; tests inject their own.
struct OrgWorkerEnv {
    // Sleeps for the duration; returns false when the stop signal came first.
    std::function<rt::Task<bool>(std::chrono::milliseconds, const rt::CancellationToken&)> sleep;
    std::function<std::chrono::steady_clock::time_point()> mono_now;
    std::function<std::uint64_t()> wall_secs;  // 0 before the epoch

    static OrgWorkerEnv real();
};

// The worker task; a free coroutine over what it uses, ended by `stop` (the
// node's stop signal) or the shutdown flag.
rt::Task<void> run_org_routing_worker(std::shared_ptr<OrgRoutingShared> shared, std::shared_ptr<OrgRouter> router,
                                      rt::CancellationToken stop, OrgWorkerEnv env);

}  // namespace zor::mesh
