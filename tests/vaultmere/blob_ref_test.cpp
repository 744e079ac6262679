#include <gtest/gtest.h>

#include <sys/mman.h>

#include "base/endian.h"

#include "vaultmere/blob/blob_ref.h"
#include "vaultmere/blob/registry.h"
#include "vaultmere/support.h"

namespace zor::vaultmere {
namespace blob_ref_test {

using testing::hash_of;
using testing::MemoryAdapter;
using testing::run;

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> frame(uint8_t version, std::vector<uint8_t> body) {
  auto out = bytes({0xB0, 0xB1, 0xB2, 0xB3, version});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string decode_error(std::span<const uint8_t> in) {
  auto r = BlobRef::from_encoded(in);
  return r ? std::string("ok") : r.error().display();
}

TEST(BlobError, DisplayTexts) {
  Hash32 zero{}, ff;
  ff.fill(0xFF);
  EXPECT_EQ(BlobError::hash_mismatch(zero, ff).display(),
            "blob hash mismatch (expected " + std::string(64, '0') + ", got " + std::string(64, 'f') + ")");
  EXPECT_EQ(BlobError::adapter_not_registered("").display(), "blob adapter \"\" not registered");
  EXPECT_EQ(BlobError::version_not_supported(7).display(), "blob ref version 7 not supported");
  EXPECT_EQ(BlobError::chunk_too_short(zero, 3, 9, 5).display(),
            "blob chunk " + std::string(64, '0') + " too short: requested bytes [3, 9); backend returned 5 bytes");
  EXPECT_EQ(BlobError::cancelled().display(), "blob fetch cancelled");
  EXPECT_EQ(BlobError::not_configured().display(),
            "blob adapter not configured: channel's VopexFileConfig has no blob_adapter_id");
}

TEST(BlobRef, SmallGoldenBytes) {
  Hash32 h;
  for (int i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i);
  BlobRef ref(SmallRef{"file:abc", h, 3});
  auto enc = ref.encode();
  auto want = bytes({0xB0, 0xB1, 0xB2, 0xB3, 0x01});
  want.insert(want.end(), h.begin(), h.end());
  auto tail = bytes({3, 0, 0, 0, 0, 0, 0, 0, 'f', 'i', 'l', 'e', ':', 'a', 'b', 'c'});
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(enc, want);
  ASSERT_EQ(enc.size(), 53u);
  auto back = BlobRef::from_encoded(enc);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, ref);
}

TEST(BlobRef, NotAReference) {
  for (auto in : {bytes({}), bytes({0xB0, 0xB1, 0xB2}), bytes({'h', 'e', 'l', 'l', 'o'}), bytes({0xB0, 0xB1, 0xB2, 0xB4, 1})}) {
    auto r = BlobRef::from_encoded(in);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST(BlobRef, DecodeFailures) {
  std::vector<uint8_t> small44 = frame(1, std::vector<uint8_t>(39, 0));
  std::vector<uint8_t> small_cap = frame(1, std::vector<uint8_t>(40, 0));
  store_le(small_cap.data() + 37, uint64_t{17179869185ull});
  std::vector<uint8_t> bad_uri = frame(1, std::vector<uint8_t>(40, 0));
  bad_uri.push_back(0xFF);
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  } cases[] = {
      {bytes({0xB0, 0xB1, 0xB2, 0xB3}), "blob ref decode failed: frame too short for version byte: 4 bytes"},
      {frame(0, {}), "blob ref version 0 not supported"},
      {frame(4, {}), "blob ref version 4 not supported"},
      {small44, "blob ref decode failed: small frame too short: 39 bytes after version, need at least 40"},
      {small_cap, "blob ref decode failed: blob size 17179869185 exceeds cap 17179869184"},
      {frame(2, bytes({2, 0, 0, 0, 0})), "blob ref version 2 not supported"},
      {frame(3, std::vector<uint8_t>(1025, 1)), "blob ref decode failed: tree body 1025 bytes exceeds cap 1024"},
      {frame(2, std::vector<uint8_t>(417825, 1)),
       "blob ref decode failed: manifest body 417825 bytes exceeds legitimate upper bound 417824"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.in), c.want);
  EXPECT_TRUE(decode_error(bad_uri).starts_with("blob ref decode failed: URI not UTF-8: "));
  EXPECT_TRUE(decode_error(frame(2, bytes({1, 0}))).starts_with("blob ref decode failed: manifest body decode failed: "));
  // Exactly 45 bytes: an empty uri; the size cap itself decodes.
  std::vector<uint8_t> at_cap = frame(1, std::vector<uint8_t>(40, 0));
  store_le(at_cap.data() + 37, uint64_t{17179869184ull});
  auto r = BlobRef::from_encoded(at_cap);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->uri(), "");
}

BlobRef manifest_of(std::vector<uint32_t> sizes, uint64_t total) {
  ManifestRef m{"mesh://x", Encoding::replicated(), {}, total};
  for (auto s : sizes) m.chunks.push_back(ManifestChunk{Hash32{}, s});
  return BlobRef(std::move(m));
}

TEST(BlobRef, ManifestRules) {
  EXPECT_EQ(decode_error(manifest_of({5}, 5).encode()), "ok");
  EXPECT_EQ(decode_error(manifest_of({5}, 6).encode()),
            "blob ref decode failed: manifest total_size mismatch: declared 6, iterated 5");
  EXPECT_EQ(decode_error(manifest_of({4194303, 10}, 4194313).encode()),
            "blob ref decode failed: manifest non-last chunk 0 has size 4194303 (expected 4194304)");
  EXPECT_EQ(decode_error(manifest_of({}, 0).encode()), "blob ref decode failed: manifest must carry at least one chunk");
  std::vector<uint32_t> many(8193, 0);  // sizes would fail too: the count is checked first
  EXPECT_EQ(decode_error(manifest_of(many, 0).encode()), "blob ref decode failed: manifest chunk count 8193 exceeds cap 8192");
  auto m = manifest_of({4194304, 4194304, 7}, 8388615);
  auto back = BlobRef::from_encoded(m.encode());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, m);
  EXPECT_EQ(m.encode()[5 + 1 + 1 + 8], 0) << "encoding Replicated is the single byte 00";
  EXPECT_EQ(m.encode()[5 + 1 + 1 + 8 + 1], 3) << "then the chunk count";
}

TEST(BlobRef, TreeRules) {
  auto tree = [](uint64_t total, uint8_t depth) {
    return BlobRef(TreeRef{"mesh://t", Encoding::reed_solomon(10, 4), Hash32{}, total, depth}).encode();
  };
  EXPECT_EQ(decode_error(tree(127, 2)),
            "blob ref decode failed: tree depth 2 requires total_size >= 128 (TREE_FANOUT^(depth-1)); got 127");
  EXPECT_EQ(decode_error(tree(128, 2)), "ok");
  EXPECT_EQ(decode_error(tree(1, 1)), "ok");
  EXPECT_EQ(decode_error(tree(uint64_t{1} << 57, 4)), "ok");
  EXPECT_EQ(decode_error(tree((uint64_t{1} << 57) + 1, 4)),
            "blob ref decode failed: tree total_size 144115188075855873 exceeds cap 144115188075855872");
  EXPECT_EQ(decode_error(tree(0, 1)),
            "blob ref decode failed: tree total_size must be > 0; empty payloads use BlobRef::Small");
  EXPECT_EQ(decode_error(tree(10, 5)), "blob ref decode failed: tree depth 5 out of range 1..=4");
  auto trailing = tree(5000, 2);
  auto back1 = BlobRef::from_encoded(trailing);
  trailing.push_back(0x77);
  auto back2 = BlobRef::from_encoded(trailing);
  ASSERT_TRUE(back1 && *back1 && back2 && *back2);
  EXPECT_EQ(**back1, **back2);
  EXPECT_EQ((*back1)->tree()->encoding, Encoding::reed_solomon(10, 4));

  auto zero = BlobRef::tree_from_parts("u", Hash32{}, 0, 1, Encoding::replicated());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "blob ref decode failed: tree total_size must be > 0; use BlobRef::Small for empty payloads");
  // No fanout bound at construction, but the wire form then fails to decode.
  auto loose = BlobRef::tree_from_parts("u", Hash32{}, 5, 3, Encoding::replicated());
  ASSERT_TRUE(loose);
  EXPECT_NE(decode_error(loose->encode()), "ok");
}

