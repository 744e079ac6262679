#include "bus_records.h"

#include <cstdio>

#include "base/debug_text.h"
#include "base/utf8.h"
#include "class_types.h"
#include "object.h"
#include "py_call.h"
#include "values.h"

namespace zor::py {

StoredEventRecord stored_event_from(bus::StoredEvent&& event) {
  StoredEventRecord r;
  r.id = std::move(event.id);
  const std::string_view payload = event.raw.view();
  if (is_valid_utf8(payload)) r.raw.assign(payload);
  r.insertion_ts = event.insertion_ts;
  r.shard_id = event.shard_id;
  return r;
}

namespace {

constexpr unsigned kRecordFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// ---- IngestResult

PyObject* ingest_result_shard_id(PyObject* self, void*) {
  return with_shared<IngestResultRecord>(self, [](IngestResultRecord& r) { return to_py_u64(r.shard_id); });
}
PyObject* ingest_result_timestamp(PyObject* self, void*) {
  return with_shared<IngestResultRecord>(self, [](IngestResultRecord& r) { return to_py_u64(r.timestamp); });
}
PyObject* ingest_result_repr(PyObject* self) {
  return with_shared<IngestResultRecord>(self, [](IngestResultRecord& r) {
    return to_py_str("IngestResult(shard_id=" + std::to_string(r.shard_id) + ", timestamp=" +
                     std::to_string(r.timestamp) + ")");
  });
}

PyGetSetDef g_ingest_result_getset[] = {
    {"shard_id", ingest_result_shard_id, nullptr, nullptr, nullptr},
    {"timestamp", ingest_result_timestamp, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_ingest_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<IngestResultRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&ingest_result_repr)},
    {Py_tp_getset, g_ingest_result_getset},
    {Py_tp_doc, const_cast<char*>("Result of an ingestion operation.")},
    {0, nullptr},
};

PyType_Spec g_ingest_result_spec = {"builtins.IngestResult", sizeof(Object<IngestResultRecord>), 0, kRecordFlags,
                                    g_ingest_result_slots};

// ---- StoredEvent

PyObject* stored_event_id(PyObject* self, void*) {
  return with_shared<StoredEventRecord>(self, [](StoredEventRecord& r) { return to_py_str(r.id); });
}
PyObject* stored_event_raw(PyObject* self, void*) {
  return with_shared<StoredEventRecord>(self, [](StoredEventRecord& r) { return to_py_str(r.raw); });
}
PyObject* stored_event_insertion_ts(PyObject* self, void*) {
  return with_shared<StoredEventRecord>(self, [](StoredEventRecord& r) { return to_py_u64(r.insertion_ts); });
}
PyObject* stored_event_shard_id(PyObject* self, void*) {
  return with_shared<StoredEventRecord>(self, [](StoredEventRecord& r) { return to_py_u64(r.shard_id); });
}
PyObject* stored_event_repr(PyObject* self) {
  return with_shared<StoredEventRecord>(self, [](StoredEventRecord& r) {
    return to_py_str("StoredEvent(id='" + r.id + "', shard_id=" + std::to_string(r.shard_id) +
                     ", insertion_ts=" + std::to_string(r.insertion_ts) + ")");
  });
}
PyObject* stored_event_parse(PyObject* self, PyObject*) {
  return with_shared<StoredEventRecord>(self, [](StoredEventRecord& r) -> PyResult<Ref> {
    Ref json = ZOR_TRY(import_module("json"));
    Ref text = ZOR_TRY(to_py_str(r.raw));
    return call_method(json.get(), "loads", text.get());
  });
}

PyGetSetDef g_stored_event_getset[] = {
    {"id", stored_event_id, nullptr, nullptr, nullptr},
    {"raw", stored_event_raw, nullptr, nullptr, nullptr},
    {"insertion_ts", stored_event_insertion_ts, nullptr, nullptr, nullptr},
    {"shard_id", stored_event_shard_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_stored_event_methods[] = {
    {"parse", stored_event_parse, METH_NOARGS, "parse($self)\n--\n\nParse the raw JSON into a Python dict."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_stored_event_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<StoredEventRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&stored_event_repr)},
    {Py_tp_getset, g_stored_event_getset},
    {Py_tp_methods, g_stored_event_methods},
    {Py_tp_doc, const_cast<char*>("A stored event returned from polling.")},
    {0, nullptr},
};

PyType_Spec g_stored_event_spec = {"builtins.StoredEvent", sizeof(Object<StoredEventRecord>), 0, kRecordFlags,
                                   g_stored_event_slots};

PyResult<Ref> new_stored_event(const StoredEventRecord& r) { return make_object<StoredEventRecord>(ClassId::StoredEvent, r); }

// ---- PollResponse and EventIterator

struct EventIteratorRecord {
  std::vector<StoredEventRecord> events;
  size_t position = 0;
};

// A cursor in the printable form of an optional text: `Some("...")` with
// quotes, backslashes and control characters escaped.
std::string debug_optional_text(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_str(*s) + ")" : "None";
}

PyObject* poll_response_events(PyObject* self, void*) {
  return with_shared<PollResponseRecord>(self, [](PollResponseRecord& r) -> PyResult<Ref> {
    Ref list = ZOR_TRY(owned(PyList_New(static_cast<Py_ssize_t>(r.events.size()))));
    for (size_t i = 0; i < r.events.size(); ++i) {
      Ref ev = ZOR_TRY(new_stored_event(r.events[i]));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), ev.release());
    }
    return list;
  });
}
PyObject* poll_response_next_id(PyObject* self, void*) {
  return with_shared<PollResponseRecord>(self, [](PollResponseRecord& r) { return to_py_opt_str(r.next_id); });
}
PyObject* poll_response_has_more(PyObject* self, void*) {
  return with_shared<PollResponseRecord>(self, [](PollResponseRecord& r) { return to_py_bool(r.has_more); });
}
PyObject* poll_response_repr(PyObject* self) {
  return with_shared<PollResponseRecord>(self, [](PollResponseRecord& r) {
    return to_py_str("PollResponse(events=[..." + std::to_string(r.events.size()) + "], next_id=" +
                     debug_optional_text(r.next_id) + ", has_more=" + (r.has_more ? "true" : "false") + ")");
  });
}
Py_ssize_t poll_response_len(PyObject* self) {
  return entry_len([&]() -> PyResult<Py_ssize_t> {
    auto borrow = borrow_shared<PollResponseRecord>(self);
    if (!borrow) return Err(std::move(borrow.error()));
    return static_cast<Py_ssize_t>(record<PollResponseRecord>(self).events.size());
  });
}
PyObject* poll_response_iter(PyObject* self) {
  return with_shared<PollResponseRecord>(self, [](PollResponseRecord& r) {
    return make_object<EventIteratorRecord>(ClassId::EventIterator, EventIteratorRecord{r.events, 0});
  });
}

