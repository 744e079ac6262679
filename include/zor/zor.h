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
/* zor_flush: events ingested since the previous flush that reported losses
 * were lost by the storage adapter (counted in events_dropped). */
#define ZOR_ERR_EVENTS_LOST (-12)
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
 * adapter confirmed. Returns 0 only when every event ingested before it was
 * delivered; -12 when the adapter lost events since the previous flush that
 * reported losses (each loss is reported by one flush; a later flush with
 * no new loss returns 0); or -1, -8, -99 (flush failed or timed out). */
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

/* ==== The mesh node ====================================================== */
/*
 * A mesh node is built from JSON by zor_mesh_new and held through a
 * MeshNodeHandle. Mesh handles are tested for null only; a released handle
 * stays behind as a closed marker (ZOR_MESH_ERR_CLOSED). Blocking exports
 * run on one process-wide mesh runtime; called from a thread inside one of
 * the library's runtimes they end the process with a line beginning
 * "FATAL: mesh FFI called from inside a". Texts handed out are released
 * with zor_free_string, payloads with zor_free_bytes. Peer public keys are
 * 64 hex digits; addresses literal "ip:port" / "[ipv6]:port" texts.
 *
 * After zor_mesh_shutdown the handle stays open, and every export that
 * needs a running node returns ZOR_MESH_ERR_SHUT_DOWN (-119) once its
 * arguments are read, with nothing attempted: start, connect, accept, the
 * direct connects, open_stream, the three sends, recv_shard, close_stream
 * (which still releases its handle), open_stream_inbox, probe_reflex,
 * reclassify_nat, set/clear_reflex_override, the subscriptions and
 * publish. A call of these that was under way when the shutdown began and
 * failed because of it returns -119 too. An inbox receive first hands out
 * what the inbox still holds, then returns -119 (0 once the inbox itself is
 * closed); receives waiting on inboxes opened through the handle are woken
 * by the shutdown. The identity accessors, the NAT class and reflexive
 * address, the statistics, channel registration, a second shutdown and the
 * releasing exports keep working.
 */

typedef struct MeshNodeHandle MeshNodeHandle;
typedef struct MeshStreamHandle MeshStreamHandle;
typedef struct StreamInboxHandle StreamInboxHandle;
typedef struct MeshArc MeshArc;
typedef struct ChannelConfigsArc ChannelConfigsArc;

/* Result codes of the mesh family. */
#define ZOR_MESH_OK 0
#define ZOR_MESH_ERR_NULL (-1)          /* a required pointer is null */
#define ZOR_MESH_ERR_UTF8 (-2)          /* a text is not UTF-8 */
#define ZOR_MESH_ERR_INVALID (-3)       /* JSON that cannot be read; a length with its top bit set */
#define ZOR_MESH_ERR_CLOSED (-8)        /* the handle has been released */
#define ZOR_MESH_ERR_OTHER_NODE (-10)   /* a stream handle of another node */
#define ZOR_MESH_ERR_INTERNAL (-99)     /* a result that cannot be handed out; an internal fault */
#define ZOR_MESH_ERR_INBOX_TAKEN (-109) /* the stream id already has an inbox */
#define ZOR_MESH_ERR_CONFIG (-110)      /* a configuration value or address refused; the node not built */
#define ZOR_MESH_ERR_CONNECTION (-111)  /* a connection failure, or malformed peer address or key */
#define ZOR_MESH_ERR_BACKPRESSURE (-112) /* the stream's window is full; nothing sent */
#define ZOR_MESH_ERR_NOT_CONNECTED (-113) /* no session with the stream's peer */
#define ZOR_MESH_ERR_FAILED (-114)      /* any other node failure; a stream transport failure */
#define ZOR_MESH_ERR_CHANNEL (-115)     /* a channel name, option or channel operation refused */
#define ZOR_MESH_ERR_UNAUTHORIZED (-116) /* the publisher refused the membership as unauthorized */
#define ZOR_MESH_ERR_SUPERSEDED (-117)  /* the stream's session was replaced */
#define ZOR_MESH_ERR_TOO_LARGE (-118)   /* a payload over zor_mesh_max_event_size(); nothing sent */
#define ZOR_MESH_ERR_SHUT_DOWN (-119)   /* the node has been shut down; nothing attempted */
#define ZOR_MESH_ERR_TOKEN_LENGTH (-121) /* token bytes not exactly 169 */
/* NAT traversal failures: ZOR_MESH_ERR_TRAVERSAL - kind (kinds 0 to 7:
 * reflex-timeout, peer-not-reachable, transport, rendezvous-no-relay,
 * rendezvous-rejected, punch-failed, port-map-unavailable, unsupported). */
#define ZOR_MESH_ERR_TRAVERSAL (-130)