TEST(BlobRef, ByteRangeToChunks) {
  auto m = manifest_of({4194304, 10}, 4194314);
  auto r = m.byte_range_to_chunks(4194300, 4194310);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<ChunkRange>{{0, 4194300, 4194304}, {1, 0, 6}}));
  EXPECT_TRUE(m.byte_range_to_chunks(0, 0)->empty());
  EXPECT_EQ(m.byte_range_to_chunks(5, 4).error().display(), "blob ref decode failed: range start 5 > end 4");
  EXPECT_EQ(m.byte_range_to_chunks(0, 4194315).error().display(),
            "blob ref decode failed: range end 4194315 exceeds total_size 4194314");
  BlobRef small(SmallRef{"u", Hash32{}, 1});
  EXPECT_EQ(small.byte_range_to_chunks(0, 1).error().display(),
            "blob ref decode failed: byte_range_to_chunks called on a Small BlobRef");
}

TEST(BlobRef, Verify) {
  std::vector<uint8_t> data = {1, 2, 3};
  BlobRef ok(SmallRef{"u", hash_of(data), 3});
  EXPECT_TRUE(ok.verify(data));
  std::vector<uint8_t> other = {1, 2, 4};
  auto bad = ok.verify(other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), BlobError::hash_mismatch(hash_of(data), hash_of(other)));
  EXPECT_EQ(manifest_of({5}, 5).verify(data).error().display(),
            "blob ref decode failed: verify is undefined on a Manifest variant; verify chunks individually");
}