PyObject* event_iterator_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}
PyObject* event_iterator_next(PyObject* self) {
  return with_exclusive<EventIteratorRecord>(self, [](EventIteratorRecord& it) -> PyResult<Ref> {
    if (it.position >= it.events.size()) return Ref();  // end of iteration, no exception
    return new_stored_event(it.events[it.position++]);
  });
}

PyGetSetDef g_poll_response_getset[] = {
    {"events", poll_response_events, nullptr, nullptr, nullptr},
    {"next_id", poll_response_next_id, nullptr, nullptr, nullptr},
    {"has_more", poll_response_has_more, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_poll_response_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<PollResponseRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&poll_response_repr)},
    {Py_tp_getset, g_poll_response_getset},
    {Py_sq_length, reinterpret_cast<void*>(&poll_response_len)},
    {Py_tp_iter, reinterpret_cast<void*>(&poll_response_iter)},
    {Py_tp_doc, const_cast<char*>("Poll response containing events and cursor.")},
    {0, nullptr},
};

PyType_Spec g_poll_response_spec = {"builtins.PollResponse", sizeof(Object<PollResponseRecord>), 0, kRecordFlags,
                                    g_poll_response_slots};

PyType_Slot g_event_iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<EventIteratorRecord>)},
    {Py_tp_iter, reinterpret_cast<void*>(&event_iterator_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&event_iterator_next)},
    {0, nullptr},
};

PyType_Spec g_event_iterator_spec = {"builtins.EventIterator", sizeof(Object<EventIteratorRecord>), 0, kRecordFlags,
                                     g_event_iterator_slots};

// ---- Stats

PyObject* stats_events_ingested(PyObject* self, void*) {
  return with_shared<StatsRecord>(self, [](StatsRecord& r) { return to_py_u64(r.events_ingested); });
}
PyObject* stats_events_dropped(PyObject* self, void*) {
  return with_shared<StatsRecord>(self, [](StatsRecord& r) { return to_py_u64(r.events_dropped); });
}
PyObject* stats_batches_dispatched(PyObject* self, void*) {
  return with_shared<StatsRecord>(self, [](StatsRecord& r) { return to_py_u64(r.batches_dispatched); });
}
PyObject* stats_repr(PyObject* self) {
  return with_shared<StatsRecord>(self, [](StatsRecord& r) {
    return to_py_str("Stats(events_ingested=" + std::to_string(r.events_ingested) +
                     ", events_dropped=" + std::to_string(r.events_dropped) +
                     ", batches_dispatched=" + std::to_string(r.batches_dispatched) + ")");
  });
}

PyGetSetDef g_stats_getset[] = {
    {"events_ingested", stats_events_ingested, nullptr, nullptr, nullptr},
    {"events_dropped", stats_events_dropped, nullptr, nullptr, nullptr},
    {"batches_dispatched", stats_batches_dispatched, nullptr,
     "Batches handed to the adapter. The direct observer for\ndispatch progress, and the only counter that moves "
     "under the\ndefault `drop_oldest` mode — where the producer always\nsucceeds and `events_dropped` never "
     "increments.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_stats_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<StatsRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&stats_repr)},
    {Py_tp_getset, g_stats_getset},
    {Py_tp_doc, const_cast<char*>("Ingestion statistics.")},
    {0, nullptr},
};

PyType_Spec g_stats_spec = {"builtins.Stats", sizeof(Object<StatsRecord>), 0, kRecordFlags, g_stats_slots};

}  // namespace

PyResult<Ref> new_ingest_result(IngestResultRecord r) { return make_object<IngestResultRecord>(ClassId::IngestResult, r); }
PyResult<Ref> new_poll_response(PollResponseRecord r) {
  return make_object<PollResponseRecord>(ClassId::PollResponse, std::move(r));
}
PyResult<Ref> new_stored_event_object(const StoredEventRecord& r) { return new_stored_event(r); }
PyResult<Ref> new_stats(StatsRecord r) { return make_object<StatsRecord>(ClassId::Stats, r); }

namespace specs {
PyType_Spec& ingest_result() { return g_ingest_result_spec; }
PyType_Spec& stored_event() { return g_stored_event_spec; }
PyType_Spec& poll_response() { return g_poll_response_spec; }
PyType_Spec& event_iterator() { return g_event_iterator_spec; }
PyType_Spec& stats() { return g_stats_spec; }
}  // namespace specs

}  // namespace zor::py
