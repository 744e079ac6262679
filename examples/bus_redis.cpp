// links: zor_bus
//
// A first tour of the event bus: four shards stored in Redis Streams, a few
// JSON events ingested, a flush, then the events polled back page by page
// with a cursor, once unfiltered and once through a filter.
//
//   example_bus_redis redis://127.0.0.1:6379

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller (a false positive: both
// sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <string>

#include "bus/config.h"
#include "bus/event_bus.h"
#include "bus/filter.h"
#include "bus/poll.h"
#include "rt/runtime.h"

using namespace zor;
using namespace zor::bus;

namespace {

void print_page(const char* title, const PollResponse& page) {
  std::printf("%s: %zu event(s), has_more=%s\n", title, page.events.size(), page.has_more ? "true" : "false");
  for (const auto& ev : page.events) {
    std::printf("  shard %u  id %-20s ts %-12llu %s\n", static_cast<unsigned>(ev.shard_id), ev.id.c_str(),
                static_cast<unsigned long long>(ev.insertion_ts), ev.raw.to_string().c_str());
  }
  std::printf("  next cursor: %s\n", page.next_id ? page.next_id->c_str() : "(none)");
}

rt::Task<int> run(std::string url) {
  RedisConfig redis;
  redis.url = url;
  auto config = EventBusConfigBuilder()
                    .num_shards(4)
                    .ring_buffer_capacity(1024)
                    .backpressure_mode(BackpressureMode::drop_oldest())
                    .adapter(AdapterConfig::redis(redis))
                    .build();
  if (!config) {
    std::printf("%s\n", config.error().display().c_str());
    co_return 1;
  }
  auto created = co_await EventBus::create(std::move(*config));
  if (!created) {
    std::printf("could not build the bus: %s\n", created.error().display().c_str());
    co_return 1;
  }
  auto bus = std::move(*created);
  std::printf("bus with %u shards on %s (producer nonce %llx)\n", static_cast<unsigned>(bus->num_shards()),
              url.c_str(), static_cast<unsigned long long>(bus->producer_nonce()));

  const char* events[] = {
      R"({"kind":"click","user":{"id":7},"x":10})", R"({"kind":"view","user":{"id":8}})",
      R"({"kind":"click","user":{"id":9},"x":3})",  R"({"kind":"purchase","user":{"id":7},"total":42})",
      R"({"kind":"view","user":{"id":7}})",         R"({"kind":"click","user":{"id":8},"x":5})",
  };
  for (const char* e : events) {
    auto r = bus->ingest_raw(RawEvent::from_string(e));
    if (!r) {
      std::printf("ingest refused: %s\n", r.error().display().c_str());
    } else {
      std::printf("ingested into shard %u at ts %llu: %s\n", static_cast<unsigned>(r->shard_id),
                  static_cast<unsigned long long>(r->insertion_ts), e);
    }
  }
  if (auto f = co_await bus->flush(); !f) std::printf("flush: %s\n", f.error().display().c_str());

  // Page through everything, three events at a time, in insertion order.
  PollRequest req;
  req.limit = 3;
  req.ordering = Ordering::InsertionTs;
  for (int page_no = 1;; ++page_no) {
    auto page = co_await bus->poll(req);
    if (!page) {
      std::printf("poll failed: %s\n", page.error().display().c_str());
      co_return 1;
    }
    print_page(("page " + std::to_string(page_no)).c_str(), *page);
    if (!page->has_more) break;
    req.cursor = page->next_id;
  }

  // Only the clicks, from the start.
  auto filter = Filter::parse(R"({"$eq": ["kind", "click"]})");
  if (!filter) {
    std::printf("bad filter: %s\n", filter.error().display().c_str());
    co_return 1;
  }
  PollRequest clicks;
  clicks.limit = 100;
  clicks.filter = std::move(*filter);
  auto page = co_await bus->poll(clicks);
  if (page) print_page("clicks", *page);

  auto stats = bus->stats();
  std::printf("stats: ingested %llu, dropped %llu, batches dispatched %llu\n",
              static_cast<unsigned long long>(stats.events_ingested),
              static_cast<unsigned long long>(stats.events_dropped),
              static_cast<unsigned long long>(stats.batches_dispatched));
  auto done = co_await EventBus::shutdown(std::move(bus));
  std::printf("shutdown: %s\n", done ? "ok" : done.error().display().c_str());
  co_return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = argc > 1 ? argv[1] : "redis://127.0.0.1:6379";
  auto runtime = rt::Runtime::create();
  return runtime->block_on(run(url));
}
