#include "vaultmere/blob/blob_ref.h"

#include <algorithm>
#include <cstring>

#include "base/compact.h"
#include "base/endian.h"
#include "base/utf8.h"
#include "crypto/blake3.h"
#include "vaultmere/blob/text.h"

namespace zor::vaultmere {

std::string Encoding::debug() const {
  if (kind == Kind::Replicated) return "Replicated";
  return cat("ReedSolomon { k: ", unsigned{k}, ", m: ", unsigned{m}, " }");
}

namespace {

constexpr uint8_t kBodyVersion = 1;

void write_encoding(CompactWriter& w, const Encoding& e) {
  w.write_tag(e.kind == Encoding::Kind::Replicated ? 0 : 1);
  if (e.is_rs()) {
    w.write_u8(e.k);
    w.write_u8(e.m);
  }
}

CompactReader::R<Encoding> read_encoding(CompactReader& r) {
  auto tag = ZOR_TRY(r.read_tag());
  if (tag == 0) return Encoding::replicated();
  if (tag != 1) return Err(CompactError::unknown_variant(tag));
  auto k = ZOR_TRY(r.read_u8());
  auto m = ZOR_TRY(r.read_u8());
  return Encoding::reed_solomon(k, m);
}

CompactReader::R<std::string> read_uri(CompactReader& r) { return r.read_string(); }

struct ManifestBody {
  uint8_t version = 0;
  ManifestRef ref;
};

CompactReader::R<ManifestBody> parse_manifest(std::span<const uint8_t> body) {
  CompactReader r(body);
  ManifestBody out;
  out.version = ZOR_TRY(r.read_u8());
  out.ref.uri = ZOR_TRY(read_uri(r));
  out.ref.encoding = ZOR_TRY(read_encoding(r));
  auto count = ZOR_TRY(r.read_len());
  // Never reserve by a count read off the wire beyond what the body can hold
  // (33 bytes per chunk at least).
  out.ref.chunks.reserve(std::min<uint64_t>(count, r.remaining() / 33));
  for (uint64_t i = 0; i < count; ++i) {
    ManifestChunk c;
    c.hash = ZOR_TRY(r.read_array<32>());
    c.size = ZOR_TRY(r.read_u32());
    out.ref.chunks.push_back(c);
  }
  out.ref.total_size = ZOR_TRY(r.read_u64());
  return out;
}

struct TreeBody {
  uint8_t version = 0;
  TreeRef ref;
};

CompactReader::R<TreeBody> parse_tree(std::span<const uint8_t> body) {
  CompactReader r(body);
  TreeBody out;
  out.version = ZOR_TRY(r.read_u8());
  out.ref.uri = ZOR_TRY(read_uri(r));
  out.ref.encoding = ZOR_TRY(read_encoding(r));
  out.ref.root_hash = ZOR_TRY(r.read_array<32>());
  out.ref.total_size = ZOR_TRY(r.read_u64());
  out.ref.depth = ZOR_TRY(r.read_u8());
  return out;
}

Result<void, BlobError> check_tree_size_depth(uint64_t total_size, uint8_t depth, const char* zero_text) {
  if (total_size == 0) return Err(BlobError::decode_failed(zero_text));
  if (total_size > kMaxTreeTotalSizeBytes)
    return Err(BlobError::decode_failed(cat("tree total_size ", total_size, " exceeds cap ", kMaxTreeTotalSizeBytes)));
  if (depth < 1 || depth > kMaxTreeDepth)
    return Err(BlobError::decode_failed(
        cat("tree depth ", unsigned{depth}, " out of range 1..=", unsigned{kMaxTreeDepth})));
  return {};
}

}  // namespace

const std::string& BlobRef::uri() const {
  return std::visit([](const auto& r) -> const std::string& { return r.uri; }, v_);
}

uint64_t BlobRef::content_size() const {
  if (auto s = small()) return s->size;
  if (auto m = manifest()) return m->total_size;
  return tree()->total_size;
}

std::vector<uint8_t> BlobRef::encode() const {
  std::vector<uint8_t> out(kBlobRefMagic, kBlobRefMagic + 4);
  out.push_back(version());
  CompactWriter w(out);
  if (auto s = small()) {
    out.reserve(45 + s->uri.size());
    w.write_raw(s->hash);
    uint8_t le[8];
    store_le(le, s->size);
    w.write_raw(le);
    w.write_raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s->uri.data()), s->uri.size()));
  } else if (auto m = manifest()) {
    w.write_u8(kBodyVersion);
    w.write_str(m->uri);
    write_encoding(w, m->encoding);
    w.write_len(m->chunks.size());
    for (const auto& c : m->chunks) {
      w.write_raw(c.hash);
      w.write_u32(c.size);
    }
    w.write_u64(m->total_size);
  } else {
    const auto& t = *tree();
    w.write_u8(kBodyVersion);
    w.write_str(t.uri);
    write_encoding(w, t.encoding);
    w.write_raw(t.root_hash);
    w.write_u64(t.total_size);
    w.write_u8(t.depth);
  }
  return out;
}

