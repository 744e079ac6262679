#include "rpc/client/pending_calls.h"

#include <string_view>
#include <vector>

namespace zor::rpc {

namespace {
constexpr std::string_view kLocalCancelBody = "call cancelled by caller";
constexpr std::size_t kPendingShards = 16;
}  // namespace

std::uint32_t RpcStreamItem::cost() const {
    switch (kind) {
        case Kind::Chunk: return static_cast<std::uint32_t>(chunk.size());
        case Kind::End:
        case Kind::Lost: return 0;
        case Kind::Response: return response ? static_cast<std::uint32_t>(response->body.size()) : 0;
    }
    return 0;
}

RpcResponse local_cancel_reply() {
    RpcResponse r;
    r.status = RpcStatus::Kind::Cancelled;
    r.headers.push_back({std::string(kLocalCancelHeader), "1"});
    r.body = Bytes::from_owner(nullptr, reinterpret_cast<const std::uint8_t*>(kLocalCancelBody.data()),
                               kLocalCancelBody.size());
    return r;
}

bool is_local_cancel_reply(const RpcResponse& r) {
    for (const auto& h : r.headers)
        if (h.name == kLocalCancelHeader) return true;
    return false;
}

PendingCallTable::PendingCallTable() : map_(kPendingShards) {}

CompletionReceiver PendingCallTable::register_unary(std::uint64_t call_id, std::uint64_t target,
                                                                    std::uint64_t session_generation) {
    // Collect first, remove after: never remove while walking.
    std::vector<std::uint64_t> abandoned;
    std::size_t looked = 0;
    map_.visit_from(sweep_start_.fetch_add(1, std::memory_order_relaxed),
                    [&](const std::uint64_t& id, const PendingCall& e) {
                        if (looked++ >= kSweepBudget) return false;
                        if (const auto* u = std::get_if<UnaryPending>(&e.kind); u && u->slot.is_closed())
                            abandoned.push_back(id);
                        return true;
                    });
    for (std::uint64_t id : abandoned) {
        map_.remove_if(id, [](const PendingCall& e) {
            const auto* u = std::get_if<UnaryPending>(&e.kind);
            return u && u->slot.is_closed();
        });
    }

    auto [tx, rx] = rt::mpsc::unbounded<RpcResponse>();
    insert(call_id, PendingCall{target, UnaryPending{session_generation, std::move(tx), true, {}}});
    return std::move(rx);
}

std::optional<PendingCall> PendingCallTable::insert(std::uint64_t call_id, PendingCall entry) {
    return map_.insert(call_id, std::move(entry));
}

std::optional<PendingCall> PendingCallTable::remove(std::uint64_t call_id) { return map_.remove(call_id); }

bool PendingCallTable::cancel_locally(std::uint64_t call_id) {
    auto entry = map_.remove(call_id);
    if (!entry) return false;
    struct Visit {
        void operator()(UnaryPending&) const {}  // dropping the slot closes it
        void operator()(ServerStreamPending& s) const {
            s.responses.push(RpcStreamItem::whole(local_cancel_reply()), 0);
        }
        void operator()(ClientStreamPending& c) const { (void)c.terminal.send(local_cancel_reply()); }
        void operator()(DuplexPending& d) const {
            d.responses.push(RpcStreamItem::whole(local_cancel_reply()), 0);
            d.responses = {};  // the response channel ends before the grant channel
            d.grants = {};
        }
    };
    std::visit(Visit{}, entry->kind);
    return true;  // the entry's senders drop here, after the reply went in
}

std::size_t PendingCallTable::fail_target(std::uint64_t target) {
    // Collect first, remove after: never remove while walking.
    std::vector<std::uint64_t> ids;
    map_.for_each([&](const std::uint64_t& id, const PendingCall& e) {
        if (e.target == target) ids.push_back(id);
    });
    std::size_t failed = 0;
    for (std::uint64_t id : ids) {
        auto entry = map_.remove_if(id, [target](const PendingCall& e) { return e.target == target; });
        if (!entry) continue;  // ended meanwhile, or the id was taken by a newer call
        ++failed;
        struct Visit {
            void operator()(UnaryPending&) const {}        // dropping the slot closes it
            void operator()(ClientStreamPending&) const {}  // the terminal slot closes
            void operator()(ServerStreamPending& s) const { s.responses.push(RpcStreamItem::lost(), 0); }
            void operator()(DuplexPending& d) const {
                d.responses.push(RpcStreamItem::lost(), 0);
                d.responses = {};  // the response channel ends before the grant channel
                d.grants = {};
            }
        };
        std::visit(Visit{}, entry->kind);
    }
    return failed;
}

}  // namespace zor::rpc
