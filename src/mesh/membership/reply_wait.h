// The one retry loop of the node's request/answer exchanges (membership
// requests, identity proofs): the same bytes sent up to `attempts` times to
// one peer's session, each send followed by a wait of `wait` (its deadline
// taken after the send returned) on the request's reply slot. The slot is
// looked at before the timer, so a reply present at the deadline counts;
// a late reply to an earlier attempt still ends the loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/duration.h"
#include "bus/adapter.h"
#include "mesh/send/direct_send.h"
#include "rt/oneshot.h"
#include "rt/time.h"

namespace zor::mesh {

// The reply, nothing when every deadline passed, the send's own failure,
// or Connection `closed_text` when the slot closed without a reply.
template <class T>
rt::Task<Result<std::optional<T>, bus::AdapterError>> send_until_reply(SendContext send, uint64_t peer,
                                                                       uint16_t subprotocol, Bytes message,
                                                                       rt::oneshot::Receiver<T> rx,
                                                                       uint32_t attempts, Duration wait,
                                                                       std::string closed_text) {
    for (uint32_t i = 0; i < attempts; ++i) {
        Result<void, bus::AdapterError> sent = co_await send_subprotocol_to_session(send, peer, subprotocol, message);
        if (!sent) co_return Err(std::move(sent.error()));
        auto got = co_await rt::timeout(wait, rx.recv());
        if (!got) continue;
        if (!*got) co_return Err(bus::AdapterError::connection(std::move(closed_text)));
        co_return std::optional<T>(std::move(**got));
    }
    co_return std::optional<T>();
}

// `total` / max(attempts, 1), the nanosecond remainder dropped.
Duration per_attempt_wait(Duration total, uint32_t attempts);

}  // namespace zor::mesh
