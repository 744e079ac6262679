#pragma once
// A session pair without sockets: keys from a real Noise handshake, the
// remote side's packet pool, and the local side's PeerSession.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "crypto/x25519.h"
#include "net/peer_session.h"
#include "wire/pool.h"
#include "wire/session_keys.h"
#include "support/handshake_keys.h"

namespace zor::mesh::testing {

using zor::testing::handshake_keys;

inline std::vector<Bytes> events_of(std::initializer_list<const char*> texts) {
    std::vector<Bytes> out;
    for (const char* t : texts) out.push_back(Bytes::copy_from(t));
    return out;
}

inline Bytes flipped(const Bytes& b, size_t at) {
    std::vector<uint8_t> v(b.begin(), b.end());
    v[at] ^= 1;
    return Bytes::from_vector(std::move(v));
}

// The remote end of a session: seals packets for the local end.
struct SessionPair {
    explicit SessionPair(const net::PeerAddr& remote_addr, bool reliable) {
        auto [remote_keys, local_keys] = handshake_keys();
        remote = wire::PacketPool::create(remote_keys.tx_key, remote_keys.session_id, 1);
        local = net::PeerSession::create(local_keys, remote_addr, 1, reliable);
    }
    // A sealed packet of message kind `kind` (0: data) with these events.
    Bytes packet(uint64_t stream, uint64_t sequence, const std::vector<Bytes>& events, uint16_t kind = 0,
                 uint16_t hint = 0) {
        auto b = remote->acquire();
        b->set_channel_hint(hint);
        auto out = *b->build_subprotocol(stream, sequence, events, 0, kind);
        b->set_channel_hint(0);
        return out;
    }
    std::shared_ptr<wire::PacketPool> remote;
    std::shared_ptr<net::PeerSession> local;
};

}  // namespace zor::mesh::testing
