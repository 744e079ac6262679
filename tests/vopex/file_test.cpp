#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.h"
#include "vopex/manager.h"

namespace zor::vopex {
namespace file_test {

channel::ChannelName chan(std::string_view s) { return *channel::ChannelName::make(s); }
std::span<const uint8_t> sp(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::shared_ptr<VopexFile> heap_file(uint64_t tail_buffer = 1024) {
  Vopex v;
  VopexFileConfig c;
  c.tail_buffer = tail_buffer;
  c.heap_capacity_hint = 0;
  return *v.open_file(chan("t/heap"), c);
}

// Drains a tail that has already ended (or will without more appends):
// the events' seqs, then the terminal error kind (or -1 for a plain end).
struct Drained {
  std::vector<uint64_t> seqs;
  int terminal = -1;
};
Drained drain(TailReader& r) {
  Drained d;
  while (auto it = r.next()) {
    if (auto* e = std::get_if<VopexEvent>(&*it)) {
      EXPECT_EQ(d.terminal, -1) << "event after the terminal item";
      d.seqs.push_back(e->seq);
    } else {
      EXPECT_EQ(d.terminal, -1) << "two terminal items";
      d.terminal = static_cast<int>(std::get<VopexError>(*it).kind);
    }
  }
  return d;
}
constexpr int kLagged = static_cast<int>(VopexError::Kind::Lagged);
constexpr int kClosed = static_cast<int>(VopexError::Kind::Closed);

TEST(VopexFile, OpenTwiceSharesOneFile) {
  Vopex v;
  auto a = *v.open_file(chan("a/b"), {});
  auto b = *v.open_file(chan("a/b"), {});
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(*a->append(sp("x")), 0u);
  EXPECT_EQ(*b->append(sp("")), 1u);
  auto evs = b->read_range(0, 10);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].payload.view(), "x");
  EXPECT_EQ(evs[1].payload_len, 0u);
  EXPECT_EQ(evs[1].checksum(), 0x08D394C2u);
  EXPECT_EQ(a->next_seq(), 2u);
  EXPECT_TRUE(a->read_range(5, 5).empty());
  EXPECT_TRUE(a->read_range(7, 3).empty());
}

TEST(VopexFile, PersistentWithoutDirectoryRefusedThenHeapOpens) {
  Vopex v;
  VopexFileConfig c;
  c.persistent = true;
  auto r = v.open_file(chan("p/q"), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "channel error: config.persistent=true requires Vopex::with_persistent_dir(...)");
  EXPECT_TRUE(v.open_file(chan("p/q"), {}));
}

TEST(VopexFile, AccessGuardRefuses) {
  VopexOptions o;
  o.access_guard = [](const channel::ChannelName& n) { return n.str() != "no"; };
  Vopex v(o);
  EXPECT_EQ(v.open_file(chan("no"), {}).error(), VopexError::unauthorized());
  EXPECT_TRUE(v.open_file(chan("yes"), {}));
}

TEST(VopexFile, OffsetLimitSingleVersusBatch) {
  auto f = heap_file();
  f->with_state([](FileState& s, uint64_t&) { s.segment = HeapSegment::adopt({}, 4294967290ull); });
  std::string p(100, 'p');
  EXPECT_TRUE(f->append(sp(p)));  // only the start must fit 32 bits
  EXPECT_EQ(f->append(sp(p)).error(), VopexError::segment_offset_overflow(4294967390ull));
  auto g = heap_file();
  g->with_state([](FileState& s, uint64_t&) { s.segment = HeapSegment::adopt({}, 4294967290ull); });
  std::vector<Bytes> batch = {Bytes::copy_from(p)};
  EXPECT_EQ(g->append_batch(batch).error(), VopexError::segment_offset_overflow(4294967390ull));
  EXPECT_EQ(g->next_seq(), 0u);  // a refused append numbers nothing
}

TEST(VopexFile, BatchRulesAndGuard) {
  auto f = heap_file();
  EXPECT_EQ(*f->append_batch({}), std::nullopt);
  EXPECT_EQ(f->next_seq(), 0u);
  std::vector<Bytes> b = {Bytes::copy_from(std::string_view("a")), Bytes::copy_from(std::string_view("bb"))};
  EXPECT_EQ(f->append_batch_expecting(1, b).error(), VopexError::seq_mismatch(1, 0));
  EXPECT_EQ(*f->append_batch_expecting(0, b), 0u);
  EXPECT_EQ(*f->append_batch_expecting(99, {}), std::nullopt);
  EXPECT_EQ(*f->append_batch(b), 2u);
  auto evs = f->read_range(0, 4);
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[3].payload.view(), "bb");
  EXPECT_EQ(evs[3].payload_offset, 4u);  // a(0) bb(1) a(3) bb(4)
  ASSERT_TRUE(f->close());
  EXPECT_EQ(f->append_batch({}).error(), VopexError::closed());
  EXPECT_EQ(f->append(sp("z")).error(), VopexError::closed());
  EXPECT_EQ(f->read_range(0, 4).size(), 4u);  // a closed file still reads
}

