#pragma once
// RpcServerState: the node's RPC server state. For now it holds the in-flight
// call table; the RPC core adds its counters and budgets here.
//
// Shape: one mutex around a hash map CallKey -> entry. An entry carries the
// handle of the registration that made it, the sending end of the call's
// completion slot while the call is pending, and its outcome once completed.
// A completed entry stays until its owner removes it, so a late result for a
// completed call finds it completed and changes nothing (the first outcome
// stored wins).
//
// The lock is never held while a waiter is woken: completions are collected
// under it and delivered after it is released. No co_await happens under it.

#include "rt/oneshot.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace zor::mesh {

// How a served call ended. The values 0 to 8 are the server's numbered
// outcome codes; `Finished` is the call's own run ending it, its response
// saying how.
enum class CallOutcome : std::uint8_t {
    Cancelled = 0,          // the caller sent CANCEL
    Deadline = 1,           // the call's deadline passed
    AdmissionDeadline = 2,  // a deadline clamped by admission passed
    Code3 = 3,              // refusals whose meaning the server code that
    Code4 = 4,              //   sets them gives
    Budget = 5,             // the call's admitted budget ran out
    SessionReplaced = 6,    // the caller's session was replaced
    ServerCancelled = 7,    // the server stopped serving it; answered as a cancel
    PumpFailed = 8,         // the response pump failed
    Finished = 9,
};

struct CallKey {
    std::array<std::uint8_t, 32> caller{};  // the caller's entity id
    std::uint64_t call_id = 0;

    friend bool operator==(const CallKey&, const CallKey&) = default;
};

// Names one registration of a call, so that a completion or removal meant
// for an earlier call under the same key cannot touch a later one. Never 0.
using CallHandle = std::uint64_t;

// What insert hands the call: its handle and the receiving end of its
// completion slot. The receiver sees the outcome once the call is completed,
// or RecvError when the entry was removed uncompleted.
struct InFlightCall {
    CallHandle handle = 0;
    rt::oneshot::Receiver<CallOutcome> done;
};

namespace detail {
struct RpcCallTable;
}

class RpcServerState {
public:
    RpcServerState();
    ~RpcServerState();
    RpcServerState(const RpcServerState&) = delete;
    RpcServerState& operator=(const RpcServerState&) = delete;

    // Registers a pending call. nullopt when `key` already has an entry (a
    // caller reusing a call id still in the table).
    std::optional<InFlightCall> insert(const CallKey& key);

    // Completes the call under `key` when the entry is `handle`'s and still
    // pending: stores `outcome` and wakes the call. True when it did.
    bool complete_call(const CallKey& key, CallHandle handle, CallOutcome outcome);

    // Completes every pending call with `outcome` (node drop, shutdown).
    // Calls already completed keep their outcome. Calls inserted afterwards
    // are ordinary pending calls. Returns how many it completed.
    std::size_t complete_all(CallOutcome outcome);

    // Removes the entry under `key` when it is `handle`'s, completed or not.
    // A pending call removed this way sees its slot closed. True when removed.
    bool remove(const CallKey& key, CallHandle handle);

    // The stored outcome of the call under `key`; nullopt while pending or
    // without an entry.
    std::optional<CallOutcome> outcome(const CallKey& key) const;

    // Entries not yet completed.
    std::size_t pending() const;
    // All entries, completed ones included.
    std::size_t size() const;

private:
    std::unique_ptr<detail::RpcCallTable> table_;
};

}  // namespace zor::mesh
