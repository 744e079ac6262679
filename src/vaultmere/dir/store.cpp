#include "vaultmere/dir/store.h"
#include "vaultmere/dir/dir_jobs.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/utf8.h"
#include "crypto/blake3.h"
#include "platform/files.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "rt/scope.h"
#include "rt/sync.h"
#include "vaultmere/blob/hashing.h"
#include "vaultmere/blob/text.h"

namespace zor::vaultmere {

namespace fs = std::filesystem;
using dir_jobs::blocking;
using dir_jobs::io_of;

Result<BlobRef, BlobError> manifest_blob_ref(std::string uri, std::vector<ManifestChunk> chunks) {
  if (chunks.empty()) return Err(BlobError::decode_failed("manifest must carry at least one chunk"));
  if (chunks.size() > kMaxManifestChunks)
    return Err(BlobError::decode_failed(cat("manifest chunk count ", chunks.size(), " exceeds cap ", kMaxManifestChunks)));
  ZOR_TRY(validate_manifest_chunk_sizes(chunks));
  uint64_t total = 0;
  for (const auto& c : chunks) total += c.size;
  if (total > kMaxBlobSizeBytes)
    return Err(BlobError::decode_failed(cat("manifest total_size ", total, " exceeds cap ", kMaxBlobSizeBytes)));
  return BlobRef(ManifestRef{std::move(uri), Encoding::replicated(), std::move(chunks), total});
}

Result<BlobRef, BlobError> payload_blob_ref(std::span<const uint8_t> content) {
  if (content.size() > kMaxBlobSizeBytes)
    return Err(BlobError::decode_failed(cat("payload size ", content.size(), " exceeds cap ", kMaxBlobSizeBytes)));
  const Hash32 whole = blake3_of(content);
  std::string uri = "mesh://" + hash_hex(whole);
  if (content.size() <= kBlobChunkSizeBytes) return BlobRef(SmallRef{std::move(uri), whole, content.size()});
  std::vector<ManifestChunk> chunks;
  for (size_t off = 0; off < content.size(); off += kBlobChunkSizeBytes) {
    const size_t n = std::min<size_t>(kBlobChunkSizeBytes, content.size() - off);
    chunks.push_back({blake3_of(content.subspan(off, n)), static_cast<uint32_t>(n)});
  }
  return manifest_blob_ref(std::move(uri), std::move(chunks));
}

namespace {

struct WalkEntry {
  enum class Kind : uint8_t { File, Dir, Symlink };
  std::string rel_path;
  fs::path full;
  Kind kind = Kind::File;
  uint64_t size = 0;
};

std::string rel_text(const fs::path& root, const fs::path& full) {
  auto rel = full.lexically_relative(root);
  if (rel.empty()) rel = full;
  std::string out;
  for (const auto& part : rel) {
    const auto s = part.string();
    if (s.empty() || s == "." || s == ".." || s == "/") continue;
    if (!out.empty()) out += '/';
    out += utf8_lossy(s);
  }
  return out;
}

Result<void, DirTransferError> walk(const fs::path& root, const fs::path& dir, std::vector<WalkEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(io_of(ec, dir));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(io_of(ec, dir));
    const fs::path full = it->path();
    const auto st = fs::symlink_status(full, ec);
    if (ec) return Err(io_of(ec, full));
    WalkEntry e;
    e.full = full;
    e.rel_path = rel_text(root, full);
    if (fs::is_symlink(st)) {
      e.kind = WalkEntry::Kind::Symlink;
    } else if (fs::is_directory(st)) {
      e.kind = WalkEntry::Kind::Dir;
    } else {
      e.kind = WalkEntry::Kind::File;
      if (fs::is_regular_file(st)) e.size = fs::file_size(full, ec);
      ec.clear();
    }
    const bool descend = e.kind == WalkEntry::Kind::Dir;
    out.push_back(std::move(e));
    if (descend) ZOR_TRY(walk(root, full, out));
  }
  if (ec) return Err(io_of(ec, dir));
  return {};
}

struct Run {
  std::shared_ptr<MeshBlobAdapter> adapter;
  rt::Semaphore slots{kDirStoreParallelism};
  rt::Semaphore bytes{kDirStoreByteBudget};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<DirEntry> entries;
  std::optional<DirTransferError> failure;

