// MeshBlobAdapter: repair of erasure stripes, overflow settings and the
// metrics page.
// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdio>

#include "base/prometheus_text.h"
#include "vaultmere/blob/hashing.h"
#include "vaultmere/blob/mesh_store.h"
#include "vaultmere/blob/text.h"

namespace zor::vaultmere {

rt::Task<Result<RepairReport, BlobError>> MeshBlobAdapter::repair_blob(BlobRef ref) {
  RepairReport rep;
  const auto* t = ref.tree();
  if (!t) co_return rep;
  auto bump = [](uint64_t& c, uint64_t v = 1) { c = sat_add(c, v); };
  // Each entry carries the levels left below and including it, so a crafted
  // tree cannot make the walk deeper than its reference allows.
  std::vector<std::pair<Hash32, uint8_t>> stack{{t->root_hash, t->depth}};
  while (!stack.empty()) {
    auto [hash, depth] = stack.back();
    stack.pop_back();
    auto bytes = co_await read_chunk(hash);
    if (!bytes) co_return Err(std::move(bytes).error());
    auto node = TreeNode::decode(bytes->span());
    if (!node) co_return Err(std::move(node).error());
    if (auto n = std::get_if<InternalNode>(&node->v)) {
      if (depth <= 1)
        co_return Err(BlobError::decode_failed(cat("repair: internal node at residual_depth=", unsigned{depth},
                                                   " \xE2\x80\x94 actual tree deeper than BlobRef::Tree.depth claims")));
      for (const auto& c : n->children) stack.emplace_back(c.hash, static_cast<uint8_t>(depth - 1));
      continue;
    }
    if (std::holds_alternative<LeafNode>(node->v)) {
      bump(rep.replicated_leaves_skipped);
      continue;
    }
    for (const auto& stripe : std::get<ErasureLeafNode>(node->v).stripes) {
      bump(rep.stripes_walked);
      if (!stripe.encoding.is_rs()) {
        bump(rep.replicated_stripes_skipped);
        continue;
      }
      const unsigned k = stripe.encoding.k, m = stripe.encoding.m;
      if (k + m != stripe.chunks.size()) {
        bump(rep.stripes_unrecoverable);
        continue;
      }
      std::vector<std::optional<Bytes>> present(k + m);
      std::vector<size_t> missing;
      size_t count = 0;
      for (size_t i = 0; i < k + m; ++i) {
        auto payload = co_await read_chunk(stripe.chunks[i].hash);  // read_chunk compares the hash
        if (payload) {
          present[i] = std::move(*payload);
          ++count;
        } else if (i < k) {
          missing.push_back(i);
        }
      }
      if (missing.empty()) {
        bump(rep.stripes_already_healthy);
        continue;
      }
      size_t shard_len = 0;
      for (size_t i = k; i < k + m; ++i) shard_len = std::max<size_t>(shard_len, stripe.chunks[i].size);
      if (count < k || m == 0 || shard_len == 0) {
        bump(rep.stripes_unrecoverable);
        continue;
      }
      std::vector<std::optional<std::vector<uint8_t>>> slots(k + m);
      for (size_t i = 0; i < k + m; ++i)
        if (present[i] && present[i]->size() <= shard_len) {
          auto& s = slots[i].emplace(shard_len, 0);
          std::copy(present[i]->begin(), present[i]->end(), s.begin());
        }
      present.clear();
      auto codec = codec_for(static_cast<uint8_t>(k), static_cast<uint8_t>(m));
      if (!codec || !(*codec)->reconstruct_data(slots)) {
        bump(rep.stripes_unrecoverable);
        continue;
      }
      size_t stored = 0;
      bool failed = false;
      for (size_t pos : missing) {
        const auto& c = stripe.chunks[pos];
        if (!slots[pos] || slots[pos]->size() < c.size ||
            blake3_of(std::span<const uint8_t>(slots[pos]->data(), c.size)) != c.hash) {
          failed = true;
          break;
        }
        slots[pos]->resize(c.size);
        auto ok = co_await append_chunk(c.hash, Bytes::from_vector(std::move(*slots[pos])));
        if (!ok) co_return Err(std::move(ok).error());
        ++stored;
      }
      if (failed) {
        bump(rep.stripes_unrecoverable);
        continue;
      }
      bump(rep.stripes_repaired);
      bump(rep.chunks_restored, stored);
    }
  }
  co_return rep;
}

const char* overflow_scope_text(OverflowScope s) {
  static constexpr const char* kText[] = {"node", "zone", "region", "mesh"};
  return kText[static_cast<size_t>(s)];
}

bool MeshBlobAdapter::overflow_enabled() const {
  std::shared_lock lk(overflow_mu_);
  return overflow_.enabled;
}

OverflowConfig MeshBlobAdapter::overflow_config() const {
  std::shared_lock lk(overflow_mu_);
  return overflow_;
}

void MeshBlobAdapter::set_overflow_enabled(bool enabled) {
  std::unique_lock lk(overflow_mu_);
  overflow_.enabled = enabled;
}

void MeshBlobAdapter::set_overflow_config(const OverflowConfig& config) {
  std::unique_lock lk(overflow_mu_);
  overflow_ = config;
}

namespace {

struct Family {
  const char* name;
  const char* type;
  const char* help;
  MeshBlobMetrics::Cell cell;
};

// In page order; gc pending (no cell of its own) and the rejection family
// are written where they stand.
constexpr Family kFamilies[] = {
    {"vaultmere_blobs_stored_total", "counter", "Successful blob stores.", MeshBlobMetrics::Stored},
    {"vaultmere_blobs_fetched_total", "counter", "Successful blob fetches.", MeshBlobMetrics::Fetched},
    {"vaultmere_blob_bytes_stored_total", "counter", "Bytes accepted by store.", MeshBlobMetrics::BytesStored},
    {"vaultmere_blob_gc_swept_total", "counter", "Blobs removed by GC sweep.", MeshBlobMetrics::GcSwept},
    {"vaultmere_blob_gc_pending", "gauge", "Zero-refcount blobs waiting on retention floor.", MeshBlobMetrics::kCellCount},
    {"vaultmere_blob_disk_used_bytes", "gauge", "Bytes the adapter currently holds.", MeshBlobMetrics::DiskUsed},
    {"vaultmere_blob_disk_capacity_bytes", "gauge", "Operator-configured disk cap.", MeshBlobMetrics::DiskCapacity},
    {"vaultmere_blob_overflow_pushes_admitted_total", "counter", "Successful overflow pushes (Accepted ack).",
     MeshBlobMetrics::PushesAdmitted},
    {"vaultmere_blob_overflow_push_errors_total", "counter",
     "Send-side overflow failures (non-Accepted ack + transport errors).", MeshBlobMetrics::PushErrors},
    {"vaultmere_blob_overflow_pushed_bytes_total", "counter",
     "Bytes pushed via overflow (sum of size_bytes on Accepted).", MeshBlobMetrics::PushedBytes},
    {"vaultmere_blob_overflow_rejected_no_target_total", "counter",
     "Tick computed a cold candidate but no overflow-enabled peer was reachable.", MeshBlobMetrics::RejectedNoTarget},
    {"vaultmere_blob_overflow_rejected_total", "counter", "Receive-side admission rejections by reason.",
     MeshBlobMetrics::RejectedNoStorageCap},
    {"vaultmere_blob_overflow_high_water_triggered_total", "counter",
     "Hysteresis transitions from inactive to active (false -> true).", MeshBlobMetrics::HighWaterTriggered},
    {"vaultmere_blob_overflow_low_water_cleared_total", "counter",
     "Hysteresis transitions from active to inactive (true -> false).", MeshBlobMetrics::LowWaterCleared},
    {"vaultmere_blob_overflow_active", "gauge", "1 iff the overflow tick is actively shedding (hysteresis high).",
     MeshBlobMetrics::Active},
    {"vaultmere_blob_overflow_disk_ratio", "gauge", "Local disk usage ratio observed at the most recent tick.",
     MeshBlobMetrics::DiskRatioMilli},
};

constexpr const char* kRejectReasons[] = {"no_storage_cap", "not_participating", "sender_not_overflowing",
                                          "unhealthy",      "scope_mismatch",    "insufficient_disk"};

// Thousandths as a decimal with exactly three digits after the point.
std::string milli_text(uint64_t milli) {
  char frac[4];
  std::snprintf(frac, sizeof frac, "%03u", static_cast<unsigned>(milli % 1000));
  return cat(milli / 1000, ".", frac);
}

}  // namespace

std::string MeshBlobAdapter::prometheus_text() const {
  const uint64_t gc_pending = catalog_.unreferenced_count();
  PrometheusText page;
  for (const auto& f : kFamilies) {
    page.help(f.name, f.help);
    page.type(f.name, f.type);
    if (f.cell == MeshBlobMetrics::kCellCount) {
      page.sample(f.name, {{"adapter", adapter_id_}}, gc_pending);
    } else if (f.cell == MeshBlobMetrics::RejectedNoStorageCap) {
      for (size_t i = 0; i < 6; ++i)
        page.sample(f.name, {{"adapter", adapter_id_}, {"reason", kRejectReasons[i]}},
                    metrics_.get(static_cast<MeshBlobMetrics::Cell>(MeshBlobMetrics::RejectedNoStorageCap + i)));
    } else if (f.cell == MeshBlobMetrics::Active) {
      page.sample(f.name, {{"adapter", adapter_id_}}, uint64_t{metrics_.get(f.cell) != 0});
    } else if (f.cell == MeshBlobMetrics::DiskRatioMilli) {
      page.sample(f.name, {{"adapter", adapter_id_}}, std::string_view(milli_text(metrics_.get(f.cell))));
    } else {
      page.sample(f.name, {{"adapter", adapter_id_}}, metrics_.get(f.cell));
    }
  }
  return std::move(page).take();
}

}  // namespace zor::vaultmere
