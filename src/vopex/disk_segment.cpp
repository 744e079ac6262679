#include "vopex/disk_segment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <system_error>

#include "base/endian.h"

namespace zor::vopex {
namespace fs = std::filesystem;
using platform::File;

namespace {

constexpr const char* kIdx = "idx";
constexpr const char* kDat = "dat";
constexpr const char* kTs = "ts";

// Opens (creating when missing) a data file for reading and appending,
// never through a final symlink.
Result<File, IoError> open_append(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(IoError::from_errno(errno));
  File f(fd);
  auto st = ZOR_TRY(f.status());
  if (!S_ISREG(st.st_mode)) return Err(IoError{IoError::Kind::InvalidInput, 0, "refusing non-regular file: inodes must be regular files"});
  return f;
}

Result<void, IoError> truncate_and_flush(File& f, uint64_t len, bool flush) {
  if (::ftruncate(f.fd(), static_cast<off_t>(len)) != 0) return Err(IoError::from_errno(errno));
  if (flush && ::fdatasync(f.fd()) != 0) return Err(IoError::from_errno(errno));
  return {};
}

// Writes every byte of `parts` in order with gathered writes, resuming after
// short writes and EINTR. A write that accepts no byte is a failure.
Result<void, IoError> write_gather(int fd, std::span<const std::span<const uint8_t>> parts) {
  size_t i = 0, off = 0;
  while (i < parts.size() && parts[i].size() == off) ++i, off = 0;
  while (i < parts.size()) {
    iovec iov[64];
    int n = 0;
    for (size_t j = i; j < parts.size() && n < 64; ++j) {
      size_t o = j == i ? off : 0;
      if (parts[j].size() == o) continue;
      iov[n].iov_base = const_cast<uint8_t*>(parts[j].data() + o);
      iov[n].iov_len = parts[j].size() - o;
      ++n;
    }
    ssize_t w = ::writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno));
    }
    if (w == 0) return Err(IoError::other("failed to write whole buffer"));
    size_t left = static_cast<size_t>(w);
    while (left > 0 && i < parts.size()) {
      size_t room = parts[i].size() - off;
      if (left < room) {
        off += left;
        left = 0;
      } else {
        left -= room;
        ++i;
        off = 0;
      }
    }
    while (i < parts.size() && parts[i].size() == off) ++i, off = 0;
  }
  return {};
}

Result<void, IoError> write_one(int fd, std::span<const uint8_t> data) {
  std::span<const uint8_t> parts[1] = {data};
  return write_gather(fd, parts);
}

Result<uint64_t, IoError> file_len(const File& f) {
  auto st = ZOR_TRY(f.status());
  return static_cast<uint64_t>(st.st_size);
}

// Whole content of an open file from offset 0 (it was just opened).
Result<std::vector<uint8_t>, IoError> read_all(File& f) { return f.read_to_end(SIZE_MAX); }

bool is_regular_following(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::is_regular_file(st);
}

bool is_regular_here(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_regular_file(st);
}

Result<void, IoError> make_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return Err(IoError::from_errno(errno));
  return {};
}

std::optional<uint32_t> read_manifest(const fs::path& dir) {
  auto f = platform::open_regular_nofollow(dir / "manifest", platform::OpenAccess::Read);
  if (!f) return std::nullopt;
  auto bytes = f->read_to_end(kManifestLen);
  if (!bytes) return std::nullopt;
  return decode_manifest(*bytes);
}

std::vector<uint8_t> encode_entries(std::span<const HeapEntry> entries) {
  std::vector<uint8_t> out(entries.size() * kIndexRecordLen);
  for (size_t i = 0; i < entries.size(); ++i) store_index_record(entries[i], out.data() + i * kIndexRecordLen);
  return out;
}

std::vector<uint8_t> encode_timestamps(std::span<const uint64_t> ts) {
  std::vector<uint8_t> out(ts.size() * kTimestampLen);
  for (size_t i = 0; i < ts.size(); ++i) store_le<uint64_t>(out.data() + i * kTimestampLen, ts[i]);
  return out;
}

void probe(int step) {
  if (auto f = generation_switch_probe) f(step);
}

VopexError locked_error(const fs::path& dir) {
  return VopexError::io("channel directory " + dir.string() + " is already open (locked by another handle or process)");
}

}  // namespace

