// The event bus class `Zor`: construction from its 30 options, ingestion,
// polling, flush, shutdown and the context-manager protocol.
//
// A `Zor` object holds its bus in a BusSlot (a reader-writer lock around an
// optional EventBus) and its own runtime in a RuntimeGuard. Every bus
// method takes the slot's lock shared; shutdown takes it exclusive and
// empties the slot for good. The blocking methods (construction, poll,
// flush, shutdown) keep the interpreter lock for their whole wait: the bus
// never calls into Python, and no method gives the interpreter lock up while
// it holds the slot's lock, so the two locks cannot deadlock.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "binder.h"
#include "bus/config.h"
#include "bus/event_bus.h"
#include "bus/filter.h"
#include "bus/poll.h"
#include "bus/ring_buffer.h"
#include "bus_records.h"
#include "class_types.h"
#include "link_options.h"
#include "object.h"
#include "py_call.h"
#include "runtime_guard.h"
#include "values.h"

namespace zor::py {

namespace {

constexpr const char* kShutDown = "EventBus has been shut down";

struct alignas(128) BusSlot {
  std::shared_mutex mu;
  std::shared_ptr<bus::EventBus> bus;  // guarded by mu; emptied once, by shutdown
};

struct ZorRecord {
  std::shared_ptr<BusSlot> slot;
  std::shared_ptr<RuntimeGuard> runtime;

