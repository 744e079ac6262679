#include "mesh/membership/reply_wait.h"

namespace zor::mesh {

Duration per_attempt_wait(Duration total, uint32_t attempts) {
    const unsigned __int128 ns = static_cast<unsigned __int128>(total.secs) * Duration::kNanosPerSec + total.nanos;
    const unsigned __int128 per = ns / (attempts == 0 ? 1u : attempts);
    return Duration{static_cast<uint64_t>(per / Duration::kNanosPerSec),
                    static_cast<uint32_t>(per % Duration::kNanosPerSec)};
}

}  // namespace zor::mesh
