#include "support/simnet.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "base/hash.h"
#include "net/udp_transport.h"
#include "rt/sync.h"

namespace zor::testing {
namespace {

Ipv4 ip_of(const SocketAddr& a) { return {a.ip[0], a.ip[1], a.ip[2], a.ip[3]}; }
SocketAddr at(Ipv4 ip, uint16_t port) { return SocketAddr::v4(ip, port); }

using Pair = std::pair<Ipv4, Ipv4>;

struct Queued {
    std::vector<uint8_t> bytes;
    SocketAddr from;
};

// A bound port's inbox; guarded by the network's lock, its wake-up outside it.
struct Inbox {
    std::deque<Queued> queue;
    rt::Notify readable;
};

// One outward mapping of a NAT box.
struct Mapping {
    SocketAddr inside;
    uint16_t external_port = 0;
    std::set<std::tuple<std::array<uint8_t, 16>, uint16_t>> sent_to;  // remotes it sent to
    std::optional<SocketAddr> only_remote;                            // symmetric: its one destination
    uint64_t last_used = 0;                                           // the network's clock
};

struct NatBox {
    NatKind kind;
    Ipv4 external;
    std::map<uint16_t, Mapping> by_port;                 // external port -> mapping
    std::map<std::string, uint16_t> by_key;              // mapping key -> external port
};

std::string key_of(const SocketAddr& inside, const std::optional<SocketAddr>& remote) {
    return inside.to_string() + (remote ? ">" + remote->to_string() : std::string());
}

}  // namespace

struct SimNet::State {
    explicit State(uint64_t s) : seed(s), rng(s ^ 0x9e3779b97f4a7c15ull) {}

    mutable std::mutex lock;
    uint64_t seed;
    uint64_t rng;
    std::vector<NatBox> nats;
    std::map<Ipv4, NatId> behind;
    std::map<SocketAddr, std::weak_ptr<Inbox>, bool (*)(const SocketAddr&, const SocketAddr&)> ports{
        [](const SocketAddr& a, const SocketAddr& b) { return std::tie(a.ip, a.port) < std::tie(b.ip, b.port); }};
    std::map<Pair, SimNet::Block> blocks;
    std::map<Pair, uint32_t> pair_loss;
    uint32_t loss = 0;
    std::map<Pair, uint64_t> pair_counts;
    std::map<Pair, std::vector<Tap>> taps;
    SimNetStats stats;
    uint16_t next_port = 40000;
    uint64_t now = 0;               // the network's clock, ns
    uint64_t mapping_lifetime = 0;  // 0: mappings never expire

    // Drops the mappings of every box unused for the lifetime.
    void expire_mappings() {
        if (mapping_lifetime == 0) return;
        for (NatBox& box : nats) {
            for (auto it = box.by_port.begin(); it != box.by_port.end();) {
                if (now - it->second.last_used < mapping_lifetime) {
                    ++it;
                    continue;
                }
                for (auto k = box.by_key.begin(); k != box.by_key.end();) {
                    k = k->second == it->first ? box.by_key.erase(k) : std::next(k);
                }
                ++stats.expired;
                it = box.by_port.erase(it);
            }
        }
    }