  ZorRecord(std::shared_ptr<BusSlot> s, std::shared_ptr<RuntimeGuard> r)
      : slot(std::move(s)), runtime(std::move(r)) {}
  ZorRecord(const ZorRecord&) = delete;
  ZorRecord& operator=(const ZorRecord&) = delete;
  // The bus goes first, while its runtime is still alive.
  ~ZorRecord() {
    slot.reset();
    runtime.reset();
  }
};

// ---- construction

const Param kNewParams[] = {
    {"num_shards"},
    {"ring_buffer_capacity"},
    {"backpressure_mode"},
    {"redis_url"},
    {"redis_prefix"},
    {"redis_pipeline_size"},
    {"redis_pool_size"},
    {"redis_connect_timeout_ms"},
    {"redis_command_timeout_ms"},
    {"redis_max_stream_len"},
    {"jetstream_url"},
    {"jetstream_prefix"},
    {"jetstream_connect_timeout_ms"},
    {"jetstream_request_timeout_ms"},
    {"jetstream_max_messages"},
    {"jetstream_max_bytes"},
    {"jetstream_max_age_ms"},
    {"jetstream_replicas"},
    {"zor_bind_addr"},
    {"zor_peer_addr"},
    {"zor_psk"},
    {"zor_role"},
    {"zor_peer_public_key"},
    {"zor_secret_key"},
    {"zor_public_key"},
    {"zor_reliability"},
    {"zor_heartbeat_interval_ms"},
    {"zor_session_timeout_ms"},
    {"zor_batched_io"},
    {"zor_packet_pool_size"},
};
constexpr size_t kNewParamCount = std::size(kNewParams);
static_assert(kNewParamCount == 30);
const Signature kNewSig{"Zor.__new__()", kNewParams};

struct ZorOptions {
  std::optional<uint16_t> num_shards;
  std::optional<uint64_t> ring_buffer_capacity;
  std::optional<std::string> backpressure_mode;
  std::optional<std::string> redis_url;
  std::optional<std::string> redis_prefix;
  std::optional<uint64_t> redis_pipeline_size;
  std::optional<uint64_t> redis_pool_size;
  std::optional<uint64_t> redis_connect_timeout_ms;
  std::optional<uint64_t> redis_command_timeout_ms;
  std::optional<uint64_t> redis_max_stream_len;
  std::optional<std::string> jetstream_url;
  LinkOptions link;
};

// Converts every option in table order; the options that end up unused are
// converted too, so a bad value is refused wherever it sits.
PyResult<void> convert_options(const Bound<kNewParamCount>& a, ZorOptions& o) {
  o.num_shards = ZOR_TRY(opt_int<uint16_t>(a[0], "num_shards"));
  o.ring_buffer_capacity = ZOR_TRY(opt_int<uint64_t>(a[1], "ring_buffer_capacity"));
  o.backpressure_mode = ZOR_TRY(opt_str(a[2], "backpressure_mode"));
  o.redis_url = ZOR_TRY(opt_str(a[3], "redis_url"));
  o.redis_prefix = ZOR_TRY(opt_str(a[4], "redis_prefix"));
  o.redis_pipeline_size = ZOR_TRY(opt_int<uint64_t>(a[5], "redis_pipeline_size"));
  o.redis_pool_size = ZOR_TRY(opt_int<uint64_t>(a[6], "redis_pool_size"));
  o.redis_connect_timeout_ms = ZOR_TRY(opt_int<uint64_t>(a[7], "redis_connect_timeout_ms"));
  o.redis_command_timeout_ms = ZOR_TRY(opt_int<uint64_t>(a[8], "redis_command_timeout_ms"));
  o.redis_max_stream_len = ZOR_TRY(opt_int<uint64_t>(a[9], "redis_max_stream_len"));
  o.jetstream_url = ZOR_TRY(opt_str(a[10], "jetstream_url"));
  // The JetStream settings are accepted for compatibility and not used.
  ZOR_TRY(opt_str(a[11], "jetstream_prefix"));
  ZOR_TRY(opt_int<uint64_t>(a[12], "jetstream_connect_timeout_ms"));
  ZOR_TRY(opt_int<uint64_t>(a[13], "jetstream_request_timeout_ms"));
  ZOR_TRY(opt_int<int64_t>(a[14], "jetstream_max_messages"));
  ZOR_TRY(opt_int<int64_t>(a[15], "jetstream_max_bytes"));
  ZOR_TRY(opt_int<uint64_t>(a[16], "jetstream_max_age_ms"));
  ZOR_TRY(opt_int<uint64_t>(a[17], "jetstream_replicas"));
  LinkOptions& l = o.link;
  l.bind_addr = ZOR_TRY(opt_str(a[18], "zor_bind_addr"));
  l.peer_addr = ZOR_TRY(opt_str(a[19], "zor_peer_addr"));
  l.psk = ZOR_TRY(opt_str(a[20], "zor_psk"));
  l.role = ZOR_TRY(opt_str(a[21], "zor_role"));
  l.peer_public_key = ZOR_TRY(opt_str(a[22], "zor_peer_public_key"));
  l.secret_key = ZOR_TRY(opt_str(a[23], "zor_secret_key"));
  l.public_key = ZOR_TRY(opt_str(a[24], "zor_public_key"));
  l.reliability = ZOR_TRY(opt_str(a[25], "zor_reliability"));
  l.heartbeat_interval_ms = ZOR_TRY(opt_int<uint64_t>(a[26], "zor_heartbeat_interval_ms"));
  l.session_timeout_ms = ZOR_TRY(opt_int<uint64_t>(a[27], "zor_session_timeout_ms"));
  l.batched_io = ZOR_TRY(opt_bool(a[28], "zor_batched_io"));
  l.packet_pool_size = ZOR_TRY(opt_int<uint64_t>(a[29], "zor_packet_pool_size"));
  return {};
}

struct ModeText {
  std::string_view text;
  bus::BackpressureMode mode;
};
constexpr ModeText kModes[] = {
    {"drop_newest", bus::BackpressureMode::drop_newest()},
    {"drop_oldest", bus::BackpressureMode::drop_oldest()},
    {"fail_producer", bus::BackpressureMode::fail_producer()},
};

constexpr const char* kJetStreamMissing =
    "JetStream support not enabled. This build of zor has no JetStream adapter; enable the `jetstream` feature "
    "when building to use it.";

// Steps 3 to 6: the configuration, from the converted options.
PyResult<bus::EventBusConfig> build_config(const ZorOptions& o) {
  bus::EventBusConfigBuilder builder;
  if (o.num_shards) builder.num_shards(*o.num_shards);
  if (o.ring_buffer_capacity) builder.ring_buffer_capacity(*o.ring_buffer_capacity);
  if (o.backpressure_mode) {
    const ModeText* found = nullptr;
    for (const auto& m : kModes)
      if (m.text == *o.backpressure_mode) found = &m;
    if (!found) return Err(PyErr::value("Invalid backpressure mode: " + *o.backpressure_mode));
    builder.backpressure_mode(found->mode);
  }
  if (o.redis_url) {
    bus::RedisConfig redis;
    redis.url = *o.redis_url;
    if (o.redis_prefix) redis.prefix = *o.redis_prefix;
    if (o.redis_pipeline_size) redis.pipeline_size = *o.redis_pipeline_size;
    redis.pool_size = o.redis_pool_size;
    if (o.redis_connect_timeout_ms) redis.connect_timeout = Duration::from_millis(*o.redis_connect_timeout_ms);
    if (o.redis_command_timeout_ms) redis.command_timeout = Duration::from_millis(*o.redis_command_timeout_ms);
    redis.max_stream_len = o.redis_max_stream_len;
    builder.adapter(bus::AdapterConfig::redis(std::move(redis)));
  } else if (o.jetstream_url) {
    return Err(PyErr::runtime(kJetStreamMissing));
  } else if (o.link.bind_addr) {
    auto link = link_config_from_options(o.link);
    if (!link) return Err(PyErr::value(std::move(link.error())));
    builder.adapter(bus::AdapterConfig::zor(std::move(*link)));
  }
  auto built = builder.build();
  if (!built) return Err(PyErr::value(built.error().display()));
  return std::move(*built);
}

PyObject* zor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<Ref> {
    Bound<kNewParamCount> a;
    ZOR_TRY(bind_tuple(kNewSig, args, kwargs, a));
    ZorOptions options;
    ZOR_TRY(convert_options(a, options));
    // Every failure from here releases the guard with the interpreter lock
    // held, which stops the new runtime in the background.
    std::shared_ptr<RuntimeGuard> guard = ZOR_TRY(RuntimeGuard::create());
    bus::EventBusConfig config = ZOR_TRY(build_config(options));
    auto created = ZOR_TRY(guard->block_on(bus::EventBus::create(std::move(config)), Gil::Hold));
    if (!created) return Err(PyErr::runtime(created.error().display()));
    auto slot = std::make_shared<BusSlot>();
    slot->bus = std::move(*created);
    return make_object_of<ZorRecord>(type, std::move(slot), std::move(guard));
  });
}

