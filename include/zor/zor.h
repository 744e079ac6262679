/*
 * zor.h - the C interface of libzor.
 *
 * Conventions shared by every function below:
 *
 * - Text goes in as NUL-terminated UTF-8 or as (pointer, length); bytes as
 *   (pointer, length). The library never keeps a pointer the caller passed
 *   once the call has returned.
 * - Results are signed 32-bit: 0, a count or a written length on success, a
 *   negative code on failure. A count or length above 2147483647 is reported
 *   as ZOR_ERR_TOO_LARGE instead.
 * - A failed call writes nothing to its out-parameters unless its own
 *   description says otherwise.
 * - Every function may be called from any thread, concurrently with any
 *   other, including zor_shutdown on the same handle.
 * - Handles are opaque. The event-bus handle is closed by zor_shutdown; its
 *   block is never released, so a late call finds it closed (ZOR_ERR_CLOSED)
 *   instead of reading freed memory.
 * - Strings the library hands out are released with zor_free_string, byte
 *   buffers with zor_free_bytes, poll results with zor_free_poll_result.
 */
#ifndef ZOR_ZOR_H
#define ZOR_ZOR_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define ZOR_API __attribute__((visibility("default")))
#else
#define ZOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes of the event-bus family ------------------------------ */

#define ZOR_OK 0
/* Handle null or not a multiple of 128, or a required pointer is null. */
#define ZOR_ERR_NULL (-1)
/* A text argument is not valid UTF-8. */
#define ZOR_ERR_UTF8 (-2)
/* A negative length, or text that is not JSON of the expected shape. */
#define ZOR_ERR_INVALID (-3)
/* The bus refused the event. */
#define ZOR_ERR_REFUSED (-5)
/* The bus failed to answer a poll (adapter failure, bad cursor or filter). */
#define ZOR_ERR_POLL (-6)
/* The caller's output buffer is too small for the result. */
#define ZOR_ERR_BUFFER_TOO_SMALL (-7)
/* The handle is closed: zor_shutdown has begun or finished on it. */
#define ZOR_ERR_CLOSED (-8)
/* A count or size does not fit a signed 32-bit result or a memory size. */
#define ZOR_ERR_TOO_LARGE (-9)
/* The next cursor holds a NUL byte and cannot be handed out as C text. */
#define ZOR_ERR_CURSOR_NUL (-11)
/* An internal step failed: a wait timed out, the bus reported a flush or
 * shutdown error, or a result could not be built. */
#define ZOR_ERR_INTERNAL (-99)

/* Smallest output buffer zor_poll accepts. */
#define ZOR_POLL_MIN_BUFFER 256
/* A zor_stats buffer of this size always holds the statistics text. */
#define ZOR_STATS_MAX_TEXT 258

/* ---- Opaque handles ------------------------------------------------------ */

/* One event bus and the runtime that drives it; made by zor_init, closed by
 * zor_shutdown. Its address is always a multiple of 128. */
typedef struct BusHandle BusHandle;

/* A first-seen window of recent Redis stream dedup ids; made by
 * zor_redis_dedup_new, closed by zor_redis_dedup_free. */
typedef struct DedupHandle DedupHandle;

/* A map-reduce group: the task ids of the shard tasks and of the reduce
 * task; made by zor_shard_group_new, released by zor_shard_group_free. */
typedef struct ShardGroup ShardGroup;

/* ---- Records ------------------------------------------------------------- */

/* Where zor_ingest_raw_ex placed an event. 16 bytes. */
typedef struct ZorIngestResult {
  uint16_t shard_id;  /* offset 0: the shard that received the event */
  uint8_t _pad[6];    /* offset 2: never written */
  uint64_t timestamp; /* offset 8: insertion timestamp the shard gave it */
} ZorIngestResult;

/* One polled event. 48 bytes. The id and payload are library-owned copies,
 * not NUL-terminated; a zero length comes with a non-null placeholder
 * address that must be neither read nor released. */
typedef struct ZorPollEvent {
  const uint8_t* id;     /* offset 0 */
  uint64_t id_len;       /* offset 8 */
  const uint8_t* payload; /* offset 16 */
  uint64_t payload_len;  /* offset 24 */
  uint64_t insertion_ts; /* offset 32 */
  uint16_t shard_id;     /* offset 40 */
  uint8_t _pad[6];       /* offset 42: never written */
} ZorPollEvent;

/* The result of zor_poll_ex, in the caller's storage. 32 bytes. Everything
 * it points to belongs to the library until zor_free_poll_result. */
