#include "mesh/org/routing_worker.h"

#include <algorithm>
#include <deque>

#include "rt/select.h"
#include "rt/time.h"

namespace zor::mesh {

namespace {

using namespace std::chrono_literals;
using Status = OrgRoutingStatus;
using StepKind = OrgStepOutcome::Kind;

constexpr std::uint32_t kStaleAfterRetries = 8;
constexpr auto kFailureWindow = 300s;

void publish(OrgRoutingShared& s, Status::Kind kind, std::uint64_t generation) {
    s.status.store(std::make_shared<const Status>(Status{kind, generation}));
}

// Runs last however the task ends (return, exception, or the frame dropped
// by an abort), in this order: publishes `Stopped`, invokes the stop
// callback, puts the command channel back, then gives the run flag back when
// this instance holds it. A task dropped before its body ever ran never
// built this guard, so it changes nothing. An instance that found the flag
// held never clears it, so the running one keeps it.
struct ExitGuard {
    std::shared_ptr<OrgRoutingShared> shared;
    bool holds_flag = false;
    std::optional<rt::mpsc::Receiver<OrgRoutingCommand>> commands;
    // Set when the owner opened no channel: the sender of a private one,
    // which therefore never closes and is never handed back.
    std::optional<rt::mpsc::Sender<OrgRoutingCommand>> keep_open;

    void give_back_commands() {
        if (commands && !keep_open) shared->return_commands(std::move(*commands));
        commands.reset();
        keep_open.reset();
    }

    ~ExitGuard() {
        publish(*shared, Status::Kind::Stopped, 0);
        shared->invoke_stop_callback();
        give_back_commands();
        if (holds_flag) shared->running.store(false);
    }
};

enum class RunEnd { Stop, Failed };

// A closed command channel ends the task like the stop signal; it is counted
// when the node is not shutting down (then it is a fault of the owner).
RunEnd channel_closed(OrgRoutingShared& s, const rt::CancellationToken& stop) {
    if (!s.shutdown.load() && !stop.is_cancelled()) s.channel_closed_stops.fetch_add(1);
    return RunEnd::Stop;
}

rt::Task<RunEnd> run_once(OrgRoutingShared& s, OrgRouter& router, const rt::CancellationToken& stop,
                          const OrgWorkerEnv& env, std::uint64_t gen,
                          const rt::mpsc::Receiver<OrgRoutingCommand>& commands) {
    bool stale = false;
    std::uint32_t run = 0;
    for (;;) {
        // 1. Wait for a wake-up or the router's deadline.
        const auto deadline = router.next_deadline();
        const std::uint64_t now_secs = env.wall_secs();
        std::uint64_t wait_secs = 0;
        bool timed = false;
        if (deadline) {
            timed = true;
            // The system clock before the epoch reads 0: the wait is D itself.
            wait_secs = *deadline > now_secs ? *deadline - now_secs : 0;
        }
        if (timed && wait_secs == 0) {
            if (router.is_expired(env.wall_secs())) {
                s.expired.store(true);
                s.expiry.notify_waiters();
            }
        } else {
            auto ticket = s.wake.ticket();
            if (stop.is_cancelled() || s.shutdown.load()) co_return RunEnd::Stop;
            // The select tasks are named before they are awaited: g++ 12
            // would destroy the branch aggregates of the expression twice.
            if (timed) {
                auto wait = rt::select(rt::on_cancelled(stop), rt::NotifiedBranch{s.wake, ticket},
                                       rt::on_recv(commands), rt::on_sleep(Duration::from_secs(wait_secs)));
                auto woke = co_await std::move(wait);
                if (woke.index() == 2 && !std::get<2>(woke)) co_return channel_closed(s, stop);
            } else {
                auto wait = rt::select(rt::on_cancelled(stop), rt::NotifiedBranch{s.wake, ticket},
                                       rt::on_recv(commands));
                auto woke = co_await std::move(wait);
                if (woke.index() == 2 && !std::get<2>(woke)) co_return channel_closed(s, stop);
            }
        }
        // 2. The stop signal or the shutdown flag ends the task; so does a
        // command channel found closed.
        if (stop.is_cancelled() || s.shutdown.load()) co_return RunEnd::Stop;
        if (auto r = commands.try_recv(); !r && r.error().is_disconnected()) co_return channel_closed(s, stop);

        // 3. Take the expired flag and the pending update.
        const bool expired = s.expired.exchange(false);
        OrgPendingUpdate update;
        {
            std::lock_guard lock(s.inbox_mu);
            update = std::exchange(s.inbox[0], std::monostate{});
        }

        // 4. Decide the step.
        bool while_stale = stale;
        if (stale) {
            if (!std::holds_alternative<OrgFullResync>(update)) update = OrgFullResync{};
            publish(s, Status::Kind::Stale, gen);
        } else if (std::holds_alternative<std::monostate>(update) && !expired) {
            if (run > 3) co_await env.sleep(org_routing_backoff(run), stop);
            continue;
        } else if (std::holds_alternative<OrgFullResync>(update)) {
            publish(s, Status::Kind::Stale, gen);
            while_stale = true;
        }
        auto outcome = router.step(gen, std::move(update), expired);

        // 5. React.
        switch (outcome.kind) {
            case StepKind::Settled:
                run = 0;
                s.failure_run.store(0);
                if (while_stale) {
                    stale = false;
                    publish(s, Status::Kind::Current, gen);
                }
                break;
            case StepKind::Reset:
                run = 0;
                s.failure_run.store(0);
                if (while_stale) stale = true;
                break;
            case StepKind::Retry: {
                if (while_stale) stale = true;
                if (run < UINT32_MAX) ++run;
                s.failure_run.store(run);
                auto longest = s.longest_failure_run.load();
                while (run > longest && !s.longest_failure_run.compare_exchange_weak(longest, run)) {
                }
                if (run == kStaleAfterRetries) {
                    stale = true;
                    publish(s, Status::Kind::Stale, gen);
                    s.stale_transitions.fetch_add(1);
                }
                break;
            }
            case StepKind::Failed:
                co_return RunEnd::Failed;
        }

        // 6. Pace the next step.
        if (run <= 3) {
            co_await rt::yield_now();
        } else {
            co_await env.sleep(org_routing_backoff(run), stop);
        }
    }
}

}  // namespace

rt::mpsc::Sender<OrgRoutingCommand> OrgRoutingShared::open_commands(std::size_t capacity) {
    auto [tx, rx] = rt::mpsc::bounded<OrgRoutingCommand>(std::max<std::size_t>(capacity, 1));
    std::lock_guard lock(commands_mu_);
    commands_.emplace(std::move(rx));
    return std::move(tx);
}

std::optional<rt::mpsc::Receiver<OrgRoutingCommand>> OrgRoutingShared::take_commands() {
    std::lock_guard lock(commands_mu_);
    return std::exchange(commands_, std::nullopt);
}

void OrgRoutingShared::return_commands(rt::mpsc::Receiver<OrgRoutingCommand> rx) {
    std::lock_guard lock(commands_mu_);
    // A channel opened while the worker ran replaces the one it held.
    if (!commands_) commands_.emplace(std::move(rx));
}

void OrgRoutingShared::set_stop_callback(std::function<void()> cb) {
    std::lock_guard lock(stop_cb_mu_);
    stop_cb_ = std::move(cb);
}

void OrgRoutingShared::invoke_stop_callback() {
    std::function<void()> cb;
    {
        std::lock_guard lock(stop_cb_mu_);
        cb = stop_cb_;
    }
    if (cb) cb();
}

void OrgRoutingShared::put(OrgPendingUpdate update) {
    {
        std::lock_guard lock(inbox_mu);
        inbox[0] = std::move(update);
        ++inbox_seq[0];
    }
    wake.notify_one();
}

std::chrono::milliseconds org_routing_backoff(std::uint32_t failure_run) {
    if (failure_run <= 3) return 0ms;
    const std::uint32_t shift = std::min<std::uint32_t>(failure_run - 4, 16);
    return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(2LL << shift), 250ms);
}

