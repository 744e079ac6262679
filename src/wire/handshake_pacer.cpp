#include "wire/handshake_pacer.h"

namespace zor::wire {

HandshakePacer::HandshakePacer(HandshakePacerConfig cfg, uint64_t now_ns)
    : cfg_(cfg), window_ns_(cfg.window.as_nanos_saturating()), global_start_(now_ns), last_sweep_(now_ns) {}

bool HandshakePacer::admit(const SocketAddr& source, uint64_t now_ns) {
  // Elapsed time since `t`; a clock reading before `t` counts as none.
  auto since = [now_ns](uint64_t t) { return now_ns > t ? now_ns - t : 0; };

  if (since(last_sweep_) >= window_ns_ || sources_.size() >= cfg_.max_sources) {
    const uint64_t stale = window_ns_ > UINT64_MAX / 2 ? UINT64_MAX : 2 * window_ns_;
    std::erase_if(sources_, [&](const auto& kv) { return since(kv.second.window_start) >= stale; });
    if (sources_.size() >= cfg_.max_sources) sources_.clear();
    last_sweep_ = now_ns;
  }
  if (since(global_start_) > window_ns_) {
    total_admitted_ = 0;
    excess_admitted_ = 0;
    global_start_ = now_ns;
  }

  auto it = sources_.try_emplace(source, Source{0, now_ns}).first;
  Source& src = it->second;
  if (since(src.window_start) > window_ns_) {
    src.count = 0;
    src.window_start = now_ns;
  }
  if (src.count != UINT32_MAX) ++src.count;

  if (total_admitted_ >= cfg_.total) return false;
  if (src.count > cfg_.per_source) {
    if (excess_admitted_ >= cfg_.excess) return false;
    ++excess_admitted_;
  }
  ++total_admitted_;
  return true;
}

}  // namespace zor::wire