  void finish(Result<std::optional<DirEntry>, DirTransferError> r) {
    std::lock_guard lk(mu);
    if (!r) {
      stop.store(true, std::memory_order_release);
      if (!failure) failure = std::move(r).error();
    } else if (*r) {
      entries.push_back(std::move(**r));
    }
  }
};

// One 4 MiB piece of an open file, read to the piece's end or the file's,
// with its hash; the whole-file hash is carried along.
struct Piece {
  std::vector<uint8_t> data;
  Hash32 hash{};
};

struct ChunkedRead {
  platform::File file;
  crypto::Blake3Hasher whole;
  uint64_t total = 0;
};

Result<Piece, DirTransferError> read_piece(ChunkedRead& st, const fs::path& path) {
  Piece p;
  p.data.resize(kBlobChunkSizeBytes);
  size_t got = 0;
  while (got < p.data.size()) {
    const ssize_t n = ::read(st.file.fd(), p.data.data() + got, p.data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(DirTransferError::io(IoError::from_errno(errno).display() + ": " + path.string()));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  p.data.resize(got);
  st.total += got;
  if (st.total > kMaxBlobSizeBytes)
    return Err(DirTransferError::from_blob(
        BlobError::decode_failed(cat("payload size ", st.total, " exceeds cap ", kMaxBlobSizeBytes))));
  p.hash = blake3_of(p.data);
  st.whole.update(p.data);
  return p;
}

// A file over 4 MiB: piece by piece, each stored as its chunk as soon as it
// is read.
rt::Task<Result<BlobRef, DirTransferError>> store_chunked(std::shared_ptr<MeshBlobAdapter> adapter, fs::path path) {
  auto st = std::make_shared<ChunkedRead>();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return Err(DirTransferError::io(IoError::from_errno(errno).display() + ": " + path.string()));
  st->file = platform::File(fd);
  std::vector<ManifestChunk> chunks;
  std::optional<Piece> first;  // held back: a file that shrank to 4 MiB or less is a Small blob
  while (true) {
    // The task is made in its own statement (g++ 12 and closures in a
    // co_await full-expression, see rt/task.h).
    auto next = blocking<Piece>([st, path] { return read_piece(*st, path); });
    auto piece = co_await std::move(next);
    if (!piece) co_return Err(std::move(piece).error());
    if (piece->data.empty()) break;
    chunks.push_back({piece->hash, static_cast<uint32_t>(piece->data.size())});
    if (chunks.size() == 1) {
      first = std::move(*piece);
      continue;
    }
    if (first) {
      auto ok = co_await adapter->append_chunk(first->hash, Bytes::from_vector(std::move(first->data)));
      if (!ok) co_return Err(DirTransferError::from_blob(std::move(ok).error()));
      first.reset();
    }
    auto ok = co_await adapter->append_chunk(piece->hash, Bytes::from_vector(std::move(piece->data)));
    if (!ok) co_return Err(DirTransferError::from_blob(std::move(ok).error()));
  }
  const Hash32 whole = st->whole.finalize();
  std::string uri = "mesh://" + hash_hex(whole);
  if (chunks.size() <= 1) {
    Bytes content = first ? Bytes::from_vector(std::move(first->data)) : Bytes{};
    BlobRef ref(SmallRef{std::move(uri), whole, content.size()});
    auto ok = co_await adapter->store(ref, std::move(content));
    if (!ok) co_return Err(DirTransferError::from_blob(std::move(ok).error()));
    co_return ref;
  }
  auto ref = manifest_blob_ref(std::move(uri), std::move(chunks));
  if (!ref) co_return Err(DirTransferError::from_blob(std::move(ref).error()));
  adapter->metrics().add(MeshBlobMetrics::Stored, 1);
  adapter->metrics().add(MeshBlobMetrics::BytesStored, st->total);
  co_return std::move(*ref);
}

rt::Task<Result<std::optional<DirEntry>, DirTransferError>> entry_task(std::shared_ptr<Run> run, WalkEntry e) {
  using R = std::optional<DirEntry>;
  if (run->stop.load(std::memory_order_acquire)) co_return R{};
  if (e.kind == WalkEntry::Kind::Symlink) {
    std::error_code ec;
    auto target = fs::read_symlink(e.full, ec);
    if (ec) co_return Err(io_of(ec, e.full));
    co_return R(DirEntry{e.rel_path, DirSymlink{utf8_lossy(target.string())}});
  }
  if (e.kind == WalkEntry::Kind::Dir) co_return R(DirEntry{e.rel_path, DirDir{0}});
  auto slot = co_await run->slots.acquire(1);
  if (!slot) co_return Err(DirTransferError::from_blob(BlobError::backend("dir store: semaphore closed")));
  const size_t claim = std::clamp<uint64_t>(e.size, 1, kDirStoreMaxClaim);
  auto bytes = co_await run->bytes.acquire(claim);
  if (!bytes) co_return Err(DirTransferError::from_blob(BlobError::backend("dir store: byte semaphore closed")));
  std::optional<BlobRef> ref;
  if (e.size > kBlobChunkSizeBytes) {
    auto r = co_await store_chunked(run->adapter, e.full);
    if (!r) co_return Err(std::move(r).error());
    ref = std::move(*r);
  } else {
    auto read_whole = [path = e.full]() -> Result<std::vector<uint8_t>, DirTransferError> {
      auto d = platform::read_file(path);
      if (!d) return Err(DirTransferError::io(d.error().display() + ": " + path.string()));
      return std::move(*d);
    };
    Result<std::vector<uint8_t>, DirTransferError> data = Err(DirTransferError::io(""));
    if (e.size <= kDirStoreInlineReadMax) {
      data = read_whole();
    } else {
      auto job = blocking<std::vector<uint8_t>>(read_whole);
      data = co_await std::move(job);
    }
    if (!data) co_return Err(std::move(data).error());
    if (data->size() > kBlobChunkSizeBytes) {
      // Grew since the walk: take the chunk-by-chunk road after all.
      data->clear();
      auto r = co_await store_chunked(run->adapter, e.full);
      if (!r) co_return Err(std::move(r).error());
      ref = std::move(*r);
    } else {
      auto r = payload_blob_ref(*data);
      if (!r) co_return Err(DirTransferError::from_blob(std::move(r).error()));
      auto ok = co_await run->adapter->store(*r, Bytes::from_vector(std::move(*data)));
      if (!ok) co_return Err(DirTransferError::from_blob(std::move(ok).error()));
      ref = std::move(*r);
    }
  }
  bytes = rt::SemaphorePermit();  // byte permits first, then the slot
  slot = rt::SemaphorePermit();
  co_return R(DirEntry{e.rel_path, DirFile{0, ref->encode()}});
}

rt::Task<void> run_entry(std::shared_ptr<Run> run, WalkEntry e, rt::SemaphorePermit window) {
  auto r = co_await entry_task(run, std::move(e));
  run->finish(std::move(r));
  window = rt::SemaphorePermit();
}

bool path_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

rt::Task<Result<BlobRef, DirTransferError>> store_dir(std::shared_ptr<MeshBlobAdapter> adapter, fs::path root) {
  auto walk_job = blocking<std::vector<WalkEntry>>([root]() -> Result<std::vector<WalkEntry>, DirTransferError> {
    std::vector<WalkEntry> out;
    ZOR_TRY(walk(root, root, out));
    return out;
  });
  auto walked = co_await std::move(walk_job);
  if (!walked) co_return Err(std::move(walked).error());
  std::stable_sort(walked->begin(), walked->end(), [](const auto& a, const auto& b) { return path_less(a.rel_path, b.rel_path); });

  auto run = std::make_shared<Run>();
  run->adapter = adapter;
  {
    auto handle = rt::Handle::current();
    rt::TaskScope scope(handle->executor());  // dropping store_dir aborts what it started
    rt::Semaphore window(kDirStoreParallelism);
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.reserve(walked->size());
    for (auto& e : *walked) {
      auto permit = co_await window.acquire(1);
      if (!permit) break;
      tasks.push_back(scope.spawn(run_entry(run, std::move(e), std::move(*permit))));
    }
    for (auto& t : tasks) {
      auto joined = co_await t.join();
      if (!joined) run->finish(Err(DirTransferError::io("entry task failed: " + joined.error().text)));
    }
  }
  if (run->failure) co_return Err(std::move(*run->failure));
  DirManifest manifest;
  manifest.entries = std::move(run->entries);
  std::stable_sort(manifest.entries.begin(), manifest.entries.end(),
                   [](const auto& a, const auto& b) { return path_less(a.path, b.path); });
  auto bytes = manifest.encode();
  auto ref = payload_blob_ref(bytes);
  if (!ref) co_return Err(DirTransferError::from_blob(std::move(ref).error()));
  auto ok = co_await adapter->store(*ref, Bytes::from_vector(std::move(bytes)));
  if (!ok) co_return Err(DirTransferError::from_blob(std::move(ok).error()));
  co_return std::move(*ref);
}

}  // namespace zor::vaultmere
