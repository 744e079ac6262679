#include "capi/shard_group.h"

#include <new>

#include "capi/call.h"
#include "zor/zor.h"

extern "C" {

ZOR_API int32_t zor_shard_group_new(const uint64_t* shards, uint64_t count, uint64_t reduce, ShardGroup** out) {
  using namespace zor::capi;
  if (out == nullptr) return code(BusCode::Null);
  if (shards == nullptr && count != 0) return code(BusCode::Null);
  // A count whose copy cannot be allocated is refused rather than ending
  // the process.
  if (count > std::vector<uint64_t>().max_size()) return code(BusCode::Null);
  try {
    auto* group = new ShardGroup{};
    try {
      group->shards.assign(shards, shards + count);
    } catch (...) {
      delete group;
      return code(BusCode::Null);
    }
    group->reduce = reduce;
    *out = group;
    return code(BusCode::Ok);
  } catch (...) {
    return code(BusCode::Null);
  }
}

ZOR_API void zor_shard_group_free(ShardGroup* group) { delete group; }

}  // extern "C"
