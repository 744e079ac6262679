// Relay demultiplexing: what a datagram from a relay this node holds a link
// to carries, ahead of the classifier.
//
// Only a plain (direct) source is looked up in the relay link table; a
// source that is no relay passes unchanged, whatever its first byte. From a
// relay, the first byte decides:
//
//   0x10, >= 5 bytes   tunnel frame: the tail after 5 bytes is a datagram
//                      of the far peer, its source Relayed(relay, id) with
//                      the id read big-endian from bytes 1..4
//   1..8, exact length a control message of the relay, parsed into a fixed
//                      record and handed to the link without waiting
//   anything else      dropped (a mesh packet straight from a relay is
//                      never classified)
//
// Control messages (offsets from the type byte; little-endian unless noted;
// only the listed bytes are read; fields are named by their offset, their
// meaning belongs to the relay-link code that consumes the records):
//
//   type len  record
//     1   65  RelayControl kind 0
//     2   35  kind 1, its address an IPv4 one when IPv4-mapped
//     3  113  kind 2
//     4   19  kind 3
//     5   33  kind 4
//     6   21  kind 5
//     7    2  kind 6, code 1..4 stored as 0..3 (any other code: dropped)
//     8   17  RelayControl8, to the link's second sender
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "base/sharded_map.h"
#include "base/socket_addr.h"
#include "net/peer_addr.h"
#include "rt/mpsc.h"

namespace zor::mesh {

struct RelayControl1 {  // type 1, 65 bytes
    uint8_t at1 = 0;
    uint16_t at2 = 0;
    uint32_t at4 = 0;
    uint64_t at8 = 0, at16 = 0, at24 = 0;
    uint8_t at32 = 0;
    friend bool operator==(const RelayControl1&, const RelayControl1&) = default;
};
struct RelayControl2 {  // type 2, 35 bytes
    uint8_t at1 = 0;
    uint16_t at2 = 0;
    uint32_t at4 = 0;
    uint64_t at8 = 0;
    uint8_t at16 = 0;
    SocketAddr addr;  // bytes 17..32 (IPv4 when mapped), port big-endian at 33
    friend bool operator==(const RelayControl2&, const RelayControl2&) = default;
};
struct RelayControl3 {  // type 3, 113 bytes
    uint32_t at1 = 0;
    uint32_t at5 = 0;  // 24 bits
    uint64_t at8 = 0;
    uint32_t at16 = 0, at20 = 0;
    double at24 = 0;
    uint8_t at32 = 0, at33 = 0;
    uint16_t at34 = 0;
    uint32_t at36 = 0;
    uint64_t at40 = 0;
    uint8_t at48 = 0, at49 = 0;
    uint16_t at50 = 0;
    std::array<uint8_t, 61> at52{};
    friend bool operator==(const RelayControl3&, const RelayControl3&) = default;
};
struct RelayControl4 {  // type 4, 19 bytes
    uint32_t at1 = 0;
    uint64_t at5 = 0;
    uint32_t at13 = 0;
    uint16_t at17 = 0;  // big-endian on the wire
    friend bool operator==(const RelayControl4&, const RelayControl4&) = default;
};
struct RelayControl5 {  // type 5, 33 bytes (only the first 17 are read)
    uint8_t at1 = 0;
    uint16_t at2 = 0;
    uint32_t at4 = 0;
    uint64_t at8 = 0;
    uint8_t at16 = 0;
    friend bool operator==(const RelayControl5&, const RelayControl5&) = default;
};
struct RelayControl6 {  // type 6, 21 bytes
    uint64_t at1 = 0, at9 = 0;
    uint32_t at17 = 0;  // big-endian on the wire
    friend bool operator==(const RelayControl6&, const RelayControl6&) = default;
};
struct RelayControl7 {  // type 7, 2 bytes
    uint8_t code = 0;   // 0..3 (the wire's 1..4)
    friend bool operator==(const RelayControl7&, const RelayControl7&) = default;
};
struct RelayControl8 {  // type 8, 17 bytes
    uint8_t at1 = 0;
    uint16_t at2 = 0;
    uint32_t at4 = 0;
    uint64_t at8 = 0;
    uint8_t at16 = 0;
    friend bool operator==(const RelayControl8&, const RelayControl8&) = default;
};

// Record kind = variant index (type 1 -> kind 0 ... type 7 -> kind 6).
using RelayControl = std::variant<RelayControl1, RelayControl2, RelayControl3, RelayControl4, RelayControl5,
                                  RelayControl6, RelayControl7>;

// The exact length of control type `type` (1..8); 0 for any other type.
size_t relay_control_len(uint8_t type) noexcept;

// One link to a relay, as the receive path sees it: where its control
// records go. Shared by the relay link table and the relay-link code.
class RelayLink {
public:
    // Room of a link's control queue, in records.
    static constexpr size_t kDefaultControlCapacity = 256;

    explicit RelayLink(rt::mpsc::Sender<RelayControl> control) : control_(std::move(control)) {}

    // A link and the receiving end of its control queue.
    static std::pair<std::shared_ptr<RelayLink>, rt::mpsc::Receiver<RelayControl>> create(
        size_t capacity = kDefaultControlCapacity);

    // Installs (or, with nothing, removes) the sender of type-8 records.
    void set_second_sender(std::optional<rt::mpsc::Sender<RelayControl8>> s);

    // Hand-overs that never wait; false when the queue is full or closed
    // (or, for type 8, when there is no second sender).
    bool offer(RelayControl record) const;
    bool offer_second(const RelayControl8& record) const;

private:
    rt::mpsc::Sender<RelayControl> control_;
    mutable std::mutex second_mu_;
    std::optional<rt::mpsc::Sender<RelayControl8>> second_;  // guarded by second_mu_
};

// The relays this node holds links to, keyed by the relay's plain socket
// address. The one table of relay sources (filled by the relay-link code).
using RelayLinks = ShardedMap<SocketAddr, std::shared_ptr<RelayLink>, SocketAddrHash>;

enum class RelayDemuxOutcome : uint8_t {
    PassThrough,     // not from a relay: classify unchanged
    Tunnel,          // the datagram is bytes [RELAY_FRAME_HEADER_LEN, end) from `source`
    Control,         // a control message, handed to its link
    ControlDropped,  // a well-formed control message the link could not take
    Dropped,         // from a relay, but no tunnel frame nor control message
};

struct RelayDemux {
    RelayDemuxOutcome outcome = RelayDemuxOutcome::PassThrough;
    net::PeerAddr source;  // the source to classify with (PassThrough, Tunnel)
};

// Sorts out one datagram from `from`. Control messages are delivered here;
// the caller slices a tunnel frame's tail and counts the drops.
RelayDemux demux_relay_datagram(std::span<const uint8_t> datagram, const net::PeerAddr& from,
                                const RelayLinks& links);

}  // namespace zor::mesh
