#include "mesh/loops/periodic.h"

#include <chrono>

#include "mesh/config.h"
#include "rt/interval.h"
#include "rt/select.h"
#include "rt/time.h"

namespace zor::mesh::loops {

rt::Task<void> run_periodic(rt::CancellationToken stop, Duration period, std::function<rt::Task<void>()> pass) {
    const auto every = loop_period(period);
    if (!every) {
        co_await stop.cancelled();
        co_return;
    }
    using Clock = std::chrono::steady_clock;
    const auto step = every->to_chrono();
    // The first tick is due now and taken here: the first pass comes one
    // period after the start.
    const auto start = Clock::now();
    auto next = rt::Interval::next_deadline(rt::MissedTick::Burst, start, start, step);
    for (;;) {
        if (stop.is_cancelled()) co_return;
        auto woke = co_await rt::select(rt::on_cancelled(stop), rt::on_sleep_until(next));
        if (woke.index() == 0) co_return;
        next = rt::Interval::next_deadline(rt::MissedTick::Burst, next, Clock::now(), step);
        co_await pass();
    }
}

}  // namespace zor::mesh::loops