uint64_t wall_clock_ns() noexcept {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (ns < 0) return 0;
  return static_cast<uint64_t>(ns) / 100 * 100;
}

fs::path channel_dir(const fs::path& persistent_dir, std::string_view name) {
  fs::path p = persistent_dir;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    if (slash > pos) p /= std::string(name.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return p;
}

bool generation_complete(const fs::path& dir, uint32_t generation) {
  fs::path g = dir / generation_dir_name(generation);
  return is_regular_following(g / kIdx) && is_regular_following(g / kDat) && is_regular_following(g / kTs);
}

Result<std::vector<uint32_t>, IoError> list_generations(const fs::path& dir) {
  std::vector<uint32_t> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Err(IoError::from_errno(ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto g = parse_generation_dir_name(it->path().filename().native());
    if (!g) continue;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_directory(st)) continue;
    out.push_back(*g);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

Result<void, IoError> durable_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(IoError::from_errno(errno));
  return platform::fsync_dir(to.parent_path());
}

Result<void, IoError> write_manifest(const fs::path& dir, uint32_t generation) {
  fs::path tmp = dir / "manifest.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(IoError::from_errno(errno));
  File f(fd);
  auto m = encode_manifest(generation);
  ZOR_TRY(f.write_all(m));
  probe(11);
  ZOR_TRY(f.sync());
  ZOR_TRY(f.close());
  probe(12);
  if (::rename(tmp.c_str(), (dir / "manifest").c_str()) != 0) return Err(IoError::from_errno(errno));
  probe(13);
  ZOR_TRY(platform::fsync_dir(dir));
  probe(14);
  return {};
}

void remove_generation(const fs::path& dir, uint32_t generation) noexcept {
  std::error_code ec;
  fs::remove_all(dir / generation_dir_name(generation), ec);
}

void remove_stale_generations(const fs::path& dir, uint32_t keep) noexcept {
  auto gens = list_generations(dir);
  if (!gens) return;
  for (uint32_t g : *gens)
    if (g != keep) remove_generation(dir, g);
  platform::remove_file_ignoring_errors(dir / "manifest.tmp");
}

Result<DiskSegment::Opened, VopexError> DiskSegment::open(const fs::path& persistent_dir, std::string_view name,
                                                          uint64_t fsync_every_n, uint64_t fsync_every_bytes) {
  auto io = [](const IoError& e) { return VopexError::io(e); };
  const fs::path dir = channel_dir(persistent_dir, name);
  if (auto r = platform::ensure_dir_owner_only(dir); !r) return Err(io(r.error()));

  // Pick the generation: a valid manifest naming a complete one, else the
  // largest complete one, else the legacy flat files, else a fresh start.
  uint32_t gen = 0;
  if (auto m = read_manifest(dir); m && generation_complete(dir, *m)) gen = *m;
  if (gen == 0) {
    auto gens = list_generations(dir);
    if (!gens) return Err(io(gens.error()));
    for (uint32_t g : *gens)
      if (generation_complete(dir, g)) {
        gen = g;
        (void)write_manifest(dir, g);
        break;
      }
  }
  if (gen == 0) {
    bool legacy = is_regular_here(dir / kIdx) || is_regular_here(dir / kDat) || is_regular_here(dir / kTs);
    fs::path g1 = dir / generation_dir_name(1);
    if (auto r = make_dir(g1); !r) return Err(io(r.error()));
    if (legacy) {
      for (const char* n : {kIdx, kDat, kTs})
        if (is_regular_here(dir / n))
          if (auto r = durable_rename(dir / n, g1 / n); !r) return Err(io(r.error()));
    }
    if (auto r = write_manifest(dir, 1); !r) return Err(io(r.error()));
    gen = 1;
  }
  const fs::path gdir = dir / generation_dir_name(gen);
  if (auto r = make_dir(gdir); !r) return Err(io(r.error()));

  // The index handle carries the directory's lock: taken before anything
  // is read or repaired, so a second opener never sees a half-repaired log.
  auto idx = open_append(gdir / kIdx);
  if (!idx) return Err(io(idx.error()));
  auto locked = idx->try_lock_exclusive();
  if (!locked) return Err(io(locked.error()));
  if (!*locked) return Err(locked_error(dir));
  auto dat = open_append(gdir / kDat);
  if (!dat) return Err(io(dat.error()));
  auto ts = open_append(gdir / kTs);
  if (!ts) return Err(io(ts.error()));

  auto idx_bytes = read_all(*idx);
  if (!idx_bytes) return Err(io(idx_bytes.error()));
  auto payload = read_all(*dat);
  if (!payload) return Err(io(payload.error()));

  // Rule 1: a partial last record.
  size_t n = idx_bytes->size() / kIndexRecordLen;
  if (idx_bytes->size() % kIndexRecordLen != 0)
    if (auto r = truncate_and_flush(*idx, n * kIndexRecordLen, true); !r) return Err(io(r.error()));
  std::vector<IndexRecord> recs(n);
  for (size_t i = 0; i < n; ++i)
    recs[i] = decode_index_record(std::span<const uint8_t, kIndexRecordLen>(idx_bytes->data() + i * kIndexRecordLen, kIndexRecordLen));
  idx_bytes->clear();
  idx_bytes->shrink_to_fit();

  // Rule 2: a torn tail — dat records whose payload runs past "dat".
  const uint64_t dat_size = payload->size();
  std::optional<size_t> cut_at;
  for (size_t i = n; i-- > 0;) {
    if (recs[i].is_inline()) continue;
    if (uint64_t{recs[i].payload_offset} + recs[i].payload_len > dat_size) {
      cut_at = i;
    } else {
      break;
    }
  }
  if (cut_at) {
    n = *cut_at;
    recs.resize(n);
    if (auto r = truncate_and_flush(*idx, n * kIndexRecordLen, true); !r) return Err(io(r.error()));
  }

  // Rule 3: payload bytes past the last record's end.
  uint64_t m = 0;
  for (const auto& r : recs)
    if (!r.is_inline()) m = std::max<uint64_t>(m, uint64_t{r.payload_offset} + r.payload_len);
  if (m < payload->size()) {
    if (auto r = truncate_and_flush(*dat, m, true); !r) return Err(io(r.error()));
    payload->resize(m);
  }

  // Rule 4: timestamps, usable only when there is one per record.
  auto ts_bytes = read_all(*ts);
  if (!ts_bytes) return Err(io(ts_bytes.error()));
  const bool ts_usable = ts_bytes->size() >= n * kTimestampLen;

  // Rule 5: verification, record by record.
  Reloaded out;
  out.entries.reserve(n);
  std::vector<uint64_t> kept_ts;
  const uint64_t now = wall_clock_ns();
  for (size_t i = 0; i < n; ++i) {
    const auto& r = recs[i];
    bool ok;
    if (r.is_inline()) {
      ok = payload_checksum(inline_payload(r).span()) == r.checksum();
    } else {
      uint64_t end = uint64_t{r.payload_offset} + r.payload_len;
      ok = end <= payload->size() &&
           payload_checksum(std::span<const uint8_t>(payload->data() + r.payload_offset, r.payload_len)) == r.checksum();
    }
    if (!ok) continue;
    out.entries.push_back(r);
    kept_ts.push_back(ts_usable ? load_le<uint64_t>(ts_bytes->data() + i * kTimestampLen) : now);
  }
  size_t verified = out.entries.size();
  // Rule 6: strictly increasing sequence numbers.
  for (size_t k = 1; k < out.entries.size(); ++k)
    if (out.entries[k].seq <= out.entries[k - 1].seq) {
      out.entries.resize(k);
      kept_ts.resize(k);
      break;
    }
  out.dropped = static_cast<uint32_t>(n - out.entries.size());
  out.timestamps = std::move(kept_ts);

  auto seg = std::shared_ptr<DiskSegment>(new DiskSegment());
  seg->dir_ = dir;
  seg->every_n_ = fsync_every_n;
  seg->every_bytes_ = fsync_every_bytes;
  seg->generation_ = gen;
  seg->h_.idx = std::make_shared<File>(std::move(*idx));
  seg->h_.dat = std::make_shared<File>(std::move(*dat));
  seg->h_.ts = std::make_shared<File>(std::move(*ts));

  if (verified != n || out.entries.size() != verified) {
    // Records were dropped in the middle or cut by the order rule: the files
    // must hold exactly the kept log, or the next open would pair
    // timestamps wrongly and cut again at the same place, dropping what was
    // appended since. Rewrite it whole as the next generation.
    if (gen == UINT32_MAX)
      return Err(VopexError::io("compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to reset)"));
    // Payload bytes past the last kept record would be cut by the next open.
    uint64_t kept_end = 0;
    for (const auto& r : out.entries)
      if (!r.is_inline()) kept_end = std::max<uint64_t>(kept_end, uint64_t{r.payload_offset} + r.payload_len);
    payload->resize(kept_end);
    const std::span<const uint8_t> dat[1] = {*payload};
    ZOR_TRY(seg->switch_to_generation(gen + 1, out.entries, dat, out.timestamps));
    out.rewrote = true;
  } else if (!ts_usable || ts_bytes->size() != out.entries.size() * kTimestampLen) {
    // "ts" must pair one stamp with each record by position: cut the stale
    // excess (also when nothing is kept), or rewrite it when it was short.
    auto& tsf = *seg->h_.ts;
    if (ts_usable) {
      (void)truncate_and_flush(tsf, out.entries.size() * kTimestampLen, false);
    } else if (truncate_and_flush(tsf, 0, false)) {
      auto bytes = encode_timestamps(out.timestamps);
      if (!write_one(tsf.fd(), bytes)) (void)truncate_and_flush(tsf, 0, false);
    }
  }
  ts_bytes->clear();

  {
    std::lock_guard lk(seg->mu_);
    auto l1 = file_len(*seg->h_.idx);
    auto l2 = file_len(*seg->h_.dat);
    auto l3 = file_len(*seg->h_.ts);
    if (!l1) return Err(io(l1.error()));
    if (!l2) return Err(io(l2.error()));
    if (!l3) return Err(io(l3.error()));
    seg->idx_len_ = *l1;
    seg->dat_len_ = *l2;
    seg->ts_len_ = *l3;
  }
  remove_stale_generations(dir, seg->generation());
  out.payload = std::move(*payload);
  return Opened{std::move(seg), std::move(out)};
}

DiskSegment::Handles DiskSegment::handles() const {
  std::lock_guard lk(mu_);
  return h_;
}

uint32_t DiskSegment::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}
uint64_t DiskSegment::dat_len() const {
  std::lock_guard lk(mu_);
  return dat_len_;
}
uint64_t DiskSegment::idx_len() const {
  std::lock_guard lk(mu_);
  return idx_len_;
}
uint64_t DiskSegment::ts_len() const {
  std::lock_guard lk(mu_);
  return ts_len_;
}

void DiskSegment::cut(File& f, uint64_t len) {
  if (::ftruncate(f.fd(), static_cast<off_t>(len)) != 0) poisoned_.store(true, std::memory_order_release);
}

Result<void, VopexError> DiskSegment::append(std::span<const std::span<const uint8_t>> payloads, uint64_t dat_total,
                                             std::span<const uint8_t> idx_bytes, std::span<const uint8_t> ts_bytes) {
  if (poisoned()) return Err(VopexError::io(kPoisonedText));
  std::lock_guard lk(mu_);
  const uint64_t dat0 = dat_len_, idx0 = idx_len_, ts0 = ts_len_;
  if (dat_total > 0) {
    if (auto r = write_gather(h_.dat->fd(), payloads); !r) {
      cut(*h_.dat, dat0);
      return Err(VopexError::io(r.error()));
    }
    dat_len_ += dat_total;
  }
  if (auto r = write_one(h_.idx->fd(), idx_bytes); !r) {
    cut(*h_.idx, idx0);
    cut(*h_.dat, dat0);
    dat_len_ = dat0;
    return Err(VopexError::io(r.error()));
  }
  idx_len_ += idx_bytes.size();
  if (auto r = write_one(h_.ts->fd(), ts_bytes); !r) {
    cut(*h_.ts, ts0);
    cut(*h_.idx, idx0);
    cut(*h_.dat, dat0);
    idx_len_ = idx0;
    dat_len_ = dat0;
    return Err(VopexError::io(r.error()));
  }
  ts_len_ += ts_bytes.size();
  appended_.fetch_add(1, std::memory_order_release);
  const uint64_t events = idx_bytes.size() / kIndexRecordLen;
  count_flush(events, dat_total + 28 * events);
  return {};
}

void DiskSegment::count_flush(uint64_t events, uint64_t bytes) {
  if (every_n_ != 0) {
    uint64_t a = appends_since_sync_.fetch_add(events) + events;
    if (a >= every_n_) {
      appends_since_sync_.store(0);
      if (every_bytes_ != 0) {
        uint64_t b = bytes_since_sync_.fetch_add(bytes) + bytes;
        if (b >= every_bytes_) bytes_since_sync_.store(0);
      }
      fsync_signal_.notify_one();
    }
    return;
  }
  if (every_bytes_ != 0) {
    uint64_t b = bytes_since_sync_.fetch_add(bytes) + bytes;
    if (b >= every_bytes_) {
      bytes_since_sync_.store(0);
      fsync_signal_.notify_one();
    }
  }
}

Result<void, VopexError> DiskSegment::sync() {
  const uint64_t want = appended_.load(std::memory_order_acquire);
  std::unique_lock g(sync_mu_);
  for (;;) {
    if (synced_ >= want) return {};  // a sync that started after our appends succeeded
    if (!syncing_) break;
    sync_done_.wait(g);
  }
  syncing_ = true;
  const uint64_t covers = appended_.load(std::memory_order_acquire);
  g.unlock();
  Handles h = handles();
  const int fds[] = {h.dat->fd(), h.idx->fd(), h.ts->fd()};
  const int err = platform::fdatasync_together(fds);
  if (err == 0) bytes_since_sync_.store(0);
  g.lock();
  syncing_ = false;
  if (err == 0) synced_ = std::max(synced_, covers);
  sync_done_.notify_all();
  if (err != 0) return Err(VopexError::io(IoError::from_errno(err)));
  return {};
}

Result<void, VopexError> DiskSegment::switch_to_generation(uint32_t generation, std::span<const HeapEntry> entries,
                                                           std::span<const std::span<const uint8_t>> dat,
                                                           std::span<const uint64_t> timestamps) {
  auto io = [](const IoError& e) { return VopexError::io(e); };
  const fs::path gdir = dir_ / generation_dir_name(generation);
  remove_generation(dir_, generation);  // a leftover of an earlier attempt
  if (auto r = make_dir(gdir); !r) return Err(io(r.error()));
  probe(1);
  auto fail = [&](VopexError e) -> Result<void, VopexError> {
    remove_generation(dir_, generation);
    return Err(std::move(e));
  };
  auto idx = open_append(gdir / kIdx);
  if (!idx) return fail(io(idx.error()));
  auto locked = idx->try_lock_exclusive();
  if (!locked) return fail(io(locked.error()));
  if (!*locked) return fail(locked_error(dir_));
  probe(2);
  auto datf = open_append(gdir / kDat);
  if (!datf) return fail(io(datf.error()));
  auto tsf = open_append(gdir / kTs);
  if (!tsf) return fail(io(tsf.error()));
  probe(3);
  auto idx_bytes = encode_entries(entries);
  auto ts_bytes = encode_timestamps(timestamps);
  int step = 4;
  uint64_t dat_len = 0;
  for (const auto& part : dat) dat_len += part.size();
  const std::span<const uint8_t> idx_part[1] = {idx_bytes}, ts_part[1] = {ts_bytes};
  for (auto [f, parts] : {std::pair<File*, std::span<const std::span<const uint8_t>>>{&*idx, idx_part},
                          {&*datf, dat},
                          {&*tsf, ts_part}}) {
    if (auto r = write_gather(f->fd(), parts); !r) return fail(io(r.error()));
    probe(step++);
    if (::fdatasync(f->fd()) != 0) return fail(io(IoError::from_errno(errno)));
    probe(step++);
  }
  if (auto r = platform::fsync_dir(gdir); !r) return fail(io(r.error()));
  probe(10);
  if (auto r = write_manifest(dir_, generation); !r) return fail(io(r.error()));
  uint32_t old;
  {
    std::lock_guard lk(mu_);
    old = generation_;
    h_.idx = std::make_shared<File>(std::move(*idx));
    h_.dat = std::make_shared<File>(std::move(*datf));
    h_.ts = std::make_shared<File>(std::move(*tsf));
    idx_len_ = idx_bytes.size();
    dat_len_ = dat_len;
    ts_len_ = ts_bytes.size();
    generation_ = generation;
  }
  probe(15);
  remove_generation(dir_, old);
  probe(16);
  return {};
}

}  // namespace zor::vopex