    uint64_t next_random() {
        rng += 0x9e3779b97f4a7c15ull;
        uint64_t z = rng;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    bool port_taken(const SocketAddr& a) const {
        auto it = ports.find(a);
        return it != ports.end() && !it->second.expired();
    }

    std::optional<NatId> box_of_host(Ipv4 host) const {
        auto it = behind.find(host);
        if (it == behind.end()) return std::nullopt;
        return it->second;
    }

    std::optional<NatId> box_with_external(Ipv4 ip) const {
        for (size_t i = 0; i < nats.size(); ++i) {
            if (nats[i].external == ip) return static_cast<NatId>(i);
        }
        return std::nullopt;
    }

    // The box's external port for `inside` towards `remote`, made on first use.
    uint16_t outbound(NatBox& box, const SocketAddr& inside, const SocketAddr& remote) {
        const bool symmetric = box.kind == NatKind::Symmetric;
        const std::string key = key_of(inside, symmetric ? std::optional<SocketAddr>(remote) : std::nullopt);
        uint16_t port = 0;
        if (auto it = box.by_key.find(key); it != box.by_key.end()) {
            port = it->second;
        } else {
            if (!symmetric && !box.by_port.contains(inside.port)) {
                port = inside.port;
            } else {
                do {
                    port = static_cast<uint16_t>(1024 + next_random() % (65536 - 1024));
                } while (box.by_port.contains(port));
            }
            Mapping m;
            m.inside = inside;
            m.external_port = port;
            if (symmetric) m.only_remote = remote;
            box.by_port.emplace(port, std::move(m));
            box.by_key.emplace(key, port);
        }
        Mapping& m = box.by_port[port];
        m.sent_to.insert({remote.ip, remote.port});
        m.last_used = now;
        return port;
    }

    // The inside address a box lets `from` reach at `external_port`, if any.
    // A mapping that lets a datagram in counts as used.
    std::optional<SocketAddr> inbound(NatBox& box, uint16_t external_port, const SocketAddr& from) const {
        auto it = box.by_port.find(external_port);
        if (it == box.by_port.end()) return std::nullopt;
        Mapping& m = it->second;
        bool admitted = false;
        switch (box.kind) {
            case NatKind::FullCone: admitted = true; break;
            case NatKind::Restricted:
                admitted = std::any_of(m.sent_to.begin(), m.sent_to.end(),
                                       [&](const auto& r) { return std::get<0>(r) == from.ip; });
                break;
            case NatKind::PortRestricted: admitted = m.sent_to.contains({from.ip, from.port}); break;
            case NatKind::Symmetric: admitted = m.only_remote && *m.only_remote == from; break;
        }
        if (!admitted) return std::nullopt;
        m.last_used = now;
        return m.inside;
    }

    bool lose(const Pair& pair) {
        const uint64_t n = pair_counts[pair]++;
        auto it = pair_loss.find(pair);
        const uint32_t rate = it != pair_loss.end() ? it->second : loss;
        if (rate == 0) return false;
        uint8_t buf[24];
        std::memcpy(buf, &seed, 8);
        std::memcpy(buf + 8, pair.first.data(), 4);
        std::memcpy(buf + 12, pair.second.data(), 4);
        std::memcpy(buf + 16, &n, 8);
        return xxh3_64(std::span<const uint8_t>(buf, sizeof buf)) % 1000 < rate;
    }

    // Carries one datagram; returns the inbox to wake (after the lock is let
    // go). `refused` is set when a refusing block fails the send.
    std::shared_ptr<Inbox> carry(const SocketAddr& src, const SocketAddr& dst, std::span<const uint8_t> bytes,
                                 bool& refused) {
        ++stats.sent;
        expire_mappings();
        const Ipv4 src_host = ip_of(src);
        const Ipv4 dst_ip = ip_of(dst);
        const std::optional<NatId> src_box = box_of_host(src_host);
        const std::optional<NatId> dst_box_of_host = box_of_host(dst_ip);
        const bool same_lan = src_box && dst_box_of_host && *src_box == *dst_box_of_host;

        SocketAddr from = src;
        if (src_box && !same_lan) {
            NatBox& box = nats[*src_box];
            from = at(box.external, outbound(box, src, dst));
        }

        SocketAddr receiver = dst;
        if (auto m = box_with_external(dst_ip)) {
            auto inside = inbound(nats[*m], dst.port, from);
            if (!inside) {
                ++stats.unsolicited;
                return nullptr;
            }
            receiver = *inside;
        } else if (dst_box_of_host && !same_lan) {
            ++stats.unreachable;
            return nullptr;
        }

        const Pair pair{src_host, ip_of(receiver)};
        if (auto it = taps.find(pair); it != taps.end()) {
            for (const Tap& t : it->second) t(src, dst, bytes);
        }
        if (auto b = blocks.find(pair); b != blocks.end()) {
            ++stats.blocked;
            refused = b->second == SimNet::Block::Refuse;
            return nullptr;
        }
        if (lose(pair)) {
            ++stats.lost;
            return nullptr;
        }
        auto port = ports.find(receiver);
        std::shared_ptr<Inbox> inbox = port == ports.end() ? nullptr : port->second.lock();
        if (!inbox) {
            ++stats.no_listener;
            return nullptr;
        }
        if (inbox->queue.size() >= kPortQueueCapacity) {
            ++stats.queue_full;
            return nullptr;
        }
        inbox->queue.push_back(Queued{std::vector<uint8_t>(bytes.begin(), bytes.end()), from});
        ++stats.delivered;
        return inbox;
    }
};

namespace {

class SimPort final : public net::DatagramPort {
public:
    SimPort(std::shared_ptr<SimNet::State> net, SocketAddr local, std::shared_ptr<Inbox> inbox)
        : net_(std::move(net)), local_(local), inbox_(std::move(inbox)) {}

    const SocketAddr& local_addr() const noexcept override { return local_; }

    std::optional<Result<size_t, IoError>> try_send(std::span<const uint8_t> datagram, const SocketAddr& to) override {
        std::shared_ptr<Inbox> woken;
        bool refused = false;
        {
            std::lock_guard g(net_->lock);
            woken = net_->carry(local_, to, datagram, refused);
        }
        if (woken) woken->readable.notify_one();
        if (refused) return Result<size_t, IoError>(Err(IoError::from_errno(EHOSTUNREACH)));
        return Result<size_t, IoError>(datagram.size());
    }