/* The node's cumulative NAT-traversal counters (zor_mesh_traversal_stats_v2). */
typedef struct MeshTraversalStatsV2 {
  uint64_t punches_attempted;
  uint64_t punches_succeeded;
  uint64_t punches_failed;
  uint64_t relay_fallbacks;
  uint64_t punch_timeouts;
  uint64_t punch_rejections;
  uint64_t rendezvous_no_relay;
  uint64_t upgrades_attempted;
  uint64_t upgrades_succeeded;
  uint64_t upgrades_deferred_busy;
  uint64_t port_mapping_renewals;
  uint8_t port_mapping_active;
  /* NUL-terminated external address, all zero when there is none. */
  char port_mapping_external[64];
} MeshTraversalStatsV2;

/* Builds (does not start) a node from a MeshNewConfig JSON object:
 * -1, -2, -3 (unreadable record, zero heartbeat or session timeout or
 * shard count), -110 (a value refused, or the node could not be built). */
ZOR_API int32_t zor_mesh_new(const char* config_json, MeshNodeHandle** out_handle);
/* Releases the handle (waits up to 5 s for calls in flight); the node keeps
 * running until shut down or its last reference goes. */
ZOR_API void zor_mesh_free(MeshNodeHandle* handle);
/* 8104: the largest event payload a mesh send accepts. */
ZOR_API size_t zor_mesh_max_event_size(void);
/* "unknown", "open", "cone" or "symmetric". */
ZOR_API int32_t zor_mesh_nat_type(MeshNodeHandle* handle, char** out_text, size_t* out_len);
ZOR_API int32_t zor_mesh_start(MeshNodeHandle* handle);
ZOR_API int32_t zor_mesh_shutdown(MeshNodeHandle* handle);
/* 0 for a null or released handle. */
ZOR_API uint64_t zor_mesh_node_id(MeshNodeHandle* handle);
/* The static public key peers name when they connect, 64 lowercase hex digits. */
ZOR_API int32_t zor_mesh_public_key_hex(MeshNodeHandle* handle, char** out_text, size_t* out_len);
/* The node's 32-byte ed25519 entity id. */
ZOR_API int32_t zor_mesh_entity_id(MeshNodeHandle* handle, uint8_t* out_entity_id);
/* Boxes holding one more reference to the node or its channel registry
 * (null for a null or released handle); for native code sharing the node. */
ZOR_API MeshArc* zor_mesh_arc_clone(MeshNodeHandle* handle);
ZOR_API void zor_mesh_arc_free(MeshArc* box);
ZOR_API ChannelConfigsArc* zor_mesh_channel_configs_arc_clone(MeshNodeHandle* handle);
ZOR_API void zor_mesh_channel_configs_arc_free(ChannelConfigsArc* box);

/* Sessions. connect: -111 for a malformed address or key or a connection
 * failure, -114 for another failure. accept (before zor_mesh_start only,
 * else -114) hands out the address the peer's handshake came from. */
ZOR_API int32_t zor_mesh_connect(MeshNodeHandle* handle, const char* peer_addr, const char* peer_public_key,
                                 uint64_t peer_node_id);
ZOR_API int32_t zor_mesh_accept(MeshNodeHandle* handle, uint64_t peer_node_id, char** out_text, size_t* out_len);
/* A direct (or punched, else routed) session; -130 - kind on failure. */
ZOR_API int32_t zor_mesh_connect_direct(MeshNodeHandle* handle, uint64_t peer_node_id, const char* peer_public_key,
                                        uint64_t coordinator);
ZOR_API int32_t zor_mesh_connect_direct_auto(MeshNodeHandle* handle, uint64_t peer_node_id,
                                             const char* peer_public_key);

/* Streams. The options JSON (may be null): {"reliability": "reliable" |
 * "fire_and_forget", "window_bytes": u32, "fairness_weight": u8}. */
ZOR_API int32_t zor_mesh_open_stream(MeshNodeHandle* handle, uint64_t peer_node_id, uint64_t stream_id,
                                     const char* config_json, MeshStreamHandle** out_stream);
/* The stream's counters as JSON, or "null" when there is no such stream. */
ZOR_API int32_t zor_mesh_stream_stats(MeshNodeHandle* handle, uint64_t peer_node_id, uint64_t stream_id,
                                      char** out_json, size_t* out_len);
/* Sends `count` payloads (pointer i, length i) in order. -118 writes the
 * refused payload's size and the limit when the pointers are not null. */
ZOR_API int32_t zor_mesh_send(MeshStreamHandle* stream, const uint8_t* const* payloads, const uint64_t* lens,
                              uint64_t count, MeshNodeHandle* mesh, uint64_t* out_size, uint64_t* out_limit);
ZOR_API int32_t zor_mesh_send_with_retry(MeshStreamHandle* stream, const uint8_t* const* payloads,
                                         const uint64_t* lens, uint64_t count, uint32_t max_retries,
                                         MeshNodeHandle* mesh, uint64_t* out_size, uint64_t* out_limit);
