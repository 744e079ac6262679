// links: zor_vaultmere
//
// The blob store's hot paths against the work they cannot avoid, ratio =
// ours / reference throughput (higher is better), min/median/max over
// interleaved repetitions:
//   - hash_4m: chunk hashing of 4 MiB (hash_shared_chunk, on the blocking
//     pool) against the BLAKE3 C hasher on one thread;
//   - tree_64m: store_stream_tree of 64 MiB into a heap store with fixed
//     4 MiB chunks against `b3sum --num-threads 1` of the same file;
//   - rs_encode: RsCodec::encode_into, k = 10, m = 4, 4 MiB shards, against
//     ISA-L ec_encode_data with the same tables; rs_enc_alloc the same with
//     fresh parity buffers (RsCodec::encode), for information: the new
//     pages cost about as much as the coding;
//   - rs_rebuild: reconstruction of 4 lost data shards against
//     gf_invert_matrix plus ec_encode_data;
//   - cdc_256m: CdcCutter over 256 MiB pushed in 64 KiB items (views of
//     one buffer, as a piece stream hands them over) against the same cut
//     loop over that buffer;
//   - fs_store_1m / fs_fetch_1m: the filesystem adapter's store of 1 MiB
//     against write + fsync + rename + directory fsync, and its fetch
//     against read(2).
// Usage: vaultmere_bench [repetitions]   (default 5)
#include <fcntl.h>
#include <unistd.h>

#include <isa-l/erasure_code.h>

#include <blake3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../bench/report.h"
#include "rt/runtime.h"
#include "vaultmere/blob/chunking.h"
#include "vaultmere/blob/erasure.h"
#include "vaultmere/blob/fs_adapter.h"
#include "vaultmere/blob/hashing.h"
#include "vaultmere/blob/mesh_store.h"

