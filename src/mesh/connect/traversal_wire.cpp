#include "mesh/connect/traversal_wire.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/endian.h"

namespace zor::mesh {

Addr19 encode_addr19(const SocketAddr& addr) noexcept {
    Addr19 out{};
    out[0] = addr.is_v6 ? 6 : 4;
    if (addr.is_v6) {
        std::copy(addr.ip.begin(), addr.ip.end(), out.begin() + 1);
    } else {
        std::copy_n(addr.ip.begin(), 4, out.begin() + 1);
    }
    store_be<uint16_t>(out.data() + 17, addr.port);
    return out;
}

std::optional<SocketAddr> decode_addr19(std::span<const uint8_t, kAddr19Len> b) noexcept {
    const uint16_t port = load_be<uint16_t>(b.data() + 17);
    if (b[0] == 4) return SocketAddr::v4({b[1], b[2], b[3], b[4]}, port);
    if (b[0] == 6) {
        std::array<uint8_t, 16> ip{};
        std::copy_n(b.data() + 1, 16, ip.begin());
        return SocketAddr::v6(ip, port);
    }
    return std::nullopt;
}

std::optional<SocketAddr> decode_addr19(std::span<const uint8_t> event) noexcept {
    if (event.size() != kAddr19Len) return std::nullopt;
    return decode_addr19(event.first<kAddr19Len>());
}

std::string_view reject_reason_text(PunchRejectReason reason) noexcept {
    switch (reason) {
        case PunchRejectReason::RateLimited: return "rate-limited";
        case PunchRejectReason::TargetReflexUnknown: return "unknown-target-reflex";
        case PunchRejectReason::TargetNotConnected: return "no-session-with-target";
        case PunchRejectReason::AddressMismatch: return "reflex-mismatch";
        case PunchRejectReason::Unspecified: break;
    }
    return "unspecified";
}

PunchRejectReason reject_reason_of(uint8_t byte) noexcept {
    return byte >= 1 && byte <= 4 ? static_cast<PunchRejectReason>(byte) : PunchRejectReason::Unspecified;
}

namespace {

void put_addr(uint8_t* p, const SocketAddr& a) {
    const Addr19 e = encode_addr19(a);
    std::memcpy(p, e.data(), e.size());
}

std::optional<SocketAddr> get_addr(const uint8_t* p) {
    return decode_addr19(std::span<const uint8_t, kAddr19Len>(p, kAddr19Len));
}

}  // namespace

std::vector<uint8_t> encode_rendezvous(const RendezvousMessage& message) {
    struct Encoder {
        std::vector<uint8_t> operator()(const PunchRequest& m) const {
            std::vector<uint8_t> b(kPunchRequestLen);
            b[0] = 1;
            store_be<uint64_t>(b.data() + 1, m.target);
            store_be<uint32_t>(b.data() + 9, m.nonce);
            put_addr(b.data() + 13, m.own_addr);
            return b;
        }
        std::vector<uint8_t> operator()(const PunchIntroduce& m) const {
            std::vector<uint8_t> b(kPunchIntroduceLen);
            b[0] = 2;
            store_be<uint64_t>(b.data() + 1, m.peer);
            put_addr(b.data() + 9, m.peer_addr);
            store_be<uint64_t>(b.data() + 28, m.fire_at_ms);
            return b;
        }
        std::vector<uint8_t> operator()(const PunchAck& m) const {
            std::vector<uint8_t> b(kPunchAckLen);
            b[0] = 3;
            store_be<uint64_t>(b.data() + 1, m.from);
            store_be<uint64_t>(b.data() + 9, m.to);
            store_be<uint32_t>(b.data() + 17, m.value);
            return b;
        }
        std::vector<uint8_t> operator()(const PunchReject& m) const {
            std::vector<uint8_t> b(kPunchRejectLen);
            b[0] = 4;
            store_be<uint64_t>(b.data() + 1, m.target);
            store_be<uint32_t>(b.data() + 9, m.nonce);
            b[13] = static_cast<uint8_t>(m.reason);
            return b;
        }
    };
    return std::visit(Encoder{}, message);
}

std::optional<RendezvousMessage> decode_rendezvous(std::span<const uint8_t> b) noexcept {
    if (b.empty()) return std::nullopt;
    const uint8_t* p = b.data();
    switch (b[0]) {
        case 1: {
            if (b.size() != kPunchRequestLen) return std::nullopt;
            auto addr = get_addr(p + 13);
            if (!addr) return std::nullopt;
            return PunchRequest{load_be<uint64_t>(p + 1), load_be<uint32_t>(p + 9), *addr};
        }
        case 2: {
            if (b.size() != kPunchIntroduceLen) return std::nullopt;
            auto addr = get_addr(p + 9);
            if (!addr) return std::nullopt;
            return PunchIntroduce{load_be<uint64_t>(p + 1), *addr, load_be<uint64_t>(p + 28)};
        }
        case 3:
            if (b.size() != kPunchAckLen) return std::nullopt;
            return PunchAck{load_be<uint64_t>(p + 1), load_be<uint64_t>(p + 9), load_be<uint32_t>(p + 17)};
        case 4:
            if (b.size() != kPunchRejectLen) return std::nullopt;
            return PunchReject{load_be<uint64_t>(p + 1), load_be<uint32_t>(p + 9), reject_reason_of(p[13])};
        default: return std::nullopt;
    }
}

std::array<uint8_t, kPunchProbeDatagramLen> encode_punch_probe(uint64_t sender_node_id, uint32_t value) noexcept {
    std::array<uint8_t, kPunchProbeDatagramLen> d{};
    d[0] = 'P';
    d[1] = 'H';
    store_le<uint64_t>(d.data() + 2, sender_node_id);
    store_le<uint32_t>(d.data() + 10, value);
    return d;
}

std::optional<PunchProbe> decode_punch_probe(std::span<const uint8_t> d) noexcept {
    if (d.size() != kPunchProbeDatagramLen || d[0] != 'P' || d[1] != 'H') return std::nullopt;
    return PunchProbe{load_le<uint64_t>(d.data() + 2), load_le<uint32_t>(d.data() + 10)};
}

}  // namespace zor::mesh
