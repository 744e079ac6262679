#include "rpc/client/call_support.h"

#include "base/duration.h"
#include "crypto/random.h"

#include <array>
#include <cstring>

namespace zor::rpc {

void CallEvents::set_observer(std::optional<CallObserver> observer) {
    observer_.store(observer ? std::make_shared<const CallObserver>(std::move(*observer)) : nullptr);
}

void CallEvents::record(std::uint64_t callee, std::string method, std::uint32_t latency_ms, CallEventStatus status,
                        std::uint32_t request_bytes, std::uint32_t response_bytes) const {
    const auto observer = observer_.load();
    if (!observer || !*observer) return;
    RpcCallEvent ev;
    ev.method = std::move(method);
    ev.status = std::move(status);
    ev.caller = local_node_id_;
    ev.callee = callee;
    ev.ts_unix_ms = wall_nanos() / 1'000'000;
    ev.latency_ms = latency_ms;
    ev.request_bytes = request_bytes;
    ev.response_bytes = response_bytes;
    ev.direction = 0;
    (*observer)(ev);
}

bool ReannounceClaims::claim(std::uint64_t target, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (claimed_.contains(target)) return false;
    if (!start_ || now - *start_ >= kWindow) {
        start_ = now;
        count_ = 0;
    } else if (count_ >= kClaimsPerWindow) {
        return false;
    }
    ++count_;
    claimed_.insert(target);
    return true;
}

void ReannounceClaims::release(std::uint64_t target) {
    std::lock_guard lock(mu_);
    if (claimed_.erase(target) != 0 && count_ > 0) --count_;
}

std::uint32_t ReannounceClaims::window_count() const {
    std::lock_guard lock(mu_);
    return count_;
}

std::uint64_t next_call_id() {
    // The system generator never fails here (a failure is fatal in the
    // crypto layer), so the pool is the only source.
    struct Pool {
        std::array<std::uint8_t, 512> bytes{};
        std::size_t used = 512;
    };
    thread_local Pool pool;
    if (pool.used + 8 > pool.bytes.size()) {
        crypto::fill_random(pool.bytes);
        pool.used = 0;
    }
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | pool.bytes[pool.used + static_cast<std::size_t>(i)];
    pool.used += 8;
    return v == 0 ? 1 : v;
}

void CallSpan::record_error(std::string text) {
    {
        std::lock_guard lock(message_mu_);
        message_ = std::move(text);
    }
    outcome_.store(kError, std::memory_order_release);
}

void CallSpan::report(Clock::time_point now) {
    if (reported_.exchange(true, std::memory_order_acq_rel)) return;
    CallEventStatus status = CallEventStatus::canceled();
    switch (outcome_.load(std::memory_order_acquire)) {
        case kOk: status = CallEventStatus::ok(); break;
        case kError: {
            std::lock_guard lock(message_mu_);
            status = CallEventStatus::error(message_.value_or(std::string()));
            break;
        }
        case kTimeout: status = CallEventStatus::timeout(); break;
        default: break;
    }
    std::uint32_t latency_ms = 0;
    if (now >= opened_) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - opened_).count();
        latency_ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
    }
    if (events_)
        events_->record(callee_, method_, latency_ms, std::move(status), request_bytes_.load(std::memory_order_relaxed),
                        response_bytes_.load(std::memory_order_relaxed));
}

}  // namespace zor::rpc