typedef struct ZorPollResult {
  ZorPollEvent* events; /* offset 0: count records, null when count is 0 */
  uint64_t count;       /* offset 8 */
  char* next_id;        /* offset 16: NUL-terminated cursor, or null */
  uint32_t has_more;    /* offset 24: 1 when more events are pending */
  uint8_t _pad[4];      /* offset 28: never written */
} ZorPollResult;

/* The bus-wide counters. 24 bytes. */
typedef struct ZorStats {
  uint64_t events_ingested;    /* offset 0 */
  uint64_t events_dropped;     /* offset 8 */
  uint64_t batches_dispatched; /* offset 16 */
} ZorStats;

/* ---- Library ------------------------------------------------------------- */

/* The library's version text, "0.39.0". Static: the same pointer on every
 * call; never release it. */
ZOR_API const char* zor_version(void);

/* Releases a string the library handed out through a (char**, length)
 * pair. Null is ignored. Any other pointer is a usage error. */
ZOR_API void zor_free_string(char* s);

/* Releases a byte buffer the library handed out, given the pointer and the
 * length exactly as handed out. Does nothing for a null pointer or a length
 * of 0 or below. zor_blob_free_buffer and zor_transport_free_buffer are the
 * same function under two more names. */
ZOR_API void zor_free_bytes(uint8_t* ptr, int64_t len);
ZOR_API void zor_blob_free_buffer(uint8_t* ptr, int64_t len);
ZOR_API void zor_transport_free_buffer(uint8_t* ptr, int64_t len);

/* ---- Event bus: construction --------------------------------------------- */

/* Builds an event bus with its own multi-threaded runtime and returns its
 * handle, or null on any failure (no detail is kept).
 *
 * config_json: null, empty, or one JSON object. Null, the empty text, a
 * JSON value that is not an object and the empty object all mean "every
 * default". Recognised keys (others are ignored):
 *   "num_shards"           integer 1..65535 (default: processor count)
 *   "ring_buffer_capacity" power of two >= 1024 (default 1048576)
 *   "backpressure_mode"    "DropNewest"|"drop_newest"|"DropOldest"|
 *                          "drop_oldest"|"FailProducer"|"fail_producer" or
 *                          {"Sample"|"sample": {"rate": 1..4294967295}}
 *                          (default DropOldest)
 *   "redis"                {"url", "prefix", "max_stream_len",
 *                          "pipeline_size"}: Redis Streams adapter; ignored
 *                          without a string "url"
 *   "zor"                  {"bind_addr", "peer_addr", "psk", "role",
 *                          "secret_key", "public_key", "peer_public_key",
 *                          "reliability", "packet_pool_size",
 *                          "heartbeat_interval_ms", "session_timeout_ms",
 *                          "batched_io"}: point-to-point encrypted UDP link
 *                          adapter; replaces "redis" when both are given.
 * Blocks until the adapter is connected (Redis) or bound (link). */
ZOR_API BusHandle* zor_init(const char* config_json);

/* ---- Event bus: ingest ---------------------------------------------------- *
 * All ingest functions run on the calling thread and return once the event
 * sits in its shard's ring buffer (or was refused). */

/* Ingests one JSON value of any type. The stored payload is its compact
 * form with object members in ascending key order.
 * Returns 0, or -1, -8, -3 (negative len), -2, -3 (not one JSON value), -5. */
ZOR_API int32_t zor_ingest(BusHandle* handle, const uint8_t* data, int64_t len);

/* Ingests every element of a JSON array (NUL-terminated text) as one event.
 * Returns the number of events the bus accepted, or -1, -8, -2, -3, -9. */
ZOR_API int32_t zor_ingest_batch(BusHandle* handle, const char* json_array);

/* Ingests len bytes of UTF-8 unchanged. Returns 0, or -1, -8, -3, -2, -5. */
ZOR_API int32_t zor_ingest_raw(BusHandle* handle, const uint8_t* data, int64_t len);

/* As zor_ingest_raw; on success also writes the event's shard and
 * timestamp to *out when out is not null. On -5, *out is untouched. */
ZOR_API int32_t zor_ingest_raw_ex(BusHandle* handle, const uint8_t* data, int64_t len, ZorIngestResult* out);

/* Ingests count raw events given as parallel arrays of pointers and 64-bit
 * lengths. Entries with a null pointer, a negative length or bytes that are
 * not UTF-8 are skipped silently. A count of 0 returns 0 at once, even on a
 * closed handle and with null arrays; for a larger count a null array is -1.
 * Returns the number accepted, or -1, -8, -9. */
ZOR_API int32_t zor_ingest_raw_batch(BusHandle* handle, const uint8_t* const* ptrs, const int64_t* lens,
                                     uint64_t count);

/* ---- Event bus: polling --------------------------------------------------- */