namespace {

using namespace zor;
using namespace zor::vaultmere;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Seconds one call of f takes.
double timed(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Interleaves ours and the reference `reps` times; prints the ratio of
// reference time to our time (= ours / reference throughput).
void line(const char* name, int reps, const std::function<void()>& ours, const std::function<void()>& reference,
          double goal) {
  std::vector<double> ratios;
  ours();  // warm-up
  reference();
  for (int i = 0; i < reps; ++i) {
    const double r = timed(reference);
    const double o = timed(ours);
    ratios.push_back(r / o);
  }
  char goal_text[32] = "(no goal)";
  if (goal > 0) std::snprintf(goal_text, sizeof goal_text, "goal >= %.2f", goal);
  std::printf("%-12s ours/ref %s   %s   load %s\n", name, bench::fmt(bench::spread(ratios)).c_str(), goal_text,
              bench::load_average().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  auto rt = rt::Runtime::create();

  {
    auto data = Bytes::from_vector(random_bytes(4 << 20, 1));
    constexpr int kN = 32;
    Hash32 sink{};
    line("hash_4m", reps,
         [&] {
           rt->block_on([](Bytes d, Hash32* out) -> rt::Task<void> {
             for (int i = 0; i < kN; ++i) (*out)[0] ^= (co_await hash_shared_chunk(d))[0];
           }(data, &sink));
         },
         [&] {
           for (int i = 0; i < kN; ++i) {
             blake3_hasher h;
             blake3_hasher_init(&h);
             blake3_hasher_update(&h, data.data(), data.size());
             uint8_t out[32];
             blake3_hasher_finalize(&h, out, 32);
             sink[0] ^= out[0];
           }
         },
         0.95);
  }

  const fs::path tmp = fs::temp_directory_path() / ("zor-vaultmere-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  {
    auto data = random_bytes(64 << 20, 2);
    const fs::path file = tmp / "blob.bin";
    {
      FILE* f = std::fopen(file.c_str(), "wb");
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
    const std::string cmd = "b3sum --num-threads 1 '" + file.string() + "' > /dev/null";
    auto shared = Bytes::copy_from(data);
    line("tree_64m", reps,
         [&] {
           auto store = MeshBlobAdapter::create(vopex::Vopex(), "bench");
           std::vector<Result<Bytes, BlobError>> items;
           items.emplace_back(shared);
           auto ref = rt->block_on(store->store_stream_tree(std::make_unique<VectorPieceStream>(std::move(items)),
                                                            ChunkingStrategy::fixed(4194304), Encoding::replicated()));
           if (!ref) std::abort();
         },
         [&] {
           if (std::system(cmd.c_str()) != 0) std::abort();
         },
         0.5);
  }

  {
    constexpr unsigned k = 10, m = 4;
    constexpr size_t len = 4 << 20;
    auto codec = *RsCodec::create(k, m);
    std::vector<std::vector<uint8_t>> data;
    for (unsigned i = 0; i < k; ++i) data.push_back(random_bytes(len, 10 + i));
    std::vector<std::span<const uint8_t>> spans(data.begin(), data.end());
    std::vector<uint8_t> tables(32 * k * m);
    ec_init_tables(k, m, const_cast<uint8_t*>(codec->matrix().data()) + k * k, tables.data());
    std::vector<std::vector<uint8_t>> out(m, std::vector<uint8_t>(len));
    std::vector<uint8_t*> src(k), dst(m);
    for (unsigned i = 0; i < k; ++i) src[i] = data[i].data();
    for (unsigned i = 0; i < m; ++i) dst[i] = out[i].data();
    std::vector<std::vector<uint8_t>> mine(m, std::vector<uint8_t>(len));
    std::vector<uint8_t*> mine_ptr;
    for (auto& b : mine) mine_ptr.push_back(b.data());
    line("rs_encode", reps, [&] { (void)*codec->encode_into(spans, mine_ptr); },
         [&] { ec_encode_data(len, k, m, tables.data(), src.data(), dst.data()); }, 0.9);
    line("rs_enc_alloc", reps, [&] { (void)*codec->encode(spans); },
         [&] { ec_encode_data(len, k, m, tables.data(), src.data(), dst.data()); }, 0.0);

    auto parity = *codec->encode(spans);
    const unsigned lost[4] = {0, 3, 6, 9};
    line("rs_rebuild", reps,
         [&] {
           std::vector<std::optional<std::vector<uint8_t>>> slots(k + m);
           for (unsigned i = 0; i < k; ++i)
             if (i != 0 && i != 3 && i != 6 && i != 9) slots[i] = data[i];
           for (unsigned i = 0; i < m; ++i) slots[k + i] = parity[i];
           if (!codec->reconstruct_data(slots)) std::abort();
         },
         [&] {
           // The same copies in, then the library's own inversion and coding.
           std::vector<std::vector<uint8_t>> have;
           std::vector<unsigned> rows;
           for (unsigned i = 0; i < k + m && rows.size() < k; ++i) {
             if (i == 0 || i == 3 || i == 6 || i == 9) continue;
             have.push_back(i < k ? data[i] : parity[i - k]);
             rows.push_back(i);
           }
           std::vector<uint8_t> sub(k * k), inv(k * k), dec(4 * k), tbl(32 * k * 4);
           for (unsigned r = 0; r < k; ++r) std::memcpy(&sub[r * k], &codec->matrix()[rows[r] * k], k);
           gf_invert_matrix(sub.data(), inv.data(), k);
           for (unsigned j = 0; j < 4; ++j) std::memcpy(&dec[j * k], &inv[lost[j] * k], k);
           ec_init_tables(k, 4, dec.data(), tbl.data());
           std::vector<std::vector<uint8_t>> rebuilt(4, std::vector<uint8_t>(len));
           std::vector<uint8_t*> s(k), d(4);
           for (unsigned r = 0; r < k; ++r) s[r] = have[r].data();
           for (unsigned j = 0; j < 4; ++j) d[j] = rebuilt[j].data();
           ec_encode_data(len, k, 4, tbl.data(), s.data(), d.data());
         },
         0.8);
  }

  {
    const auto data = Bytes::from_vector(random_bytes(256 << 20, 3));
    const auto params = FastCdcParams::make(1048576, 4194304, 16777216);
    size_t sink = 0;
    line("cdc_256m", reps,
         [&] {
           auto cutter = *CdcCutter::create(1048576, 4194304, 16777216);
           for (size_t off = 0; off < data.size(); off += 65536) {
             cutter.push(data.slice(off, std::min<size_t>(65536, data.size() - off)));
             while (auto c = cutter.next_cut()) sink += c->size();
           }
           for (auto& c : cutter.finish()) sink += c.size();
         },
         [&] {
           for (size_t off = 0; off < data.size();)
             off += fastcdc_cut(params, data.span().subspan(off));
         },
         0.9);
    if (sink == 0) std::abort();
  }

  {
    auto adapter = FileSystemAdapter::create("bench", tmp / "fs");
    auto data = random_bytes(1 << 20, 4);
    auto content = Bytes::copy_from(data);
    uint64_t n = 0;
    const fs::path refdir = tmp / "ref";
    fs::create_directories(refdir);
    line("fs_store_1m", reps * 4,
         [&] {
           data[0] = static_cast<uint8_t>(++n);
           data[1] = static_cast<uint8_t>(n >> 8);
           auto c = Bytes::copy_from(data);
           BlobRef ref(SmallRef{"file:b", blake3_of(c.span()), c.size()});
           if (!rt->block_on(adapter->store(ref, c))) std::abort();
         },
         [&] {
           const fs::path dst = refdir / ("f" + std::to_string(++n));
           const fs::path tmpf = refdir / "t.tmp";
           int fd = ::open(tmpf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
           if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
           ::fsync(fd);
           ::close(fd);
           ::rename(tmpf.c_str(), dst.c_str());
           int dfd = ::open(refdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
           ::fsync(dfd);
           ::close(dfd);
         },
         0.8);
    BlobRef ref(SmallRef{"file:b", blake3_of(content.span()), content.size()});
    if (!rt->block_on(adapter->store(ref, content))) std::abort();
    const auto path = adapter->blob_path(blake3_of(content.span()));
    std::vector<uint8_t> buf(1 << 20);
    line("fs_fetch_1m", reps * 4,
         [&] {
           rt->block_on([](std::shared_ptr<FileSystemAdapter> a, BlobRef r) -> rt::Task<void> {
             for (int i = 0; i < 16; ++i)
               if (!co_await a->fetch(r)) std::abort();
           }(adapter, ref));
         },
         [&] {
           for (int i = 0; i < 16; ++i) {
             int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
             std::vector<uint8_t> out(1 << 20);
             if (::read(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::abort();
             ::close(fd);
           }
         },
         0.9);
  }
  fs::remove_all(tmp);
  return 0;
}
