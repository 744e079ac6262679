// BlobError: the one error value of every blob operation (references,
// adapters, publish and resolve, the stores built on them). The kinds stand
// in their fixed order; display() gives each kind's exact text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zor::vaultmere {

// A plain, unkeyed BLAKE3 digest: the name of every chunk, node and blob.
using Hash32 = std::array<uint8_t, 32>;

// Hash tables keyed by a content hash: its first 8 bytes are already
// uniform.
struct Hash32Hasher {
  size_t operator()(const Hash32& h) const noexcept {
    size_t v;
    __builtin_memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// 64 lowercase hexadecimal digits, most significant nibble first.
std::string hash_hex(const Hash32& h);

struct BlobError {
  enum class Kind : uint8_t {
    HashMismatch,          // expected, got
    SchemeNotSupported,    // text: the whole uri
    NotFound,              // text
    Backend,               // text
    Cancelled,             //
    VersionNotSupported,   // version
    DecodeFailed,          // text
    NotConfigured,         //
    AdapterNotRegistered,  // text: the adapter id
    Unauthorized,          // text
    ChunkTooShort,         // expected (the chunk hash), start, end, got_len
  };
  Kind kind = Kind::Backend;
  std::string text;
  Hash32 expected{};
  Hash32 got{};
  uint8_t version = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t got_len = 0;

  static BlobError hash_mismatch(const Hash32& expected, const Hash32& got) {
    BlobError e{Kind::HashMismatch};
    e.expected = expected;
    e.got = got;
    return e;
  }
  static BlobError scheme_not_supported(std::string uri) { return {Kind::SchemeNotSupported, std::move(uri)}; }
  static BlobError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  // NotFound "mesh://<hex>": a chunk this node does not hold.
  static BlobError chunk_not_found(const Hash32& h) { return not_found("mesh://" + hash_hex(h)); }
  static BlobError backend(std::string t) { return {Kind::Backend, std::move(t)}; }
  static BlobError cancelled() { return {Kind::Cancelled}; }
  static BlobError version_not_supported(uint8_t v) {
    BlobError e{Kind::VersionNotSupported};
    e.version = v;
    return e;
  }
  static BlobError decode_failed(std::string t) { return {Kind::DecodeFailed, std::move(t)}; }
  static BlobError not_configured() { return {Kind::NotConfigured}; }
  static BlobError adapter_not_registered(std::string id) { return {Kind::AdapterNotRegistered, std::move(id)}; }
  static BlobError unauthorized(std::string t) { return {Kind::Unauthorized, std::move(t)}; }
  static BlobError chunk_too_short(const Hash32& chunk, uint64_t start, uint64_t end, uint64_t got) {
    BlobError e{Kind::ChunkTooShort};
    e.expected = chunk;
    e.start = start;
    e.end = end;
    e.got_len = got;
    return e;
  }

  std::string display() const;
  friend bool operator==(const BlobError&, const BlobError&) = default;
};

}  // namespace zor::vaultmere
