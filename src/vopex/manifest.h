// The on-disk records of a persistent Vopex log, shared by the append path,
// the open path and compaction. All integers are little-endian; records are
// packed with no padding.
//
// Channel directory: "manifest" (16 bytes naming the current generation)
// and generation directories "v" + ten decimal digits, each holding "idx"
// (20-byte records), "dat" (payloads back to back) and "ts" (one u64 append
// time in Unix nanoseconds per record, by position).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zor::vopex {

inline constexpr size_t kManifestLen = 16;
inline constexpr size_t kIndexRecordLen = 20;
inline constexpr size_t kTimestampLen = 8;
inline constexpr uint32_t kChecksumMask = 0x0FFF'FFFF;
inline constexpr uint32_t kInlineBit = 0x8000'0000;

// The low 28 bits of XXH3-64 (seed 0) of the payload.
uint32_t payload_checksum(std::span<const uint8_t> payload) noexcept;

// "v0000000001" for generation 1.
std::string generation_dir_name(uint32_t generation);
// The generation of a directory entry's name: exactly "v" + ten ASCII digits,
// a value that fits 32 bits and is above 0. The caller checks that the
// entry is a directory and not a symbolic link.
std::optional<uint32_t> parse_generation_dir_name(std::string_view name) noexcept;

std::array<uint8_t, kManifestLen> encode_manifest(uint32_t generation) noexcept;
// The generation of a valid manifest (magic "VOPM", version 1, zero reserved
// bytes, matching checksum, generation above 0); bytes past 16 are ignored.
std::optional<uint32_t> decode_manifest(std::span<const uint8_t> bytes) noexcept;

struct IndexRecord {
  uint64_t seq = 0;
  uint32_t payload_offset = 0;
  uint32_t payload_len = 0;
  uint32_t checksum_word = 0;  // bits 0-27 checksum, bit 31 inline

  bool is_inline() const noexcept { return (checksum_word & kInlineBit) != 0; }
  uint32_t checksum() const noexcept { return checksum_word & kChecksumMask; }
  friend bool operator==(const IndexRecord&, const IndexRecord&) = default;
};

// Checksum masked to 28 bits; bits 28-31 written as zero.
std::array<uint8_t, kIndexRecordLen> encode_index_record(uint64_t seq, uint32_t payload_offset, uint32_t payload_len,
                                                         uint32_t checksum) noexcept;
// The record as stored (bits 28-30 kept; readers ignore them).
IndexRecord decode_index_record(std::span<const uint8_t, kIndexRecordLen> bytes) noexcept;
// Writes the stored form of `r` (its checksum word kept whole) to `out`.
void store_index_record(const IndexRecord& r, uint8_t* out) noexcept;

}  // namespace zor::vopex
