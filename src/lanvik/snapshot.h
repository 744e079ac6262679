// Snapshots and checkpoints of the Lanvik stores.
//
// Snapshot bytes (the envelope around a store's state body):
//   next_origin_seq  varint  the origin counter when the snapshot was taken
//   state            bytes   the store's state body (varint length + bytes)
// Bytes after the state are ignored. A snapshot travels with `last_seq`, the
// core's folded_through when it was taken (absent when none).
//
// Checkpoint file "<persistent dir>/<channel segments>/lanvik.snapshot":
//   version      u8      1
//   origin_hash  varint  the origin that published it
//   snapshot     bytes   the envelope exactly as handed to open_from_snapshot
//   last_seq     option  always written absent, so an open that finds the
//                        checkpoint folds the whole channel over its state
// At most 4 GiB (2^32 bytes), written and read. A checkpoint of another
// origin or version is never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lanvik/error.h"
#include "vopex/config.h"
#include "vopex/manager.h"

namespace zor::lanvik {

inline constexpr uint64_t kCheckpointCeiling = uint64_t{1} << 32;
inline constexpr const char* kCheckpointName = "lanvik.snapshot";

struct Snapshot {
  std::vector<uint8_t> bytes;
  std::optional<uint64_t> last_seq;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

std::vector<uint8_t> wrap_snapshot(uint64_t next_origin_seq, std::span<const uint8_t> state_body);

struct Unwrapped {
  uint64_t next_origin_seq = 0;
  std::span<const uint8_t> state_body;  // points into the snapshot bytes
};
// "<store> snapshot unwrap: <codec message>" on a fault.
Result<Unwrapped, LanvikError> unwrap_snapshot(std::string_view store, std::span<const uint8_t> bytes);

// The checkpoint file's path for `channel` under `dir`.
std::filesystem::path checkpoint_path(const std::filesystem::path& dir, std::string_view channel);

std::vector<uint8_t> encode_checkpoint(uint64_t origin_hash, std::span<const uint8_t> snapshot);

// Absent when the configuration is not persistent or no file exists.
Result<std::optional<Snapshot>, LanvikError> load_checkpoint(const vopex::Vopex& vopex, std::string_view channel,
                                                             const vopex::VopexFileConfig& config,
                                                             uint64_t expected_origin);

// Writes the checkpoint through platform::write_file_atomically; nothing
// to do when the configuration is not persistent.
Result<void, LanvikError> publish_checkpoint(const vopex::Vopex& vopex, std::string_view channel,
                                             const vopex::VopexFileConfig& config, uint64_t origin_hash,
                                             std::span<const uint8_t> snapshot);

}  // namespace zor::lanvik
