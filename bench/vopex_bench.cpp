// links: zor_vopex
//
// Persistent Vopex appends and reopen against the plain file work they
// cannot avoid, on the same file system (a fresh directory under $TMPDIR
// or /tmp), repetitions interleaved, ratio = ours / reference throughput:
//   - append_1k: one 1 KiB event per append, FsyncPolicy::Never, against
//     three write(2) calls per event (payload, 20-byte record, 8-byte time)
//     to three append-mode files;
//   - batch64_1k: batches of 64 such events against three writes per batch
//     (goal >= 0.8); the reference writes "dat" with one gathered write of
//     the 64 payloads ours is handed, from their own memory, not from one
//     64 KiB buffer laid out in advance (that leaves out the gathering a
//     batch of separate events needs);
//   - append_sync: one append and sync() per event against write +
//     fdatasync of one file (the format flushes three files, so the
//     ceiling is about a third);
//   - reopen: opening a log of ZOR_BENCH_VOPEX_REOPEN_MIB MiB (1024) of
//     1 KiB events against reading its files and hashing the payload bytes
//     with XXH3 (page cache warm for both).
// Usage: vopex_bench [repetitions]   (default 5)
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../bench/report.h"
#include "base/hash.h"
#include "vopex/manager.h"

namespace {

using namespace zor;
using namespace zor::vopex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path fresh_dir(const fs::path& root, const std::string& name) {
  static int n = 0;
  fs::path p = root / (name + std::to_string(n++));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

VopexFileConfig persistent_config() {
  VopexFileConfig c;
  c.persistent = true;
  return c;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The payloads of a batch as ours is handed them: `batch` Bytes of 1 KiB
// (sharing one buffer). The reference writes "dat" from the same memory.
std::vector<Bytes> batch_payloads(size_t batch) {
  std::vector<uint8_t> payload(1024, 0x42);
  return std::vector<Bytes>(batch, Bytes::copy_from(std::span<const uint8_t>(payload)));
}

// Events per second of `events` appends (in batches of `batch`), optionally
// syncing after each.
double ours_append(const fs::path& root, size_t events, size_t batch, bool sync_each) {
  fs::path dir = fresh_dir(root, "ours");
  VopexOptions o;
  o.persistent_dir = dir;
  Vopex v(o);
  auto f = *v.open_file(*channel::ChannelName::make("bench/log"), persistent_config());
  std::vector<uint8_t> payload(1024, 0x42);
  const std::vector<Bytes> b = batch_payloads(batch);
  auto t0 = Clock::now();
  for (size_t i = 0; i < events; i += batch) {
    if (batch == 1) {
      if (!f->append(payload)) std::abort();
    } else if (!f->append_batch(b)) {
      std::abort();
    }
    if (sync_each && !f->sync()) std::abort();
  }
  double rate = static_cast<double>(events) / seconds_since(t0);
  fs::remove_all(dir);
  return rate;
}

void write_all(int fd, const void* p, size_t n) {
  if (::write(fd, p, n) != static_cast<ssize_t>(n)) std::abort();
}

double ref_append(const fs::path& root, size_t events, size_t batch, bool sync_each) {
  fs::path dir = fresh_dir(root, "ref");
  int dat = ::open((dir / "dat").c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  int idx = ::open((dir / "idx").c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  int ts = ::open((dir / "ts").c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::vector<Bytes> payloads = batch_payloads(batch);
  std::vector<iovec> iov;
  for (const Bytes& p : payloads) iov.push_back(iovec{const_cast<uint8_t*>(p.data()), p.size()});
  const size_t dat_len = 1024 * batch;
  std::vector<uint8_t> rec(20 * batch, 1), stamp(8 * batch, 2);
  auto t0 = Clock::now();
  for (size_t i = 0; i < events; i += batch) {
    if (::writev(dat, iov.data(), static_cast<int>(iov.size())) != static_cast<ssize_t>(dat_len)) std::abort();
    if (sync_each) {
      if (::fdatasync(dat) != 0) std::abort();
      continue;
    }
    write_all(idx, rec.data(), rec.size());
    write_all(ts, stamp.data(), stamp.size());
  }
  double rate = static_cast<double>(events) / seconds_since(t0);
  ::close(dat);
  ::close(idx);
  ::close(ts);
  fs::remove_all(dir);
  return rate;
}

std::vector<uint8_t> read_whole(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> out(fs::file_size(p));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r <= 0) std::abort();
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return out;
}

// `goal`: the least acceptable median ratio, 0 for none.
void line(const char* name, const std::vector<double>& ours, const std::vector<double>& ref, const char* unit,
          double goal) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / ref[i]);
  char goal_text[32] = "(no goal)";
  if (goal > 0) std::snprintf(goal_text, sizeof goal_text, "(goal >= %.1f)", goal);
  std::printf("%-44s %14.0f %14.0f %s  %s  %s\n", name, bench::spread(ours).median, bench::spread(ref).median, unit,
              bench::fmt(bench::spread(ratios)).c_str(), goal_text);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  const char* tmp = std::getenv("TMPDIR");
  fs::path root = fresh_dir(tmp ? tmp : "/tmp", "vopex-bench-");
  const char* mib_env = std::getenv("ZOR_BENCH_VOPEX_REOPEN_MIB");
  const size_t reopen_mib = mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024;
  std::printf("load average %s; ratio = ours / reference, min/median/max over %d interleaved repetitions\n",
              bench::load_average().c_str(), reps);
  std::printf("%-44s %14s %14s %s  %s\n", "case", "ours", "reference", "unit ", "ratio");

  struct Case {
    const char* name;
    size_t events, batch;
    bool sync;
    double goal;
  };
  for (Case c : {Case{"append 1 KiB, Never vs 3 writes/event", 20000, 1, false, 0},
                 Case{"batch 64 x 1 KiB vs 3 writes/batch", 64 * 1000, 64, false, 0.8},
                 Case{"append+sync vs write+fdatasync (3 files flushed)", 300, 1, true, 0}}) {
    std::vector<double> ours, ref;
    for (int r = 0; r < reps; ++r) {
      ours.push_back(ours_append(root, c.events, c.batch, c.sync));
      ref.push_back(ref_append(root, c.events, c.batch, c.sync));
    }
    line(c.name, ours, ref, "ev/s", c.goal);
  }

  // Reopen: build the log once, then alternate opening it and reading it.
  fs::path dir = fresh_dir(root, "reopen");
  const size_t events = reopen_mib * 1024;
  {
    VopexOptions o;
    o.persistent_dir = dir;
    Vopex v(o);
    auto f = *v.open_file(*channel::ChannelName::make("bench/log"), persistent_config());
    std::vector<uint8_t> payload(1024);
    std::vector<Bytes> b;
    for (size_t i = 0; i < 64; ++i) {
      for (auto& x : payload) x = static_cast<uint8_t>(i * 7 + (&x - payload.data()));
      b.push_back(Bytes::copy_from(std::span<const uint8_t>(payload)));
    }
    for (size_t i = 0; i < events; i += 64)
      if (!f->append_batch(b)) std::abort();
  }
  fs::path gen = dir / "bench" / "log" / "v0000000001";
  std::vector<double> ours, ref;
  for (int r = 0; r < reps; ++r) {
    {
      VopexOptions o;
      o.persistent_dir = dir;
      Vopex v(o);
      auto t0 = Clock::now();
      auto f = *v.open_file(*channel::ChannelName::make("bench/log"), persistent_config());
      if (f->len() != events) std::abort();
      ours.push_back(static_cast<double>(reopen_mib) / seconds_since(t0));
    }
    auto t0 = Clock::now();
    auto idx = read_whole(gen / "idx");
    auto dat = read_whole(gen / "dat");
    auto ts = read_whole(gen / "ts");
    volatile uint64_t h = 0;
    for (size_t off = 0; off < dat.size(); off += 1024)
      h = h + xxh3_64(std::span<const uint8_t>(dat.data() + off, std::min<size_t>(1024, dat.size() - off)));
    ref.push_back(static_cast<double>(reopen_mib) / seconds_since(t0));
  }
  char name[64];
  std::snprintf(name, sizeof name, "reopen %zu MiB vs read+XXH3", reopen_mib);
  line(name, ours, ref, "MiB/s", 0);
  fs::remove_all(root);
}