std::optional<std::chrono::milliseconds> org_routing_restart_delay(std::size_t recent_failures) {
    if (recent_failures >= 5) return std::nullopt;
    return std::chrono::milliseconds(100LL << recent_failures);
}

OrgWorkerEnv OrgWorkerEnv::real() {
    OrgWorkerEnv env;
    env.sleep = [](std::chrono::milliseconds d, const rt::CancellationToken& stop) -> rt::Task<bool> {
        auto wait = rt::select(rt::on_cancelled(stop),
                               rt::on_sleep(Duration::from_nanos(std::chrono::nanoseconds(d).count())));
        auto woke = co_await std::move(wait);
        co_return woke.index() == 1;
    };
    env.mono_now = [] { return std::chrono::steady_clock::now(); };
    env.wall_secs = [] {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        return s > 0 ? static_cast<std::uint64_t>(s) : std::uint64_t{0};
    };
    return env;
}

rt::Task<void> run_org_routing_worker(std::shared_ptr<OrgRoutingShared> shared, std::shared_ptr<OrgRouter> router,
                                      rt::CancellationToken stop, OrgWorkerEnv env) {
    ExitGuard guard{shared};
    OrgRoutingShared& s = *shared;
    std::deque<std::chrono::steady_clock::time_point> failures;
    for (;;) {
        // 1. One instance at a time.
        bool expected = false;
        if (!s.running.compare_exchange_strong(expected, true)) co_return;
        guard.holds_flag = true;
        // The command channel, or a private one that never closes when the
        // owner opened none.
        if (!guard.commands) guard.commands = s.take_commands();
        if (!guard.commands) {
            auto [tx, rx] = rt::mpsc::bounded<OrgRoutingCommand>(1);
            guard.keep_open.emplace(std::move(tx));
            guard.commands.emplace(std::move(rx));
        }
        // 2. Every run begins with a full resynchronisation.
        {
            std::lock_guard lock(s.inbox_mu);
            s.inbox[0] = OrgFullResync{};
        }
        // The run loop begins with a wait; ring it so that the resync is
        // taken at once rather than at the next producer's update.
        s.wake.notify_one();
        // 3. The run's generation, unless the counter is closed.
        std::uint64_t gen = s.generation.load();
        do {
            if (gen == OrgRoutingShared::kClosedGeneration) co_return;
        } while (!s.generation.compare_exchange_weak(gen, gen + 1));
        ++gen;
        // 4.
        if (s.shutdown.load() || stop.is_cancelled()) co_return;
        // 5.
        router->start(gen);
        s.failure_run.store(0);
        const RunEnd end = co_await run_once(s, *router, stop, env, gen, *guard.commands);
        if (end == RunEnd::Stop) co_return;

        // A failed run: the restart rule over a sliding 300 s window.
        const auto now = env.mono_now();
        while (!failures.empty() && now - failures.front() >= kFailureWindow) failures.pop_front();
        const auto delay = org_routing_restart_delay(failures.size());
        failures.push_back(now);
        if (!delay) co_return;
        // The next run takes the flag (and the channel) again.
        guard.give_back_commands();
        s.running.store(false);
        guard.holds_flag = false;
        if (!co_await env.sleep(*delay, stop)) co_return;
    }
}

}  // namespace zor::mesh