TEST(BlobRegistry, RegisterGetDrain) {
  BlobAdapterRegistry reg;
  auto a = std::make_shared<MemoryAdapter>("one");
  auto b = std::make_shared<MemoryAdapter>("one");
  ASSERT_TRUE(reg.register_adapter(a));
  auto dup = reg.register_adapter(b);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "blob adapter id already registered: one");
  EXPECT_EQ(reg.get("one"), a);
  EXPECT_EQ(reg.unregister("nope"), nullptr);
  ASSERT_TRUE(reg.register_adapter(std::make_shared<MemoryAdapter>("two")));
  EXPECT_EQ(reg.drain(), (DrainCounts{2, 2, 0}));
  EXPECT_EQ(reg.drain(), (DrainCounts{0, 0, 0}));
  EXPECT_EQ(reg.get("one"), nullptr);
}

TEST(BlobRegistry, PublishResolveRoundTrip) {
  auto a = std::make_shared<MemoryAdapter>("mem");
  auto data = Bytes::copy_from(std::string_view("hello blob"));
  auto enc = run(publish(a, "mem:greeting", data));
  ASSERT_TRUE(enc) << enc.error().display();
  EXPECT_EQ(enc->size(), 45u + 12);
  auto back = run(resolve_payload(a, *enc));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  // Empty content publishes as a Small of size 0 and resolves to nothing.
  auto empty = run(publish(a, "mem:empty", Bytes{}));
  ASSERT_TRUE(empty);
  auto ref = BlobRef::from_encoded(empty->span());
  EXPECT_EQ((*ref)->small()->hash, hash_of({}));
  EXPECT_TRUE(run(resolve_payload(a, *empty))->empty());
}

TEST(BlobRegistry, ResolveInlineAndFailures) {
  auto a = std::make_shared<MemoryAdapter>("mem");
  auto inline_payload = Bytes::copy_from(std::string_view("\xB0\xB1\xB2"));
  EXPECT_EQ(*run(resolve_payload(a, inline_payload)), inline_payload);
  auto magic_only = Bytes::copy_from(std::string_view("\xB0\xB1\xB2\xB3"));
  EXPECT_EQ(run(resolve_payload(a, magic_only)).error().display(),
            "blob ref decode failed: frame too short for version byte: 4 bytes");
  EXPECT_EQ(a->fetches, 0);

  // Wrong bytes from the adapter never come back unverified.
  auto enc = *run(publish(a, "mem:x", Bytes::copy_from(std::string_view("abc"))));
  a->override_fetch = Bytes::copy_from(std::string_view("abd"));
  EXPECT_EQ(run(resolve_payload(a, enc)).error().kind, BlobError::Kind::HashMismatch);

  // Manifest: every chunk verifies, then the extra byte is refused.
  std::vector<uint8_t> c1(4194304, 7), c2 = {1, 2, 3};
  ManifestRef m{"mem:m", Encoding::replicated(), {{hash_of(c1), 4194304}, {hash_of(c2), 3}}, 4194307};
  std::vector<uint8_t> all = c1;
  all.insert(all.end(), c2.begin(), c2.end());
  all.push_back(9);
  a->override_fetch = Bytes::from_vector(std::move(all));
  auto menc = Bytes::from_vector(BlobRef(m).encode());
  EXPECT_EQ(run(resolve_payload(a, menc)).error().display(),
            "blob backend error: manifest reassembled length 4194308 != sum of chunk sizes 4194307");
}