/* Polls with a JSON request and writes a compact JSON response plus a NUL
 * into out (out_cap bytes, at least ZOR_POLL_MIN_BUFFER).
 *
 * Request (null = every default): an object with only these keys, any of
 * them null or absent: "limit" (unsigned integer, default 100), "cursor"
 * (string: an earlier "next_id"), "filter" (filter object), "shards" (array
 * of shard ids 0..65535), "ordering" ("none" or "insertion_ts").
 * Filter forms, tried in order: {"$and":[f...]}, {"$or":[f...]},
 * {"$not":f}, {"$eq":{"path":p,"value":v}} or {"$eq":[p,v]},
 * {"path":p,"value":v}.
 *
 * Response: {"events":[...],"next_id":...,"has_more":...,"count":n,
 * "parse_errors":n}. An event whose payload is one JSON value appears as
 * that value; other UTF-8 payloads appear as JSON strings and are counted in
 * "parse_errors"; payloads that are not UTF-8 are left out (and counted).
 *
 * Returns the response length without the NUL, or -1, -8, -2, -3, -7, -6,
 * -9, -99. When the response does not fit, a small object with
 * "buffer_too_small":true and "next_id" set to the request's own cursor is
 * written instead (when it fits) and -7 is returned: poll again with the
 * same cursor and a larger buffer. */
ZOR_API int32_t zor_poll(BusHandle* handle, const char* request_json, char* out, uint64_t out_cap);

/* Polls up to limit events after cursor (NUL-terminated; null, empty or
 * non-UTF-8 means "from the start") and fills *out_result, which must later
 * be released with zor_free_poll_result. Returns 0, or -1, -9 (limit too
 * large for the result array), -8, -6, -11, -99; *out_result is written
 * only on 0. */
ZOR_API int32_t zor_poll_ex(BusHandle* handle, uint64_t limit, const char* cursor, ZorPollResult* out_result);

/* Releases what zor_poll_ex allocated and zeroes the record's fields. Null
 * and an already released record are ignored. */
ZOR_API void zor_free_poll_result(ZorPollResult* result);

/* ---- Event bus: flush, statistics, shutdown ------------------------------ */

/* Blocks until everything ingested has been handed to the adapter and the
 * adapter confirmed. Returns 0, or -1, -8, -99 (flush failed or timed out). */
ZOR_API int32_t zor_flush(BusHandle* handle);

/* Writes the statistics as compact JSON plus a NUL: six unsigned integers
 * "batches_dispatched", "events_dropped", "events_ingested",
 * "shard_batches_dispatched", "shard_events_dropped",
 * "shard_events_ingested". Returns the text length, or -1, -8, -7 (nothing
 * written), -9, -99. ZOR_STATS_MAX_TEXT bytes always suffice. */
ZOR_API int32_t zor_stats(BusHandle* handle, char* out, uint64_t out_cap);

/* Copies the three bus-wide counters into *out. Returns 0, -1 or -8. */
ZOR_API int32_t zor_stats_ex(BusHandle* handle, ZorStats* out);

/* The bus's current shard count; 0 for a null, misaligned or closed handle. */
ZOR_API uint16_t zor_num_shards(BusHandle* handle);

/* Closes the handle (new calls get -8), waits up to 5 seconds for calls in
 * flight, then shuts the bus down and stops its runtime. Returns 0, -1, or
 * -99 (calls in flight did not finish in time, or the bus shutdown
 * failed). A second call returns 0 once the first has finished. */
ZOR_API int32_t zor_shutdown(BusHandle* handle);

/* ---- Redis stream deduplication ------------------------------------------- *
 * These functions check the handle only for null and report a closed handle
 * like a null one. */

/* Makes a window of at most capacity ids (0 means 4096; clamped to
 * 16777216). Returns null when it cannot be made. */
ZOR_API DedupHandle* zor_redis_dedup_new(uint64_t capacity);

/* 1: dedup_id was already in the window (skip the entry); 0: it was not and
 * is now remembered (the oldest id is forgotten when the window is full);
 * -1: null handle, null id or closed handle; -2: id not UTF-8. */
ZOR_API int32_t zor_redis_dedup_is_duplicate(DedupHandle* handle, const char* dedup_id);

/* Number of remembered ids; 0 for a null or closed handle. */
ZOR_API uint64_t zor_redis_dedup_len(DedupHandle* handle);

/* The window's capacity; 0 for a null or closed handle. */
ZOR_API uint64_t zor_redis_dedup_capacity(DedupHandle* handle);

/* 1: no id remembered; 0: at least one; -1: null or closed handle. */
ZOR_API int32_t zor_redis_dedup_is_empty(DedupHandle* handle);

