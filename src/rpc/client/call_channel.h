// CallChannel: the channel that carries a peer's replies or grants to one
// call. It never makes the receive path wait, yet it is bounded: the peer
// feeds it, so an unbounded channel would let a peer grow the caller's
// memory without limit. Each call may hold at most 65,536 items and 64 MiB
// of item bytes not yet taken by its reader. A push past either bound is
// refused and marks the channel overrun for good; the reader then fails the
// call (a transport error) at its next take, whatever is still buffered,
// and the delivering side removes the call's pending entry, which closes the
// channel and wakes a waiting reader.
#pragma once

#include "base/error.h"
#include "rt/mpsc.h"
#include "rt/task.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace zor::rpc {

inline constexpr std::uint64_t kCallChannelMaxItems = 65'536;
inline constexpr std::uint64_t kCallChannelMaxBytes = 64ull * 1024 * 1024;
// A reader this far behind holds its sender back: an item pushed while the
// call already buffers this many items or bytes keeps the credit of the
// packet that carried it until the reader takes it, so the peer's stream
// stops within one window instead of overrunning the call. (Items below
// the mark let their credit go at once: a call that keeps up never holds
// up the other replies its peer sends on the same stream.)
inline constexpr std::uint64_t kCallChannelHoldItems = 1'024;
inline constexpr std::uint64_t kCallChannelHoldBytes = 1ull << 20;

// The text of the transport error a call fails with after an overrun.
inline constexpr const char* kCallChannelOverrun =
    "rpc call buffer overrun: the peer sent more than 65536 items or 67108864 bytes ahead of the reader";

namespace detail {
template <class T>
struct CallSlot {
    T value;
    std::uint32_t bytes = 0;
    std::shared_ptr<const void> credit;  // held while the reader is far behind
};
struct CallBudget {
    std::atomic<std::uint64_t> items{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> overrun{false};
};
}  // namespace detail

enum class CallPush : std::uint8_t { Delivered, Closed, Overrun };
struct CallOverrun {};

template <class T>
class CallChannelSender {
public:
    CallChannelSender() = default;
    CallChannelSender(rt::mpsc::UnboundedSender<detail::CallSlot<T>> tx,
                      std::shared_ptr<detail::CallBudget> budget)
        : tx_(std::move(tx)), budget_(std::move(budget)) {}

    // Delivers without waiting; `bytes` is what the item counts against the
    // byte bound (0 for a grant). `credit` is kept with the item only while
    // the call is far behind (the hold marks above).
    CallPush push(T value, std::uint32_t bytes, std::shared_ptr<const void> credit = nullptr) const {
        if (!budget_ || budget_->overrun.load(std::memory_order_acquire)) return CallPush::Overrun;
        const std::uint64_t items = budget_->items.fetch_add(1, std::memory_order_acq_rel) + 1;
        const std::uint64_t held = budget_->bytes.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
        if (items > kCallChannelMaxItems || held > kCallChannelMaxBytes) {
            budget_->items.fetch_sub(1, std::memory_order_acq_rel);
            budget_->bytes.fetch_sub(bytes, std::memory_order_acq_rel);
            budget_->overrun.store(true, std::memory_order_release);
            return CallPush::Overrun;
        }
        if (items <= kCallChannelHoldItems && held <= kCallChannelHoldBytes) credit.reset();
        if (!tx_.send(detail::CallSlot<T>{std::move(value), bytes, std::move(credit)})) {
            budget_->items.fetch_sub(1, std::memory_order_acq_rel);
            budget_->bytes.fetch_sub(bytes, std::memory_order_acq_rel);
            return CallPush::Closed;
        }
        return CallPush::Delivered;
    }
    bool is_closed() const { return !budget_ || tx_.is_closed(); }
    explicit operator bool() const { return static_cast<bool>(budget_); }

private:
    rt::mpsc::UnboundedSender<detail::CallSlot<T>> tx_;
    std::shared_ptr<detail::CallBudget> budget_;
};

template <class T>
class CallChannelReceiver {
public:
    CallChannelReceiver() = default;
    CallChannelReceiver(rt::mpsc::Receiver<detail::CallSlot<T>> rx, std::shared_ptr<detail::CallBudget> budget)
        : rx_(std::move(rx)), budget_(std::move(budget)) {}

    // The next item, nullopt once every sender is gone and nothing is left,
    // or CallOverrun once the peer overran the call (checked first).
    rt::Task<Result<std::optional<T>, CallOverrun>> recv() const {
        if (overrun()) co_return Err(CallOverrun{});
        auto item = co_await rx_.recv();
        if (overrun()) co_return Err(CallOverrun{});
        if (!item) co_return std::optional<T>{};
        release(item->bytes);
        item->credit.reset();  // taken: the packet's credit goes back
        co_return std::optional<T>(std::move(item->value));
    }
    // Without waiting: the item, nullopt when none is buffered (closed()
    // tells an ended channel apart), or CallOverrun.
    Result<std::optional<T>, CallOverrun> try_recv() const {
        if (overrun()) return Err(CallOverrun{});
        Result<std::optional<T>, CallOverrun> out{std::in_place};
        if (auto item = rx_.try_recv()) {
            release(item->bytes);
            item->credit.reset();
            out->emplace(std::move(item->value));
        }
        return out;
    }
    // Waits until recv/try_recv would not wait; takes nothing (for select).
    rt::Task<void> ready() const { return rx_.ready(); }
    bool overrun() const { return budget_->overrun.load(std::memory_order_acquire); }
    bool closed() const { return rx_.is_closed(); }
    std::uint64_t buffered_items() const { return budget_->items.load(std::memory_order_acquire); }
    std::uint64_t buffered_bytes() const { return budget_->bytes.load(std::memory_order_acquire); }

private:
    void release(std::uint32_t bytes) const {
        budget_->items.fetch_sub(1, std::memory_order_acq_rel);
        budget_->bytes.fetch_sub(bytes, std::memory_order_acq_rel);
    }
    rt::mpsc::Receiver<detail::CallSlot<T>> rx_;
    std::shared_ptr<detail::CallBudget> budget_;
};

// A select branch (rt/select.h) taking what recv() would return: an item,
// nullopt once the channel ended, or CallOverrun.
template <class T>
struct CallRecvBranch {
    using output = Result<std::optional<T>, CallOverrun>;
    const CallChannelReceiver<T>* rx;
    std::optional<output> try_take() {
        // closed() means ended and drained: once it holds nothing can come.
        const bool closed = rx->closed();
        auto r = rx->try_recv();
        if (!r) return output(Err(CallOverrun{}));
        if (*r) return output(std::move(*r));
        if (closed) return output(std::optional<T>{});
        return std::nullopt;
    }
    rt::Task<void> ready() { return rx->ready(); }
};
template <class T>
CallRecvBranch<T> on_call_recv(const CallChannelReceiver<T>& rx) {
    return {&rx};
}

template <class T>
std::pair<CallChannelSender<T>, CallChannelReceiver<T>> call_channel() {
    auto [tx, rx] = rt::mpsc::unbounded<detail::CallSlot<T>>();
    auto budget = std::make_shared<detail::CallBudget>();
    return {CallChannelSender<T>(std::move(tx), budget), CallChannelReceiver<T>(std::move(rx), budget)};
}

}  // namespace zor::rpc
