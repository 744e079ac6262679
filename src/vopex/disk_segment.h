// The disk half of a persistent Vopex file: the current generation's three
// data files ("idx", "dat", "ts"), their committed lengths, the flush
// thresholds and counters, and the poisoned flag; plus the open path that
// brings a channel directory into a consistent state and reloads it.
//
// One process, one open: the "idx" handle holds an exclusive F_OFD_SETLK
// lock for as long as the segment lives, so a second open of the same
// channel directory (another process, or another manager in this one) is
// refused with Io instead of interleaving writes undetected.
//
// Three descriptors per segment: appends and flushes use the same handles
// (a flush needs no append lock; fdatasync runs beside a write).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/files.h"
#include "rt/sync.h"
#include "vopex/error.h"
#include "vopex/segment.h"

namespace zor::vopex {

// The channel directory: one path component per "/"-separated segment of
// the (validated) channel name under the persistent directory.
std::filesystem::path channel_dir(const std::filesystem::path& persistent_dir, std::string_view name);
// Whether "idx", "dat" and "ts" of the generation all exist as regular files
// (symbolic links judged by their target).
bool generation_complete(const std::filesystem::path& dir, uint32_t generation);
// The generations in `dir`, largest first; a missing directory gives none.
Result<std::vector<uint32_t>, IoError> list_generations(const std::filesystem::path& dir);
// Writes "manifest.tmp", flushes it, and moves it over "manifest" durably.
Result<void, IoError> write_manifest(const std::filesystem::path& dir, uint32_t generation);
// rename(2), then fsync of the target's directory.
Result<void, IoError> durable_rename(const std::filesystem::path& from, const std::filesystem::path& to);
void remove_generation(const std::filesystem::path& dir, uint32_t generation) noexcept;
void remove_stale_generations(const std::filesystem::path& dir, uint32_t keep) noexcept;

// What an open reloaded: the kept entries, the "dat" bytes they index
// (offset 0 at the first byte) and one timestamp per entry.
struct Reloaded {
  std::vector<HeapEntry> entries;
  std::vector<uint8_t> payload;
  // One per entry; the open time for every entry when "ts" was unusable.
  std::vector<uint64_t> timestamps;
  // Whether the open rewrote the log as a new generation (records dropped
  // or cut by verification or the order rule).
  bool rewrote = false;
  uint32_t dropped = 0;  // records dropped or cut after the torn-tail repairs
};

// Tests only: when set, called with the number of each durable step of a
// generation switch as it completes (1 directory made, 2-3 files created,
// 4-9 each file written then flushed, 10 directory flushed, 11-14 the
// manifest's temporary written, flushed, renamed, directory flushed, 15
// handles swapped, 16 old generation removed), so a test can kill the
// process between any two of them. Null outside tests.
inline void (*generation_switch_probe)(int step) = nullptr;

// The current wall-clock time in Unix nanoseconds at 100 ns resolution; 0
// before 1970.
uint64_t wall_clock_ns() noexcept;

class DiskSegment {
 public:
  struct Opened;
  // Opens (and repairs) the channel's directory under `persistent_dir`.
  static Result<Opened, VopexError> open(const std::filesystem::path& persistent_dir, std::string_view name,
                                         uint64_t fsync_every_n, uint64_t fsync_every_bytes);

  DiskSegment(const DiskSegment&) = delete;
  DiskSegment& operator=(const DiskSegment&) = delete;

  // Appends `payloads` to "dat" (skipping an empty total), then the records
  // to "idx", then the timestamps to "ts", each with one gathered write.
  // A failed write cuts every file it touched back to its length before
  // this call and returns the write's own error; a failed cut poisons the
  // segment for good. Counts toward the flush policy on success. The
  // caller serialises appends (the file's state lock).
  Result<void, VopexError> append(std::span<const std::span<const uint8_t>> payloads, uint64_t dat_total,
                                  std::span<const uint8_t> idx_bytes, std::span<const uint8_t> ts_bytes);

  // Makes every append that finished before the call durable: fdatasync of
  // "dat", "idx" and "ts" issued together; the first failure (in that order)
  // is returned. Callers share syncs: one that finds a sync under way waits
  // for it, and returns at once when that sync started after its appends,
  // else runs the next one. Resets the byte counter on success. Runs beside
  // appends.
  Result<void, VopexError> sync();

  const std::filesystem::path& dir() const { return dir_; }
  uint32_t generation() const;
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  uint64_t dat_len() const;
  uint64_t idx_len() const;
  uint64_t ts_len() const;
  // Raised when a flush threshold is reached; the sync task waits on it.
  const rt::Notify& fsync_signal() const { return fsync_signal_; }
  uint64_t fsync_every_n() const { return every_n_; }
  uint64_t fsync_every_bytes() const { return every_bytes_; }
  uint64_t appends_since_sync() const { return appends_since_sync_.load(); }
  uint64_t bytes_since_sync() const { return bytes_since_sync_.load(); }

  // Writes generation `generation` (which must be above the current one)
  // from the given log ("dat" in pieces) — "idx", "dat", "ts", each flushed — locks it, points
  // the manifest at it, then switches this segment's handles to it and
  // removes the old generation. On failure the old generation, the manifest
  // and this segment are unchanged. The caller serialises it with appends.
  Result<void, VopexError> switch_to_generation(uint32_t generation, std::span<const HeapEntry> entries,
                                                std::span<const std::span<const uint8_t>> dat,
                                                std::span<const uint64_t> timestamps);

  struct Handles {
    std::shared_ptr<platform::File> idx, dat, ts;
  };

 private:
  DiskSegment() = default;
  Handles handles() const;
  void count_flush(uint64_t events, uint64_t bytes);
  // Cuts one file back; poisons on failure.
  void cut(platform::File& f, uint64_t len);

  std::filesystem::path dir_;
  rt::Notify fsync_signal_;
  uint64_t every_n_ = 0;
  uint64_t every_bytes_ = 0;
  std::atomic<uint64_t> appends_since_sync_{0};
  std::atomic<uint64_t> bytes_since_sync_{0};
  std::atomic<bool> poisoned_{false};

  // Group commit: appends finished (starting at 1, so the first sync always
  // runs: the files may hold what an earlier process never flushed), the
  // count the last successful sync covered, and whether one is under way.
  std::atomic<uint64_t> appended_{1};
  std::mutex sync_mu_;
  std::condition_variable sync_done_;
  uint64_t synced_ = 0;     // under sync_mu_
  bool syncing_ = false;    // under sync_mu_

  // Guards the handles, the lengths and the generation: appends and
  // generation switches hold it for their writes; sync takes the handles
  // out under it and flushes without it.
  mutable std::mutex mu_;
  Handles h_;
  uint64_t dat_len_ = 0, idx_len_ = 0, ts_len_ = 0;
  uint32_t generation_ = 0;
};

struct DiskSegment::Opened {
  std::shared_ptr<DiskSegment> disk;
  Reloaded reloaded;
};

}  // namespace zor::vopex