/* Forgets every id; the capacity stays. */
ZOR_API void zor_redis_dedup_clear(DedupHandle* handle);

/* Closes the handle and releases its contents once calls in flight have
 * left (waiting at most 5 seconds). A second call does nothing. */
ZOR_API void zor_redis_dedup_free(DedupHandle* handle);

/* ---- Shard groups and stream labels --------------------------------------- */

/* Makes a group from a copy of count shard task ids (shards may be null
 * when count is 0) and the reduce task id; stores it in *out. Returns 0, or
 * -1 when out is null, shards is null with a nonzero count, or the copy
 * cannot be allocated. */
ZOR_API int32_t zor_shard_group_new(const uint64_t* shards, uint64_t count, uint64_t reduce, ShardGroup** out);

/* Releases a group; null is ignored. */
ZOR_API void zor_shard_group_free(ShardGroup* group);

/* The stream id every party derives from label: the low 48 bits of the
 * label's XXH3-64 hash (seed 0) with 0x0002 in the top 16 bits. Returns 0
 * and writes *out, or -1 (null label or out), -2 (label not UTF-8). */
ZOR_API int32_t zor_stream_id_from_label(const char* label, uint64_t* out);

/* ---- Predicates --------------------------------------------------------
 *
 * A predicate is given as flat JSON: {"nodes":[...],"root_idx":n}, each node
 * {"kind":"exists","key":{"axis":"hardware","key":"gpu"}} and so on, where
 * "and"/"or" name their "children" and "not" its "child" by index, and every
 * child stands before the node that names it. Tags are a JSON array of tag
 * texts, metadata a JSON object of string values. These functions take no
 * handle, use no runtime and keep nothing between calls. Results:
 *   ZOR_PRED_ERR_NULL   (-1)  a pointer argument is null
 *   ZOR_PRED_ERR_UTF8   (-2)  an input is not UTF-8 (all are checked first)
 *   ZOR_PRED_ERR_PARSE  (-3)  an input cannot be read, the node list is not
 *                             a valid tree (at most 65536 nodes once shared
 *                             nodes are expanded, at most 256 deep), or a
 *                             tag is empty
 *   ZOR_PRED_ERR_INTERNAL (-99) a result could not be handed out
 * On failure nothing is written. Texts handed out are released with
 * zor_free_string. */
#define ZOR_PRED_ERR_NULL (-1)
#define ZOR_PRED_ERR_UTF8 (-2)
#define ZOR_PRED_ERR_PARSE (-3)
#define ZOR_PRED_ERR_INTERNAL (-99)

/* 1 when the predicate holds for the tags and metadata, 0 when not, or a
 * negative code. */
ZOR_API int32_t zor_predicate_evaluate(const char* predicate_json, const char* tags_json, const char* metadata_json);

/* Evaluates as above and hands out the trace of the evaluation:
 * {"children":[...],"label":"And(2 clauses)","result":false}, the visited
 * clauses in the order they were visited (cheapest first). *out_matched
 * gets 1 or 0. Returns 0 or a negative code. */
ZOR_API int32_t zor_predicate_evaluate_with_trace(const char* predicate_json, const char* tags_json,
                                                  const char* metadata_json, int32_t* out_matched, char** out_trace,
                                                  size_t* out_trace_len);

/* Evaluates the predicate against every candidate of candidates_json
 * ([{"tags":[...],"metadata":{...}}, ...]) and hands out
 * {"clause_stats":[{"evaluated":n,"label":"...","matched":n}],"matched":n,
 * "total_candidates":n}, one entry per distinct clause label reached. */
ZOR_API int32_t zor_predicate_aggregate_debug_report(const char* predicate_json, const char* candidates_json,
                                                     char** out_json, size_t* out_json_len);

/* A debug report with the values of the listed metadata keys (keys_json: an
 * array of strings) replaced by <redacted> in every label, entries that
 * become equal merged. */
ZOR_API int32_t zor_predicate_redact_metadata_keys(const char* report_json, const char* keys_json, char** out_json,
                                                   size_t* out_json_len);

/* The same for a trace document. */
ZOR_API int32_t zor_predicate_redact_trace_metadata_keys(const char* trace_json, const char* keys_json,
                                                         char** out_json, size_t* out_json_len);

/* The header name "zor-where" and, as its value, the predicate's canonical
 * flat JSON (nodes in post-order, root last, unreachable nodes dropped), at
 * most 4096 bytes (longer: -3). Both texts are released separately. */
ZOR_API int32_t zor_predicate_to_where_header(const char* predicate_json, char** out_name, size_t* out_name_len,
                                              char** out_value, size_t* out_value_len);

#ifdef __cplusplus
}
#endif

#endif /* ZOR_ZOR_H */
