#include "mesh/connect/pending_punches.h"

#include "base/endian.h"

namespace zor::mesh {

namespace {
constexpr uint8_t kMark0 = 'P', kMark1 = 'H';
}

std::array<uint8_t, kPunchProbeBytes> encode_punch_probe(const PunchProbe& p) {
    std::array<uint8_t, kPunchProbeBytes> out{};
    out[0] = kMark0;
    out[1] = kMark1;
    store_le<uint64_t>(out.data() + 2, p.probe_id);
    store_le<uint32_t>(out.data() + 10, p.value);
    return out;
}

std::optional<PunchProbe> parse_punch_probe(std::span<const uint8_t> d) {
    if (d.size() != kPunchProbeBytes || d[0] != kMark0 || d[1] != kMark1) return std::nullopt;
    return PunchProbe{load_le<uint64_t>(d.data() + 2), load_le<uint32_t>(d.data() + 10)};
}

rt::oneshot::Receiver<PunchProbe> PendingPunches::expect(const net::PeerAddr& from, uint64_t probe_id) {
    auto [tx, rx] = rt::oneshot::channel<PunchProbe>();
    map_.insert(from, Waiting{probe_id, std::move(tx)});
    return std::move(rx);
}

bool PendingPunches::complete(const net::PeerAddr& from, const PunchProbe& probe) {
    auto taken = map_.remove_if(from, [&](const Waiting& w) { return w.probe_id == probe.probe_id; });
    if (!taken) {
        unmatched.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // A receiver that gave up meanwhile makes the send hand the value back.
    (void)taken->done.send(probe);
    matched.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void PendingPunches::cancel(const net::PeerAddr& from, uint64_t probe_id) {
    map_.remove_if(from, [&](const Waiting& w) { return w.probe_id == probe_id; });
}

}  // namespace zor::mesh