/* zor_mesh_send_with_retry with 4096 retries. */
ZOR_API int32_t zor_mesh_send_blocking(MeshStreamHandle* stream, const uint8_t* const* payloads, const size_t* lens,
                                       size_t count, MeshNodeHandle* mesh, uint64_t* out_size, uint64_t* out_limit);
/* Up to `limit` received events of one inbound shard, oldest first, as a
 * JSON array of {"id","payload_b64","insertion_ts","shard_id"}. */
ZOR_API int32_t zor_mesh_recv_shard(MeshNodeHandle* handle, uint16_t shard_id, uint32_t limit, char** out_json,
                                    uint64_t* out_len);
/* Closes the stream the handle names (only that incarnation) and releases
 * the handle; stream_free releases the handle and leaves the stream open. */
ZOR_API int32_t zor_mesh_close_stream(MeshStreamHandle* stream);
ZOR_API void zor_mesh_stream_free(MeshStreamHandle* stream);
/* One stream id's events from every peer, with their senders; a full inbox
 * drops unreliable events (counted). */
ZOR_API int32_t zor_mesh_open_stream_inbox(MeshNodeHandle* handle, uint64_t stream_id, uint32_t capacity,
                                           StreamInboxHandle** out_inbox);
/* 1 with an event (payload released with zor_free_bytes; null when empty),
 * 0 when none came within the timeout or the inbox is closed. */
ZOR_API int32_t zor_mesh_stream_inbox_recv(StreamInboxHandle* inbox, uint32_t timeout_ms, uint64_t* out_peer,
                                           uint8_t** out_payload, size_t* out_len);
ZOR_API uint64_t zor_mesh_stream_inbox_dropped(StreamInboxHandle* inbox);
ZOR_API int32_t zor_mesh_stream_inbox_close(StreamInboxHandle* inbox);
ZOR_API void zor_mesh_stream_inbox_free(StreamInboxHandle* inbox);

/* NAT classification and the reflexive address. */
ZOR_API int32_t zor_mesh_peer_nat_type(MeshNodeHandle* handle, uint64_t peer_node_id, char** out_text,
                                       size_t* out_len);
ZOR_API int32_t zor_mesh_probe_reflex(MeshNodeHandle* handle, uint64_t peer_node_id, char** out_text,
                                      size_t* out_len);
ZOR_API int32_t zor_mesh_reclassify_nat(MeshNodeHandle* handle);
/* The empty text when no reflexive address is known. */
ZOR_API int32_t zor_mesh_reflex_addr(MeshNodeHandle* handle, char** out_text, size_t* out_len);
ZOR_API int32_t zor_mesh_set_reflex_override(MeshNodeHandle* handle, const char* external_addr);
ZOR_API int32_t zor_mesh_clear_reflex_override(MeshNodeHandle* handle);
ZOR_API int32_t zor_mesh_traversal_stats(MeshNodeHandle* handle, uint64_t* out_punches_attempted,
                                         uint64_t* out_punches_succeeded, uint64_t* out_relay_fallbacks);
ZOR_API int32_t zor_mesh_traversal_stats_v2(MeshNodeHandle* handle, MeshTraversalStatsV2* out_stats);

/* Channels. Subscriptions ask the publisher; -116 when it refuses as
 * unauthorized, -115 for every other failure. */
ZOR_API int32_t zor_mesh_subscribe_channel(MeshNodeHandle* handle, uint64_t publisher_node_id, const char* channel);
ZOR_API int32_t zor_mesh_unsubscribe_channel(MeshNodeHandle* handle, uint64_t publisher_node_id, const char* channel);
ZOR_API int32_t zor_mesh_subscribe_channel_with_token(MeshNodeHandle* handle, uint64_t publisher_node_id,
                                                      const char* channel, const uint8_t* token, size_t token_len);
/* Publishes one payload; options JSON (may be null): {"reliability",
 * "on_failure": "best_effort" | "fail_fast" | "collect", "max_inflight"}.
 * The report: {"attempted":n,"delivered":n,"errors":[{"node_id":id,"message":"..."}]}. */
ZOR_API int32_t zor_mesh_publish(MeshNodeHandle* handle, const char* channel, const uint8_t* payload,
                                 size_t payload_len, const char* config_json, char** out_json, size_t* out_len);
/* Registers a channel's configuration (ChannelConfigInput JSON). */
ZOR_API int32_t zor_mesh_register_channel(MeshNodeHandle* handle, const char* config_json);
/* The visibility-only form: 0 global, 1 parent-visible, 2 exported,
 * 3 subnet-local; 0 on success, 99 on every failure. */
ZOR_API int32_t zor_register_channel(MeshNodeHandle* handle, const char* name, uint32_t visibility);

#ifdef __cplusplus
}
#endif

#endif /* ZOR_ZOR_H */