Result<void, BlobError> validate_manifest_chunk_sizes(std::span<const ManifestChunk> chunks) {
  for (size_t i = 0; i < chunks.size(); ++i) {
    const uint32_t size = chunks[i].size;
    if (i + 1 < chunks.size()) {
      if (size != kBlobChunkSizeBytes)
        return Err(BlobError::decode_failed(cat("manifest non-last chunk ", i, " has size ", size, " (expected ",
                                                kBlobChunkSizeBytes, ")")));
    } else if (size < 1 || size > kBlobChunkSizeBytes) {
      return Err(BlobError::decode_failed(
          cat("manifest last chunk ", i, " has size ", size, " (expected 1..=", kBlobChunkSizeBytes, ")")));
    }
  }
  return {};
}

Result<std::optional<BlobRef>, BlobError> BlobRef::from_encoded(std::span<const uint8_t> in) {
  if (in.size() < 4 || std::memcmp(in.data(), kBlobRefMagic, 4) != 0) return std::optional<BlobRef>{};
  if (in.size() == 4) return Err(BlobError::decode_failed(cat("frame too short for version byte: ", in.size(), " bytes")));
  const auto body = in.subspan(5);
  switch (in[4]) {
    case 1: {
      if (in.size() < 45)
        return Err(BlobError::decode_failed(
            cat("small frame too short: ", in.size() - 5, " bytes after version, need at least 40")));
      SmallRef s;
      std::memcpy(s.hash.data(), in.data() + 5, 32);
      s.size = load_le<uint64_t>(in.data() + 37);
      if (s.size > kMaxBlobSizeBytes)
        return Err(BlobError::decode_failed(cat("blob size ", s.size, " exceeds cap ", kMaxBlobSizeBytes)));
      const auto uri = in.subspan(45);
      if (!is_valid_utf8(uri)) return Err(BlobError::decode_failed("URI not UTF-8: invalid utf-8 sequence"));
      s.uri.assign(reinterpret_cast<const char*>(uri.data()), uri.size());
      return std::optional<BlobRef>(BlobRef(std::move(s)));
    }
    case 2: {
      if (body.size() > kMaxManifestBodyBytes)
        return Err(BlobError::decode_failed(cat("manifest body ", body.size(),
                                                " bytes exceeds legitimate upper bound ", kMaxManifestBodyBytes)));
      auto parsed = parse_manifest(body);
      if (!parsed) return Err(BlobError::decode_failed("manifest body decode failed: " + parsed.error().display()));
      if (parsed->version != kBodyVersion) return Err(BlobError::version_not_supported(parsed->version));
      auto& m = parsed->ref;
      if (m.chunks.empty()) return Err(BlobError::decode_failed("manifest must carry at least one chunk"));
      if (m.chunks.size() > kMaxManifestChunks)
        return Err(BlobError::decode_failed(
            cat("manifest chunk count ", m.chunks.size(), " exceeds cap ", kMaxManifestChunks)));
      ZOR_TRY(validate_manifest_chunk_sizes(m.chunks));
      uint64_t sum = 0;
      for (const auto& c : m.chunks) sum += c.size;  // at most 8192 × 4 MiB: no overflow
      if (sum != m.total_size)
        return Err(BlobError::decode_failed(
            cat("manifest total_size mismatch: declared ", m.total_size, ", iterated ", sum)));
      if (m.total_size > kMaxBlobSizeBytes)
        return Err(BlobError::decode_failed(
            cat("manifest total_size ", m.total_size, " exceeds cap ", kMaxBlobSizeBytes)));
      return std::optional<BlobRef>(BlobRef(std::move(m)));
    }
    case 3: {
      if (body.size() > kMaxTreeBodyBytes)
        return Err(BlobError::decode_failed(cat("tree body ", body.size(), " bytes exceeds cap ", kMaxTreeBodyBytes)));
      auto parsed = parse_tree(body);
      if (!parsed) return Err(BlobError::decode_failed("tree body decode failed: " + parsed.error().display()));
      if (parsed->version != kBodyVersion) return Err(BlobError::version_not_supported(parsed->version));
      auto& t = parsed->ref;
      ZOR_TRY(check_tree_size_depth(t.total_size, t.depth,
                                    "tree total_size must be > 0; empty payloads use BlobRef::Small"));
      if (t.depth >= 2) {
        const uint64_t bound = uint64_t{1} << (7 * (t.depth - 1));
        if (t.total_size < bound)
          return Err(BlobError::decode_failed(cat("tree depth ", unsigned{t.depth}, " requires total_size >= ", bound,
                                                  " (TREE_FANOUT^(depth-1)); got ", t.total_size)));
      }
      return std::optional<BlobRef>(BlobRef(std::move(t)));
    }
    default:
      return Err(BlobError::version_not_supported(in[4]));
  }
}