    std::optional<Result<Received, IoError>> try_recv(std::span<uint8_t> buf) override {
        Queued q;
        {
            std::lock_guard g(net_->lock);
            if (inbox_->queue.empty()) return std::nullopt;
            q = std::move(inbox_->queue.front());
            inbox_->queue.pop_front();
        }
        std::memcpy(buf.data(), q.bytes.data(), std::min(buf.size(), q.bytes.size()));
        return Result<Received, IoError>(Received{q.bytes.size(), q.from});
    }

    rt::Task<Result<void, IoError>> wait_readable() override {
        // One receiver: a stored permit covers a datagram queued between the
        // receiver's last look and this wait.
        {
            std::lock_guard g(net_->lock);
            if (!inbox_->queue.empty()) co_return Result<void, IoError>{};
        }
        co_await inbox_->readable.notified();
        co_return Result<void, IoError>{};
    }

    rt::Task<Result<void, IoError>> wait_writable() override { co_return Result<void, IoError>{}; }

private:
    std::shared_ptr<SimNet::State> net_;
    SocketAddr local_;
    std::shared_ptr<Inbox> inbox_;
};

}  // namespace

SimNet::SimNet(uint64_t seed) : state_(std::make_shared<State>(seed)) {}
SimNet::~SimNet() = default;

SimNet::NatId SimNet::add_nat(NatKind kind, Ipv4 external) {
    std::lock_guard g(state_->lock);
    state_->nats.push_back(NatBox{kind, external, {}, {}});
    return static_cast<NatId>(state_->nats.size() - 1);
}

void SimNet::place_behind(Ipv4 host, NatId nat) {
    std::lock_guard g(state_->lock);
    state_->behind[host] = nat;
}

Result<std::shared_ptr<net::DatagramPort>, IoError> SimNet::bind(const SocketAddr& requested) {
    std::lock_guard g(state_->lock);
    SocketAddr addr = requested;
    if (addr.port == 0) {
        do {
            addr.port = state_->next_port++;
        } while (state_->port_taken(addr));
    } else if (state_->port_taken(addr)) {
        return Err(IoError::from_errno(EADDRINUSE));
    }
    auto inbox = std::make_shared<Inbox>();
    state_->ports[addr] = inbox;
    return std::shared_ptr<net::DatagramPort>(std::make_shared<SimPort>(state_, addr, std::move(inbox)));
}

std::shared_ptr<net::UdpTransport> SimNet::transport(const SocketAddr& addr) {
    auto port = bind(addr);
    if (!port) std::abort();
    return net::UdpTransport::over(std::move(*port));
}

void SimNet::block(Ipv4 from, Ipv4 to, Block how) {
    std::lock_guard g(state_->lock);
    state_->blocks[{from, to}] = how;
}

void SimNet::unblock(Ipv4 from, Ipv4 to) {
    std::lock_guard g(state_->lock);
    state_->blocks.erase({from, to});
}

void SimNet::set_loss(uint32_t per_mille) {
    std::lock_guard g(state_->lock);
    state_->loss = per_mille;
}

void SimNet::set_loss(Ipv4 from, Ipv4 to, uint32_t per_mille) {
    std::lock_guard g(state_->lock);
    state_->pair_loss[{from, to}] = per_mille;
}

void SimNet::tap(Ipv4 from, Ipv4 to, Tap tap) {
    std::lock_guard g(state_->lock);
    state_->taps[{from, to}].push_back(std::move(tap));
}

std::optional<SocketAddr> SimNet::mapping(NatId nat, const SocketAddr& inside, const SocketAddr& remote) const {
    std::lock_guard g(state_->lock);
    if (nat >= state_->nats.size()) return std::nullopt;
    const NatBox& box = state_->nats[nat];
    const bool symmetric = box.kind == NatKind::Symmetric;
    auto it = box.by_key.find(key_of(inside, symmetric ? std::optional<SocketAddr>(remote) : std::nullopt));
    if (it == box.by_key.end()) return std::nullopt;
    if (state_->mapping_lifetime != 0) {
        auto m = box.by_port.find(it->second);
        if (m != box.by_port.end() && state_->now - m->second.last_used >= state_->mapping_lifetime) {
            return std::nullopt;  // expired; removed by the next datagram
        }
    }
    return at(box.external, it->second);
}

void SimNet::set_mapping_lifetime(uint64_t ns) {
    std::lock_guard g(state_->lock);
    state_->mapping_lifetime = ns;
}

void SimNet::advance(uint64_t ns) {
    std::lock_guard g(state_->lock);
    state_->now += ns;
}

SimNetStats SimNet::stats() const {
    std::lock_guard g(state_->lock);
    return state_->stats;
}

}  // namespace zor::testing
