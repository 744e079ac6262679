// A stored state is read back without sizing anything by a count it claims:
// a few bytes that claim tens of thousands of records are refused before any
// table is sized for them. The largest single allocation made while decoding
// is watched through this binary's operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/compact.h"
#include "lanvik/memories.h"
#include "lanvik/tasks.h"

namespace decode_bounds_alloc {
std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};
}  // namespace decode_bounds_alloc

void* operator new(size_t n) {
    using decode_bounds_alloc::g_largest;
    using decode_bounds_alloc::g_watch;
    if (g_watch.load(std::memory_order_relaxed)) {
        size_t seen = g_largest.load(std::memory_order_relaxed);
        while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
        }
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The library's operator delete releases with free().

namespace zor::lanvik {
namespace decode_bounds_test {

using decode_bounds_alloc::g_largest;
using decode_bounds_alloc::g_watch;

// The largest allocation `f` makes.
template <class F>
size_t largest_allocation(F&& f) {
    g_largest.store(0);
    g_watch.store(true);
    f();
    g_watch.store(false);
    return g_largest.load();
}

std::vector<uint8_t> claiming(uint64_t count, size_t tail_bytes) {
    std::vector<uint8_t> out;
    CompactWriter w(out);
    w.write_len(count);
    out.resize(out.size() + tail_bytes, 0);
    return out;
}

TEST(StateDecodeBounds, AClaimedCountSizesNothing) {
    for (const uint64_t count : {uint64_t{65'536}, uint64_t{16'384}, uint64_t{1} << 40}) {
        SCOPED_TRACE(count);
        const auto body = claiming(count, 16);
        bool mem_ok = true, task_ok = true;
        const size_t largest = largest_allocation([&] {
            mem_ok = MemoriesCore::decode_state(body).has_value();
            task_ok = TasksCore::decode_state(body).has_value();
        });
        EXPECT_FALSE(mem_ok);
        EXPECT_FALSE(task_ok);
        EXPECT_LT(largest, 4096u);
    }
}

// Records of the fewest bytes still decode: the refusal does not cut into
// what a real state can hold.
TEST(StateDecodeBounds, TheSmallestRecordsStillDecode) {
    std::vector<uint8_t> mb;
    CompactWriter m(mb);
    m.write_len(2);
    for (const uint64_t key : {uint64_t{1}, uint64_t{2}}) {
        m.write_u64(key);
        m.write_u64(key);    // id
        m.write_str("");     // content
        m.write_len(0);      // tags
        m.write_str("");     // source
        m.write_u64(0);      // created
        m.write_u64(0);      // updated
        m.write_bool(false); // pinned
    }
    const auto mem = MemoriesCore::decode_state(mb);
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->size(), 2u);

    std::vector<uint8_t> tb;
    CompactWriter t(tb);
    t.write_len(2);
    for (const uint64_t key : {uint64_t{1}, uint64_t{2}}) {
        t.write_u64(key);
        t.write_u64(key);  // id
        t.write_str("");   // title
        t.write_tag(0);    // status
        t.write_u64(0);    // created
        t.write_u64(0);    // updated
    }
    const auto tasks = TasksCore::decode_state(tb);
    ASSERT_TRUE(tasks);
    EXPECT_EQ(tasks->size(), 2u);
}

}  // namespace decode_bounds_test
}  // namespace zor::lanvik
