#include "mesh/rpc_state.h"

#include "base/endian.h"
#include "base/hash.h"
#include "platform/random.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zor::mesh {

namespace detail {

// Call ids are chosen by callers: the table's hash is keyed with a secret
// drawn per state, so no caller can aim its ids at one bucket.
struct CallKeyHash {
    std::uint64_t seed = 0;

    std::size_t operator()(const CallKey& k) const noexcept {
        std::array<std::uint8_t, 8 + 32 + 8> buf;
        store_le<std::uint64_t>(buf.data(), seed);
        std::copy(k.caller.begin(), k.caller.end(), buf.begin() + 8);
        store_le<std::uint64_t>(buf.data() + 40, k.call_id);
        return static_cast<std::size_t>(siphash13_zero_key(buf));
    }
};

struct CallEntry {
    CallHandle handle = 0;
    std::optional<rt::oneshot::Sender<CallOutcome>> slot;  // present while pending
    std::optional<CallOutcome> outcome;                    // present once completed
};

struct RpcCallTable {
    mutable std::mutex mu;
    CallHandle next_handle = 1;  // guarded by mu
    std::unordered_map<CallKey, CallEntry, CallKeyHash> calls;  // guarded by mu

    RpcCallTable() : calls(0, CallKeyHash{platform::random_u64()}) {}
};

}  // namespace detail

RpcServerState::RpcServerState() : table_(std::make_unique<detail::RpcCallTable>()) {}

RpcServerState::~RpcServerState() = default;

std::optional<InFlightCall> RpcServerState::insert(const CallKey& key) {
    auto [tx, rx] = rt::oneshot::channel<CallOutcome>();
    std::lock_guard<std::mutex> lk(table_->mu);
    auto [it, fresh] = table_->calls.try_emplace(key);
    if (!fresh) return std::nullopt;
    it->second.handle = table_->next_handle++;
    it->second.slot.emplace(std::move(tx));
    return InFlightCall{it->second.handle, std::move(rx)};
}

bool RpcServerState::complete_call(const CallKey& key, CallHandle handle, CallOutcome outcome) {
    rt::oneshot::Sender<CallOutcome> slot;
    {
        std::lock_guard<std::mutex> lk(table_->mu);
        auto it = table_->calls.find(key);
        if (it == table_->calls.end() || it->second.handle != handle || !it->second.slot) return false;
        slot = std::move(*it->second.slot);
        it->second.slot.reset();
        it->second.outcome = outcome;
    }
    // A receiver already dropped is no failure: the outcome stays recorded.
    (void)slot.send(outcome);
    return true;
}

std::size_t RpcServerState::complete_all(CallOutcome outcome) {
    std::vector<rt::oneshot::Sender<CallOutcome>> slots;
    {
        std::lock_guard<std::mutex> lk(table_->mu);
        for (auto& [key, e] : table_->calls) {
            if (!e.slot) continue;
            slots.push_back(std::move(*e.slot));
            e.slot.reset();
            e.outcome = outcome;
        }
    }
    for (auto& s : slots) (void)s.send(outcome);
    return slots.size();
}

bool RpcServerState::remove(const CallKey& key, CallHandle handle) {
    std::optional<rt::oneshot::Sender<CallOutcome>> slot;  // closed after the lock is released
    std::lock_guard<std::mutex> lk(table_->mu);
    auto it = table_->calls.find(key);
    if (it == table_->calls.end() || it->second.handle != handle) return false;
    slot = std::move(it->second.slot);
    table_->calls.erase(it);
    return true;
}

std::optional<CallOutcome> RpcServerState::outcome(const CallKey& key) const {
    std::lock_guard<std::mutex> lk(table_->mu);
    auto it = table_->calls.find(key);
    if (it == table_->calls.end()) return std::nullopt;
    return it->second.outcome;
}

std::size_t RpcServerState::pending() const {
    std::lock_guard<std::mutex> lk(table_->mu);
    std::size_t n = 0;
    for (const auto& [key, e] : table_->calls) n += e.slot ? 1 : 0;
    return n;
}

std::size_t RpcServerState::size() const {
    std::lock_guard<std::mutex> lk(table_->mu);
    return table_->calls.size();
}

}  // namespace zor::mesh
