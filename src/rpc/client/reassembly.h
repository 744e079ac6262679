// Reassembly of a unary response that arrived as fragments.
//
// A fragment is a RESPONSE with status 0 and the one header
// "zrpc-response-fragment-v1" = (u32 LE total, u16 LE index); its body is
// bytes [index * 4096, min(total, index * 4096 + 4096)) of the whole
// response's encoding. An assembly allocates its whole buffer once, at the
// declared total (1 B to 1 MiB), and reserves it in the caller's budget of
// 8 MiB shared by all its calls, so peers can make a caller hold at most
// that much for unfinished responses. Every inconsistency fails the call
// instead of guessing. Emptying a slot, for whatever reason (completion,
// failure, the pending entry dropped), returns its reservation.
#pragma once

#include "rpc/wire/message.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace zor::rpc {

inline constexpr std::uint64_t kReassemblyBudgetBytes = 8ull * 1024 * 1024;

// Bytes reserved by the assemblies in progress of one caller.
class ReassemblyBudget {
public:
    explicit ReassemblyBudget(std::uint64_t limit = kReassemblyBudgetBytes) : limit_(limit) {}
    // Reserves `n` unless the sum would pass the limit.
    bool try_reserve(std::uint64_t n);
    void release(std::uint64_t n) { reserved_.fetch_sub(n, std::memory_order_acq_rel); }
    std::uint64_t reserved() const { return reserved_.load(std::memory_order_acquire); }

private:
    std::uint64_t limit_;
    std::atomic<std::uint64_t> reserved_{0};
};

struct FragmentStep;

// Empty, or one assembly in progress. Move-only; its reservation leaves the
// budget when it is emptied or destroyed.
class ReassemblySlot {
public:
    ReassemblySlot() = default;
    ReassemblySlot(ReassemblySlot&& o) noexcept;
    ReassemblySlot& operator=(ReassemblySlot&& o) noexcept;
    ~ReassemblySlot() { clear(); }

    bool active() const { return budget_ != nullptr; }
    void clear();

private:
    friend FragmentStep reassemble_fragment(ReassemblySlot&, const std::shared_ptr<ReassemblyBudget>&, RpcResponse);
    std::shared_ptr<ReassemblyBudget> budget_;  // set while an assembly runs
    std::vector<std::uint8_t> buffer_;
    std::vector<bool> received_;
    std::size_t remaining_ = 0;
    std::uint32_t total_ = 0;
};

// What one response does to a slot: nothing more to do yet (Pending), the
// response to deliver (Complete), or the text of the failure (Failed).
struct FragmentStep {
    enum class Kind : std::uint8_t { Pending, Complete, Failed };
    Kind kind = Kind::Pending;
    std::optional<RpcResponse> response;  // Complete
    std::string_view error;               // Failed: one of the fixed texts
};

bool has_fragment_header(const RpcResponse& r);

FragmentStep reassemble_fragment(ReassemblySlot& slot, const std::shared_ptr<ReassemblyBudget>& budget,
                                 RpcResponse response);

}  // namespace zor::rpc