// ---- ingestion and queries

// The bus under the shared lock, or "EventBus has been shut down".
PyResult<std::shared_ptr<bus::EventBus>> live_bus(BusSlot& slot) {
  if (!slot.bus) return Err(PyErr::runtime(kShutDown));
  return slot.bus;
}

PyResult<Ref> ingest_text(ZorRecord& z, std::string text) {
  std::shared_lock lk(z.slot->mu);
  auto bus = ZOR_TRY(live_bus(*z.slot));
  auto r = bus->ingest_raw(bus::RawEvent::from_string(std::move(text)));
  if (!r) return Err(PyErr::runtime(r.error().display()));
  lk.unlock();
  return new_ingest_result(IngestResultRecord{r->shard_id, r->insertion_ts});
}

template <size_t N>
PyResult<void> bind_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           Bound<N>& out) {
  return bind_fast(sig, args, nargs, kwnames, out);
}

const Param kIngestRawParams[] = {{"json", true}};
const Signature kIngestRawSig{"Zor.ingest_raw()", kIngestRawParams};

PyObject* zor_ingest_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_method(kIngestRawSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<ZorRecord>(self));
    std::string text = ZOR_TRY(req_str(a[0], "json"));
    return ingest_text(record<ZorRecord>(self), std::move(text));
  });
}