Result<BlobRef, BlobError> BlobRef::tree_from_parts(std::string uri, const Hash32& root_hash, uint64_t total_size,
                                                    uint8_t depth, Encoding encoding) {
  ZOR_TRY(check_tree_size_depth(total_size, depth, "tree total_size must be > 0; use BlobRef::Small for empty payloads"));
  return BlobRef(TreeRef{std::move(uri), encoding, root_hash, total_size, depth});
}

Result<void, BlobError> BlobRef::verify(std::span<const uint8_t> data) const {
  if (auto s = small()) {
    const auto got = crypto::blake3_hash(data);
    if (got != s->hash) return Err(BlobError::hash_mismatch(s->hash, got));
    return {};
  }
  if (manifest()) return Err(BlobError::decode_failed("verify is undefined on a Manifest variant; verify chunks individually"));
  return Err(BlobError::decode_failed("verify is undefined on a Tree variant; verify chunks individually via tree walk"));
}

Result<std::vector<ChunkRange>, BlobError> BlobRef::byte_range_to_chunks(uint64_t start, uint64_t end) const {
  if (small()) return Err(BlobError::decode_failed("byte_range_to_chunks called on a Small BlobRef"));
  if (tree())
    return Err(BlobError::decode_failed(
        "byte_range_to_chunks called on a Tree BlobRef \xE2\x80\x94 use the tree-walker path instead"));
  const auto& m = *manifest();
  if (end < start) return Err(BlobError::decode_failed(cat("range start ", start, " > end ", end)));
  if (end > m.total_size) return Err(BlobError::decode_failed(cat("range end ", end, " exceeds total_size ", m.total_size)));
  std::vector<ChunkRange> out;
  if (start == end || start >= m.total_size) return out;
  const uint64_t first = start / kBlobChunkSizeBytes;
  const uint64_t last = (end - 1) / kBlobChunkSizeBytes;
  for (uint64_t c = first; c <= last && c < m.chunks.size(); ++c) {
    const uint64_t base = c * kBlobChunkSizeBytes;
    const uint64_t a = start > base ? start - base : 0;
    const uint64_t b = std::min<uint64_t>(m.chunks[c].size, end - base);
    out.push_back(ChunkRange{c, static_cast<uint32_t>(a), static_cast<uint32_t>(b)});
  }
  return out;
}

}  // namespace zor::vaultmere
