#include "vopex/manifest.h"

#include <cstdio>

#include "base/endian.h"
#include "base/hash.h"

namespace zor::vopex {

uint32_t payload_checksum(std::span<const uint8_t> payload) noexcept {
  return static_cast<uint32_t>(xxh3_64(payload)) & kChecksumMask;
}

std::string generation_dir_name(uint32_t generation) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "v%010u", generation);
  return buf;
}

std::optional<uint32_t> parse_generation_dir_name(std::string_view name) noexcept {
  if (name.size() != 11 || name[0] != 'v') return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 1; i < 11; ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::array<uint8_t, kManifestLen> encode_manifest(uint32_t generation) noexcept {
  std::array<uint8_t, kManifestLen> m{};
  m[0] = 'V';
  m[1] = 'O';
  m[2] = 'P';
  m[3] = 'M';
  m[4] = 1;
  store_le<uint32_t>(m.data() + 5, generation);
  store_le<uint32_t>(m.data() + 12, static_cast<uint32_t>(xxh3_64(std::span<const uint8_t>(m.data(), 12))));
  return m;
}

std::optional<uint32_t> decode_manifest(std::span<const uint8_t> b) noexcept {
  if (b.size() < kManifestLen) return std::nullopt;
  if (b[0] != 'V' || b[1] != 'O' || b[2] != 'P' || b[3] != 'M' || b[4] != 1) return std::nullopt;
  if (b[9] != 0 || b[10] != 0 || b[11] != 0) return std::nullopt;
  if (load_le<uint32_t>(b.data() + 12) != static_cast<uint32_t>(xxh3_64(b.first(12)))) return std::nullopt;
  uint32_t g = load_le<uint32_t>(b.data() + 5);
  if (g == 0) return std::nullopt;
  return g;
}

std::array<uint8_t, kIndexRecordLen> encode_index_record(uint64_t seq, uint32_t payload_offset, uint32_t payload_len,
                                                         uint32_t checksum) noexcept {
  std::array<uint8_t, kIndexRecordLen> r{};
  store_index_record(IndexRecord{seq, payload_offset, payload_len, checksum & kChecksumMask}, r.data());
  return r;
}

void store_index_record(const IndexRecord& r, uint8_t* out) noexcept {
  store_le<uint64_t>(out, r.seq);
  store_le<uint32_t>(out + 8, r.payload_offset);
  store_le<uint32_t>(out + 12, r.payload_len);
  store_le<uint32_t>(out + 16, r.checksum_word);
}

IndexRecord decode_index_record(std::span<const uint8_t, kIndexRecordLen> b) noexcept {
  return IndexRecord{load_le<uint64_t>(b.data()), load_le<uint32_t>(b.data() + 8), load_le<uint32_t>(b.data() + 12),
                     load_le<uint32_t>(b.data() + 16)};
}

}  // namespace zor::vopex