const Param kIngestParams[] = {{"event", true}};
const Signature kIngestSig{"Zor.ingest()", kIngestParams};

PyObject* zor_ingest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_method(kIngestSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<ZorRecord>(self));
    PyObject* event = ZOR_TRY(dict_arg(a[0], "event"));
    Ref json = ZOR_TRY(import_module("json"));
    Ref dumped = ZOR_TRY(call_method(json.get(), "dumps", event));
    std::string text = ZOR_TRY(str_to_utf8(dumped.get()));
    return ingest_text(record<ZorRecord>(self), std::move(text));
  });
}

const Param kBatchParams[] = {{"events", true}};
const Signature kBatchSig{"Zor.ingest_raw_batch()", kBatchParams};

PyObject* zor_ingest_raw_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_method(kBatchSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<ZorRecord>(self));
    std::vector<std::string> texts = ZOR_TRY(str_sequence(a[0], "events"));
    ZorRecord& z = record<ZorRecord>(self);
    std::shared_lock lk(z.slot->mu);
    auto bus = ZOR_TRY(live_bus(*z.slot));
    std::vector<bus::RawEvent> events;
    events.reserve(texts.size());
    for (std::string& t : texts)
      events.push_back(t.empty() ? bus::RawEvent::from_bytes(Bytes()) : bus::RawEvent::from_string(std::move(t)));
    const uint64_t accepted = bus->ingest_raw_batch(std::move(events));
    lk.unlock();
    return to_py_u64(accepted);
  });
}

PyObject* zor_num_shards(PyObject* self, PyObject*) {
  return with_shared<ZorRecord>(self, [](ZorRecord& z) -> PyResult<Ref> {
    std::shared_lock lk(z.slot->mu);
    auto bus = ZOR_TRY(live_bus(*z.slot));
    return to_py_u64(bus->num_shards());
  });
}

PyObject* zor_stats(PyObject* self, PyObject*) {
  return with_shared<ZorRecord>(self, [](ZorRecord& z) -> PyResult<Ref> {
    std::shared_lock lk(z.slot->mu);
    auto bus = ZOR_TRY(live_bus(*z.slot));
    const bus::BusStats s = bus->stats();
    lk.unlock();
    return new_stats(StatsRecord{s.events_ingested, s.events_dropped, s.batches_dispatched});
  });
}

// ---- poll

const Param kPollParams[] = {{"limit", true}, {"cursor"}, {"filter"}, {"ordering"}};
const Signature kPollSig{"Zor.poll()", kPollParams};

PyObject* zor_poll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<4> a;
    ZOR_TRY(bind_method(kPollSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<ZorRecord>(self));
    const uint64_t limit = ZOR_TRY(req_int<uint64_t>(a[0], "limit"));
    std::optional<std::string> cursor = ZOR_TRY(opt_str(a[1], "cursor"));
    std::optional<std::string> filter_text = ZOR_TRY(opt_str(a[2], "filter"));
    std::optional<std::string> ordering_text = ZOR_TRY(opt_str(a[3], "ordering"));

    ZorRecord& z = record<ZorRecord>(self);
    PollResponseRecord out;
    {
      std::shared_lock lk(z.slot->mu);
      auto bus = ZOR_TRY(live_bus(*z.slot));
      bus::PollRequest request;
      request.limit = limit;
      request.cursor = std::move(cursor);
      if (filter_text) {
        auto filter = bus::Filter::parse(*filter_text);
        if (!filter) return Err(PyErr::value(filter.error().message));
        request.filter = std::move(*filter);
      }
      if (ordering_text) {
        auto ordering = bus::parse_ordering(*ordering_text);
        if (!ordering) return Err(PyErr::value("Invalid ordering: " + *ordering_text + ". Use 'none' or 'insertion_ts'"));
        request.ordering = *ordering;
      }
      auto polled = ZOR_TRY(z.runtime->block_on(bus->poll(std::move(request)), Gil::Hold));
      if (!polled) return Err(PyErr::runtime(polled.error().display()));
      out.events.reserve(polled->events.size());
      for (bus::StoredEvent& e : polled->events) out.events.push_back(stored_event_from(std::move(e)));
      out.next_id = std::move(polled->next_id);
      out.has_more = polled->has_more;
    }
    return new_poll_response(std::move(out));
  });
}

