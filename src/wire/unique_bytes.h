// Write access to the memory of a Bytes that has no other holder: how a
// received payload is decrypted in place and how a builder reuses its
// packet buffer once the last packet cut from it has been released.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace zor::wire {

// A writable pointer to `b`'s bytes when `b` is the only holder of its
// storage, else nullptr (also for an empty buffer).
//
// Sound because every Bytes storage is a heap-allocated, non-const vector
// or string (Bytes::from_vector / from_string / copy_from), so writing
// through it is defined once no one else can read it. use_count() is only a
// relaxed load, so it does not order the last other holder's reads before
// our writes; dropping a temporary extra reference does: the reference
// count's decrement is an acquire-release read-modify-write, which reads
// from the release sequence of that holder's own decrement. (A standalone
// fence would do the same but is invisible to ThreadSanitizer.)
inline uint8_t* claim_unique(Bytes& b) noexcept {
  if (b.empty() || b.use_count() != 1) return nullptr;
  { const Bytes synchronise = b; }
  return const_cast<uint8_t*>(b.data());
}

}  // namespace zor::wire