TEST(VopexFile, TailBackfillThenLiveWithoutGapOrRepeat) {
  auto f = heap_file();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f->append(sp("x")));
  auto t = f->tail(1);
  auto high = f->tail(10);  // silent until seq 10
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f->append(sp("y")));
  ASSERT_TRUE(f->close());
  auto d = drain(t);
  EXPECT_EQ(d.seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(d.terminal, kClosed);
  auto dh = drain(high);
  EXPECT_TRUE(dh.seqs.empty());
  EXPECT_EQ(dh.terminal, kClosed);
  auto late = f->tail(0);
  EXPECT_EQ(drain(late).terminal, kClosed);
  EXPECT_TRUE(f->close());  // second close: nothing more
}

TEST(VopexFile, LaggingTailEndsWithLaggedNeverSilently) {
  auto f = heap_file(4);
  auto t = f->tail(0);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(f->append(sp("e")));
  auto d = drain(t);  // ended at the 5th event: the reserved place held Lagged
  EXPECT_EQ(d.seqs, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(d.terminal, kLagged);
}

TEST(VopexFile, TailRefusalsByBackfill) {
  auto f = heap_file(4);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f->append(sp("e")));
  auto over = f->tail(0);  // 5 to backfill, room for 4
  auto d = drain(over);
  EXPECT_TRUE(d.seqs.empty());
  EXPECT_EQ(d.terminal, kLagged);
  auto fits = f->tail(1);
  bool ended = false;
  int n = 0;
  while (fits.try_next(ended)) ++n;
  EXPECT_EQ(n, 4);
  EXPECT_FALSE(ended);
  // Entries before 2 evicted: a tail from 0 would miss events.
  f->with_state([](FileState& s, uint64_t&) {
    s.entries.erase(s.entries.begin(), s.entries.begin() + 2);
    s.timestamps.erase(s.timestamps.begin(), s.timestamps.begin() + 2);
  });
  auto missed = f->tail(1);
  EXPECT_EQ(drain(missed).terminal, kLagged);
  f->with_state([](FileState& s, uint64_t&) {
    s.entries.clear();
    s.timestamps.clear();
  });
  auto gone = f->tail(4);  // nothing retained and 4 < next_seq 5
  EXPECT_EQ(drain(gone).terminal, kLagged);
}

TEST(VopexFile, DroppedReaderIsRemovedAtTheNextEvent) {
  auto f = heap_file();
  { auto t = f->tail(0); }
  ASSERT_TRUE(f->append(sp("a")));
  EXPECT_EQ(f->with_state([](FileState& s, uint64_t&) { return s.subscribers.size(); }), 0u);
}

TEST(VopexFile, ConcurrentAppendersAndTailReaders) {
  auto f = heap_file(1 << 20);
  constexpr int kPer = 2000;
  auto t1 = f->tail(0);
  auto rt = rt::Runtime::create({.worker_threads = 2});
  auto async_tail = f->tail(0);
  auto h = rt->spawn([](TailReader r) -> rt::Task<uint64_t> {
    uint64_t n = 0, expect = 0;
    while (auto it = co_await r.next_async()) {
      auto* e = std::get_if<VopexEvent>(&*it);
      if (!e) break;
      if (e->seq != expect++) co_return UINT64_MAX;
      ++n;
    }
    co_return n;
  }(std::move(async_tail)));
  std::vector<std::thread> ws;
  for (int w = 0; w < 2; ++w)
    ws.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) {
        if (i % 2) {
          std::vector<Bytes> b = {Bytes::copy_from(std::string_view("b1")), Bytes::copy_from(std::string_view("b2"))};
          ASSERT_TRUE(f->append_batch(b));
        } else {
          ASSERT_TRUE(f->append(sp("single")));
        }
        if (i % 97 == 0) (void)f->read_range(0, 5);
      }
    });
  for (auto& w : ws) w.join();
  ASSERT_TRUE(f->close());
  auto d = drain(t1);
  const uint64_t total = 2 * (kPer / 2) * 3;
  ASSERT_EQ(d.seqs.size(), total);
  for (uint64_t i = 0; i < total; ++i) ASSERT_EQ(d.seqs[i], i);
  EXPECT_EQ(d.terminal, kClosed);
  EXPECT_EQ(rt->block_on(h.join()).value(), total);
}

TEST(VopexFile, HugeTailBufferAllocatesNothingUpFront) {
  auto f = heap_file((1ull << 61) - 1);
  auto t = f->tail(0);
  ASSERT_TRUE(f->append(sp("one")));
  ASSERT_TRUE(f->close());
  auto d = drain(t);
  EXPECT_EQ(d.seqs, std::vector<uint64_t>{0});
  EXPECT_EQ(d.terminal, kClosed);
}

TEST(VopexFile, HeapCapacityHintIsCapped) {
  Vopex v;
  VopexFileConfig c;
  c.heap_capacity_hint = 1ull << 30;
  auto f = *v.open_file(chan("cap"), c);
  EXPECT_EQ(f->with_state([](FileState& s, uint64_t&) { return s.segment.capacity(); }), kMaxHeapCapacityHint);
}

}  // namespace file_test
}  // namespace zor::vopex
