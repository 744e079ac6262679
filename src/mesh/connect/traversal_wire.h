// The wire forms of NAT traversal: the 19-byte address, the four rendezvous
// messages of kind 0x0D01, and the raw 14-byte punch probe datagram.
//
// Address (19 bytes): family (4 or 6), 16 address bytes (IPv4 in the first
// 4, the other 12 written as zero and ignored on reading), port u16
// big-endian. IPv6 flow information and scope id are not carried: a decoded
// IPv6 address has both 0. It is the reflexive-probe reply and the address
// inside the rendezvous messages; this file is its one codec.
//
// Rendezvous messages (one per event, every integer big-endian, byte 0 the
// type; a body whose length is not its type's, whose type is not 1-4, or
// whose address family is neither 4 nor 6 is ignored):
//
//   1 PunchRequest    32  target u64, nonce u32, requester's own address
//   2 PunchIntroduce  36  other side u64, its address, fire time u64 (unix ms)
//   3 PunchAck        21  from u64, to u64, value u32 (sent with value 0)
//   4 PunchReject     14  target u64, nonce u32 of the refused request, reason
//
// Punch probe (14 bytes, little-endian, no header, not encrypted): "PH",
// the sender's node id u64 (the probe id the other side expects), u32 value
// (0 when sent).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/socket_addr.h"

namespace zor::mesh {

inline constexpr size_t kAddr19Len = 19;
using Addr19 = std::array<uint8_t, kAddr19Len>;

Addr19 encode_addr19(const SocketAddr& addr) noexcept;
// Nothing for a family byte other than 4 or 6.
std::optional<SocketAddr> decode_addr19(std::span<const uint8_t, kAddr19Len> bytes) noexcept;
// The same for a whole event: nothing unless it is exactly 19 bytes.
std::optional<SocketAddr> decode_addr19(std::span<const uint8_t> event) noexcept;

enum class PunchRejectReason : uint8_t {
    RateLimited = 1,
    TargetReflexUnknown = 2,
    TargetNotConnected = 3,
    AddressMismatch = 4,
    Unspecified = 255,  // any received byte outside 1-4
};
// "rate-limited", "unknown-target-reflex", "no-session-with-target",
// "reflex-mismatch", "unspecified".
std::string_view reject_reason_text(PunchRejectReason reason) noexcept;
PunchRejectReason reject_reason_of(uint8_t byte) noexcept;

struct PunchRequest {
    uint64_t target = 0;
    uint32_t nonce = 0;
    SocketAddr own_addr;
    friend bool operator==(const PunchRequest&, const PunchRequest&) = default;
};
struct PunchIntroduce {
    uint64_t peer = 0;  // the other side
    SocketAddr peer_addr;
    uint64_t fire_at_ms = 0;  // milliseconds since 1970
    friend bool operator==(const PunchIntroduce&, const PunchIntroduce&) = default;
};
struct PunchAck {
    uint64_t from = 0;  // the side whose probe arrived, the sender of the ack
    uint64_t to = 0;    // the destination; the coordinator forwards when not itself
    uint32_t value = 0;
    friend bool operator==(const PunchAck&, const PunchAck&) = default;
};
struct PunchReject {
    uint64_t target = 0;
    uint32_t nonce = 0;
    PunchRejectReason reason = PunchRejectReason::Unspecified;
    friend bool operator==(const PunchReject&, const PunchReject&) = default;
};

using RendezvousMessage = std::variant<PunchRequest, PunchIntroduce, PunchAck, PunchReject>;

inline constexpr size_t kPunchRequestLen = 32;
inline constexpr size_t kPunchIntroduceLen = 36;
inline constexpr size_t kPunchAckLen = 21;
inline constexpr size_t kPunchRejectLen = 14;

// The event body of one message (a reject's reason byte as given).
std::vector<uint8_t> encode_rendezvous(const RendezvousMessage& message);
// Nothing for a malformed body (see the top of this file).
std::optional<RendezvousMessage> decode_rendezvous(std::span<const uint8_t> body) noexcept;

inline constexpr size_t kPunchProbeDatagramLen = 14;
std::array<uint8_t, kPunchProbeDatagramLen> encode_punch_probe(uint64_t sender_node_id, uint32_t value = 0) noexcept;
struct PunchProbe {
    uint64_t probe_id = 0;
    uint32_t value = 0;
};
// Nothing unless 14 bytes starting "PH".
std::optional<PunchProbe> decode_punch_probe(std::span<const uint8_t> datagram) noexcept;

}  // namespace zor::mesh