// ---- flush, shutdown, context manager

PyObject* zor_flush(PyObject* self, PyObject*) {
  return with_shared<ZorRecord>(self, [](ZorRecord& z) -> PyResult<Ref> {
    std::shared_lock lk(z.slot->mu);
    auto bus = ZOR_TRY(live_bus(*z.slot));
    auto flushed = ZOR_TRY(z.runtime->block_on(bus->flush(), Gil::Hold));
    lk.unlock();
    if (!flushed) return Err(PyErr::runtime("flush: " + flushed.error().display()));
    return none();
  });
}

// The common body of shutdown and __exit__. A second call finds the slot
// empty and does nothing; a failed shutdown still leaves the object shut
// down, so its failure is reported once.
PyResult<void> shut_down(ZorRecord& z) {
  std::unique_lock lk(z.slot->mu);
  std::shared_ptr<bus::EventBus> bus = std::move(z.slot->bus);
  z.slot->bus.reset();
  if (!bus) return {};
  auto done = ZOR_TRY(z.runtime->block_on(bus::EventBus::shutdown(std::move(bus)), Gil::Hold));
  lk.unlock();
  if (!done) return Err(PyErr::runtime(done.error().display()));
  return {};
}

PyObject* zor_shutdown(PyObject* self, PyObject*) {
  return with_shared<ZorRecord>(self, [](ZorRecord& z) -> PyResult<Ref> {
    ZOR_TRY(shut_down(z));
    return none();
  });
}

PyObject* zor_enter(PyObject* self, PyObject*) {
  return with_shared<ZorRecord>(self, [self](ZorRecord&) -> PyResult<Ref> { return Ref::borrow(self); });
}

const Param kExitParams[] = {{"_exc_type"}, {"_exc_val"}, {"_exc_tb"}};
const Signature kExitSig{"Zor.__exit__()", kExitParams};

PyObject* zor_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<3> a;
    ZOR_TRY(bind_method(kExitSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<ZorRecord>(self));
    if (!absent(a[0]) && !PyType_Check(a[0])) return Err(not_instance(a[0], "type", "_exc_type"));
    ZOR_TRY(shut_down(record<ZorRecord>(self)));
    return Ref::borrow(Py_False);
  });
}

PyObject* zor_repr(PyObject* self) {
  return with_shared<ZorRecord>(self, [](ZorRecord& z) {
    bool active = false;
    {
      std::shared_lock lk(z.slot->mu);
      active = static_cast<bool>(z.slot->bus);
    }
    return to_py_str(active ? "Zor(active)" : "Zor(shutdown)");
  });
}

