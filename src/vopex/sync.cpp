#include "vopex/sync.h"

#include <limits>

#include "base/hex.h"
#include "rt/join.h"
#include "rt/runtime.h"

namespace zor::vopex {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t framed_size(uint64_t payload_len) { return saturating_add(payload_len, kSyncFramingPerEvent); }

uint64_t byte_limit_of(const SyncRequest& r) {
  uint64_t limit = r.max_bytes == 0 || r.max_bytes > kSyncHardCeiling ? kSyncHardCeiling : r.max_bytes;
  if (r.sync_mode == 1) limit = std::min(limit, kSyncBackgroundCap);
  return limit;
}

}  // namespace

std::string channel_id_debug(const ChannelId& id) { return "ChannelId(" + hex_encode(id) + ")"; }

Result<SyncResponse, SyncServeError> serve_sync_request(const SyncLog& log, const SyncRequest& request,
                                                        const ChannelId& expected) {
  const uint64_t first_retained = log.first_retained();
  if (request.channel_id != expected) {
    return Err(SyncServeError{kSyncNoticeChannelMismatch,
                              "channel mismatch: request " + channel_id_debug(request.channel_id) + " vs expected " +
                                  channel_id_debug(expected),
                              first_retained});
  }
  SyncResponse out;
  out.channel_id = expected;
  out.first_retained = first_retained;
  out.token = request.token;
  if (request.since_seq >= log.next_seq()) {
    out.start_seq = request.since_seq;
    return out;
  }
  const uint64_t limit = byte_limit_of(request);
  // The first entry is always taken; further ones while the running framed
  // sum stays within the limit.
  uint64_t sum = 0;
  bool first = true;
  auto take = [&](uint64_t payload_len) {
    const uint64_t next = saturating_add(sum, framed_size(payload_len));
    if (!first && next > limit) return false;
    first = false;
    sum = next;
    return true;
  };
  std::vector<SyncEvent> read = log.read_retained(request.since_seq, take);
  if (read.empty()) {
    return Err(SyncServeError{kSyncNoticeBelowRetained,
                              "since_seq " + std::to_string(request.since_seq) + " below first retained event",
                              first_retained});
  }
  // The payloads actually read may differ from the index lengths summed
  // above (evicted ones are gone): cut again on what will be shipped.
  const uint64_t head = framed_size(read.front().payload.size());
  if (head > kSyncHardCeiling) {
    return Err(SyncServeError{kSyncNoticeBelowRetained,
                              "event at seq " + std::to_string(read.front().seq) + " exceeds hard ceiling (" +
                                  std::to_string(head) + " bytes > " + std::to_string(kSyncHardCeiling) + ")",
                              first_retained});
  }
  sum = head;
  size_t keep = 1;
  for (; keep < read.size(); ++keep) {
    const uint64_t next = saturating_add(sum, framed_size(read[keep].payload.size()));
    if (next > limit) break;
    sum = next;
  }
  read.resize(keep);
  out.start_seq = read.front().seq;
  out.events = std::move(read);
  return out;
}

ApplyOutcome apply_sync_response(SyncLog& log, const SyncResponse& response, const ChannelId& expected) {
  using K = ApplyOutcome::Kind;
  ApplyOutcome o;
  if (response.channel_id != expected) {
    o.kind = K::ChannelMismatch;
    o.got = response.channel_id;
    o.expected = expected;
    return o;
  }
  const auto& events = response.events;
  if (events.empty()) {
    const uint64_t next = log.next_seq();
    if (response.start_seq < next) {
      o.kind = K::Stale;
      o.seq = response.start_seq;
    } else {
      o.kind = K::Applied;
      o.next_seq = next;
    }
    return o;
  }
  const uint64_t first = events.front().seq;
  if (response.start_seq != first) {
    o.kind = K::StartMismatch;
    return o;
  }
  for (size_t i = 1; i < events.size(); ++i) {
    // first + i overflowing means no seq can be the expected one.
    if (first > std::numeric_limits<uint64_t>::max() - i || events[i].seq != first + i) {
      o.kind = K::NonContiguous;
      return o;
    }
  }
  const uint64_t next = log.next_seq();
  if (first < next) {
    o.kind = K::Stale;
    o.seq = first;
    return o;
  }
  if (first > next) {
    o.kind = K::Gap;
    o.seq = first;
    o.next_seq = next;
    o.retained_below_next = response.first_retained < next;
    return o;
  }
  std::vector<Bytes> payloads;
  payloads.reserve(events.size());  // a count of events we hold, not one read off the wire
  for (const auto& e : events) payloads.push_back(e.payload);
  if (auto r = log.append_batch_expecting(first, payloads); !r) {
    if (r.error().seq_mismatch_actual) {
      o.kind = K::Gap;
      o.seq = first;
      o.next_seq = *r.error().seq_mismatch_actual;
      o.retained_below_next = true;
    } else {
      o.kind = K::Storage;
      o.text = std::move(r.error().debug);
    }
    return o;
  }
  if (log.is_persistent()) {
    if (auto r = log.sync(); !r) {
      o.kind = K::Storage;
      o.text = "durable-sync: " + r.error();
      return o;
    }
  }
  o.kind = K::Applied;
  const uint64_t count = events.size();
  o.next_seq = first > std::numeric_limits<uint64_t>::max() - count ? log.next_seq() : first + count;
  return o;
}

rt::Task<ApplyOutcome> apply_sync_response_async(std::shared_ptr<SyncLog> log, SyncResponse response,
                                                 ChannelId expected) {
  auto handle = rt::Handle::current();
  if (!handle) {
    ApplyOutcome o;
    o.kind = ApplyOutcome::Kind::Storage;
    o.text = "apply_sync_response_async: blocking task failed: no runtime on this thread";
    co_return o;
  }
  auto shared = std::make_shared<SyncResponse>(std::move(response));
  auto job = handle->spawn_blocking([log, shared, expected] { return apply_sync_response(*log, *shared, expected); });
  auto joined = co_await job.join();
  if (!joined) {
    ApplyOutcome o;
    o.kind = ApplyOutcome::Kind::Storage;
    o.text = "apply_sync_response_async: blocking task failed: " + joined.error().text;
    co_return o;
  }
  co_return std::move(*joined);
}

}  // namespace zor::vopex
