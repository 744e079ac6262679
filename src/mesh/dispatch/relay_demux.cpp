#include "mesh/dispatch/relay_demux.h"

#include <cstring>

#include "base/endian.h"
#include "net/relay.h"

namespace zor::mesh {
namespace {

template <class T>
T le(std::span<const uint8_t> d, size_t off) {
    return load_le<T>(d.data() + off);
}

RelayControl2 parse2(std::span<const uint8_t> d) {
    RelayControl2 r{le<uint8_t>(d, 1), le<uint16_t>(d, 2), le<uint32_t>(d, 4), le<uint64_t>(d, 8),
                    le<uint8_t>(d, 16), SocketAddr()};
    std::array<uint8_t, 16> ip{};
    std::memcpy(ip.data(), d.data() + 17, 16);
    const uint16_t port = load_be<uint16_t>(d.data() + 33);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(ip.data(), kMapped, 12) == 0) {
        r.addr = SocketAddr::v4({ip[12], ip[13], ip[14], ip[15]}, port);
    } else {
        r.addr = SocketAddr::v6(ip, port);
    }
    return r;
}

RelayControl3 parse3(std::span<const uint8_t> d) {
    RelayControl3 r;
    r.at1 = le<uint32_t>(d, 1);
    r.at5 = static_cast<uint32_t>(d[5]) | (static_cast<uint32_t>(d[6]) << 8) | (static_cast<uint32_t>(d[7]) << 16);
    r.at8 = le<uint64_t>(d, 8);
    r.at16 = le<uint32_t>(d, 16);
    r.at20 = le<uint32_t>(d, 20);
    const uint64_t bits = le<uint64_t>(d, 24);
    std::memcpy(&r.at24, &bits, sizeof bits);
    r.at32 = d[32];
    r.at33 = d[33];
    r.at34 = le<uint16_t>(d, 34);
    r.at36 = le<uint32_t>(d, 36);
    r.at40 = le<uint64_t>(d, 40);
    r.at48 = d[48];
    r.at49 = d[49];
    r.at50 = le<uint16_t>(d, 50);
    std::memcpy(r.at52.data(), d.data() + 52, r.at52.size());
    return r;
}

// A control message of the right length, parsed; nothing for a type-7 code
// out of range.
std::optional<RelayControl> parse_control(uint8_t type, std::span<const uint8_t> d) {
    switch (type) {
        case 1:
            return RelayControl1{d[1], le<uint16_t>(d, 2), le<uint32_t>(d, 4), le<uint64_t>(d, 8),
                                 le<uint64_t>(d, 16), le<uint64_t>(d, 24), d[32]};
        case 2: return parse2(d);
        case 3: return parse3(d);
        case 4: return RelayControl4{le<uint32_t>(d, 1), le<uint64_t>(d, 5), le<uint32_t>(d, 13),
                                     load_be<uint16_t>(d.data() + 17)};
        case 5: return RelayControl5{d[1], le<uint16_t>(d, 2), le<uint32_t>(d, 4), le<uint64_t>(d, 8), d[16]};
        case 6: return RelayControl6{le<uint64_t>(d, 1), le<uint64_t>(d, 9), load_be<uint32_t>(d.data() + 17)};
        case 7:
            if (d[1] < 1 || d[1] > 4) return std::nullopt;
            return RelayControl7{static_cast<uint8_t>(d[1] - 1)};
        default: return std::nullopt;
    }
}

// Deals with one datagram from the relay of `link`.
RelayDemux from_relay(std::span<const uint8_t> d, const SocketAddr& relay, const RelayLink& link) {
    using O = RelayDemuxOutcome;
    if (d.empty()) return {O::Dropped, {}};
    const uint8_t type = d[0];
    if (type == net::RELAY_FRAME_KIND) {
        if (d.size() < net::RELAY_FRAME_HEADER_LEN) return {O::Dropped, {}};
        return {O::Tunnel, net::PeerAddr::relayed(relay, load_be<uint32_t>(d.data() + 1))};
    }
    const size_t len = relay_control_len(type);
    if (len == 0 || d.size() != len) return {O::Dropped, {}};
    if (type == 8) {
        const RelayControl8 r{d[1], le<uint16_t>(d, 2), le<uint32_t>(d, 4), le<uint64_t>(d, 8), d[16]};
        return {link.offer_second(r) ? O::Control : O::ControlDropped, {}};
    }
    auto record = parse_control(type, d);
    if (!record) return {O::Dropped, {}};
    return {link.offer(std::move(*record)) ? O::Control : O::ControlDropped, {}};
}

}  // namespace

size_t relay_control_len(uint8_t type) noexcept {
    static constexpr size_t kLen[] = {0, 65, 35, 113, 19, 33, 21, 2, 17};
    return type < std::size(kLen) ? kLen[type] : 0;
}

std::pair<std::shared_ptr<RelayLink>, rt::mpsc::Receiver<RelayControl>> RelayLink::create(size_t capacity) {
    auto [tx, rx] = rt::mpsc::bounded<RelayControl>(capacity == 0 ? 1 : capacity);
    return {std::make_shared<RelayLink>(std::move(tx)), std::move(rx)};
}

void RelayLink::set_second_sender(std::optional<rt::mpsc::Sender<RelayControl8>> s) {
    std::optional<rt::mpsc::Sender<RelayControl8>> old;
    {
        std::lock_guard<std::mutex> lk(second_mu_);
        old = std::exchange(second_, std::move(s));
    }
    // `old` (a sending handle) goes outside the lock.
}

bool RelayLink::offer(RelayControl record) const { return static_cast<bool>(control_.try_send(std::move(record))); }

bool RelayLink::offer_second(const RelayControl8& record) const {
    std::lock_guard<std::mutex> lk(second_mu_);
    return second_ && static_cast<bool>(second_->try_send(record));
}

RelayDemux demux_relay_datagram(std::span<const uint8_t> datagram, const net::PeerAddr& from,
                                const RelayLinks& links) {
    const SocketAddr* direct = from.udp_addr();
    if (!direct) return {RelayDemuxOutcome::PassThrough, from};
    // The shard stays read-locked while the datagram is dealt with, so a
    // link removed meanwhile takes no record after its removal.
    auto r = links.read(*direct, [&](const std::shared_ptr<RelayLink>& link) {
        return from_relay(datagram, *direct, *link);
    });
    return r ? *r : RelayDemux{RelayDemuxOutcome::PassThrough, from};
}

}  // namespace zor::mesh