#define ZOR_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef g_zor_methods[] = {
    {"ingest_raw", ZOR_FASTCALL(zor_ingest_raw),
     "ingest_raw($self, json)\n--\n\nIngest a raw JSON string (fastest path).\n\nThis is the recommended method for "
     "high-throughput ingestion.\nThe JSON string is stored directly without parsing.\n\nArgs:\n    json: JSON "
     "string to ingest\n\nReturns:\n    IngestResult with shard_id and timestamp"},
    {"ingest", ZOR_FASTCALL(zor_ingest),
     "ingest($self, event)\n--\n\nIngest a Python dict (convenience method).\n\nThe dict is serialized to JSON "
     "before ingestion.\nFor maximum performance, use `ingest_raw` with pre-serialized JSON.\n\nArgs:\n    event: "
     "Dict to ingest (will be JSON serialized)\n\nReturns:\n    IngestResult with shard_id and timestamp"},
    {"ingest_raw_batch", ZOR_FASTCALL(zor_ingest_raw_batch),
     "ingest_raw_batch($self, events)\n--\n\nIngest multiple raw JSON strings in a batch.\n\nArgs:\n    events: "
     "List of JSON strings to ingest\n\nReturns:\n    Number of successfully ingested events"},
    {"num_shards", zor_num_shards, METH_NOARGS, "num_shards($self)\n--\n\nGet the number of active shards."},
    {"stats", zor_stats, METH_NOARGS, "stats($self)\n--\n\nGet ingestion statistics."},
    {"poll", ZOR_FASTCALL(zor_poll),
     "poll($self, limit, cursor=None, filter=None, ordering=None)\n--\n\nPoll events from the bus.\n\nArgs:\n    "
     "limit: Maximum number of events to return\n    cursor: Optional cursor to resume from\n    filter: Optional "
     "JSON filter expression\n    ordering: Event ordering - \"none\" (default, fastest) or \"insertion_ts\" "
     "(cross-shard ordering)\n\nReturns:\n    PollResponse with events and pagination cursor"},
    {"flush", zor_flush, METH_NOARGS,
     "flush($self)\n--\n\nFlush pending batches to the adapter.\n\nA reusable delivery barrier: it returns once the "
     "batches the bus holds have been\nhanded to the adapter and the adapter has flushed them, and the bus stays "
     "open.\nUnlike `shutdown()`, which is terminal, `flush()` may be called any number of times.\n\n"
     "It raises RuntimeError when the adapter lost events since the last\nflush that reported losses (they are "
     "counted as dropped), naming\ntheir count and the adapter's last error; each loss is reported once."},
    {"shutdown", zor_shutdown, METH_NOARGS, "shutdown($self)\n--\n\nGracefully shutdown the event bus."},
    {"__enter__", zor_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", ZOR_FASTCALL(zor_exit), "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef ZOR_FASTCALL

constexpr const char* kZorDoc =
    "Zor(num_shards=None, ring_buffer_capacity=None, backpressure_mode=None, redis_url=None, redis_prefix=None, "
    "redis_pipeline_size=None, redis_pool_size=None, redis_connect_timeout_ms=None, redis_command_timeout_ms=None, "
    "redis_max_stream_len=None, jetstream_url=None, jetstream_prefix=None, jetstream_connect_timeout_ms=None, "
    "jetstream_request_timeout_ms=None, jetstream_max_messages=None, jetstream_max_bytes=None, "
    "jetstream_max_age_ms=None, jetstream_replicas=None, zor_bind_addr=None, zor_peer_addr=None, zor_psk=None, "
    "zor_role=None, zor_peer_public_key=None, zor_secret_key=None, zor_public_key=None, zor_reliability=None, "
    "zor_heartbeat_interval_ms=None, zor_session_timeout_ms=None, zor_batched_io=None, "
    "zor_packet_pool_size=None)\n--\n\n"
    "High-performance event bus for Python.\n\n"
    "Example:\n"
    "```python\n"
    "from zor import Zor\n\n"
    "bus = Zor(num_shards=4)\n"
    "bus.ingest_raw('{\"type\": \"click\", \"user\": 1}')\n"
    "bus.ingest({\"type\": \"view\", \"user\": 2})\n"
    "response = bus.poll(100)\n"
    "for event in response.events:\n"
    "    print(event.raw)\n"
    "bus.shutdown()\n"
    "```";

PyType_Slot g_zor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&zor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<ZorRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&zor_repr)},
    {Py_tp_methods, g_zor_methods},
    {Py_tp_doc, const_cast<char*>(kZorDoc)},
    {0, nullptr},
};

PyType_Spec g_zor_spec = {"builtins.Zor", sizeof(Object<ZorRecord>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_zor_slots};

}  // namespace

namespace specs {
PyType_Spec& zor() { return g_zor_spec; }
}  // namespace specs

}  // namespace zor::py