TEST(BlobRegistry, SchemeCheck) {
  auto file_only = std::make_shared<MemoryAdapter>("f", std::vector<std::string>{"file"});
  for (const char* uri : {"http://x", "nocolon"}) {
    auto r = run(publish(file_only, uri, Bytes{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BlobError::scheme_not_supported(uri));
  }
  EXPECT_EQ(file_only->stores, 0);
  EXPECT_TRUE(run(publish(file_only, "file:/a", Bytes{})));
  auto any = std::make_shared<MemoryAdapter>("any");
  EXPECT_TRUE(run(publish(any, "nocolon", Bytes{})));
}

TEST(BlobAdapterDefaults, StoreStreamAndStat) {
  auto a = std::make_shared<MemoryAdapter>("mem");
  BlobRef ref(SmallRef{"mem:s", Hash32{}, 0});
  auto stream = [](std::vector<Result<Bytes, BlobError>> items) {
    return PieceStreamPtr(std::make_unique<VectorPieceStream>(std::move(items)));
  };
  ASSERT_TRUE(run(a->store_stream(ref, stream({}), std::nullopt)));
  EXPECT_EQ(a->stores, 1);
  EXPECT_TRUE(a->last_stored.empty());
  ASSERT_TRUE(run(a->store_stream(ref, stream({Bytes::copy_from(std::string_view("ab")), Bytes::copy_from(std::string_view("c"))}), 16777217)));
  EXPECT_EQ(a->last_stored.to_string(), "abc");
  auto failed = run(a->store_stream(ref, stream({Bytes::copy_from(std::string_view("ab")), Err(BlobError::cancelled())}), 3));
  EXPECT_EQ(failed.error(), BlobError::cancelled());
  EXPECT_EQ(a->stores, 2);

  // A piece that would pass the 16 GiB cap is refused before it is read:
  // map address space without backing it.
  const size_t huge = 17179869184ull - 9;
  void* p = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto owner = std::shared_ptr<const void>(p, [huge](const void* q) { ::munmap(const_cast<void*>(q), huge); });
  auto big = Bytes::from_owner(owner, static_cast<const uint8_t*>(p), huge);
  auto capped = run(a->store_stream(ref, stream({Bytes::from_vector(std::vector<uint8_t>(10, 1)), big}), std::nullopt));
  EXPECT_EQ(capped.error().display(), "blob backend error: store_stream: accumulated 10 bytes exceeds 17179869184 cap");

  auto st = run(a->stat(manifest_of({10}, 10)));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 10u);
  BlobRef rs(ManifestRef{"u", Encoding::reed_solomon(10, 4), {{Hash32{}, 10}}, 10});
  EXPECT_EQ(run(a->stat(rs))->encoding, Encoding::reed_solomon(10, 4));
  EXPECT_EQ(run(a->stat(BlobRef(SmallRef{"u", Hash32{}, 4})))->encoding, std::nullopt);

  auto fs = run(a->fetch_stream(BlobRef(SmallRef{"mem:none", Hash32{}, 0})));
  EXPECT_FALSE(fs);
  auto ok = run(a->fetch_stream(BlobRef(SmallRef{"mem:s", Hash32{}, 0})));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->size_hint(), 1u);
  auto piece = run((*ok)->next());
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ((**piece).to_string(), "abc");
  EXPECT_FALSE(run((*ok)->next()));
}

}  // namespace blob_ref_test
}  // namespace zor::vaultmere
