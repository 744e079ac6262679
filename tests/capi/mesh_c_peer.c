/*
 * A mesh node driven through the C interface only, as a C11 host would:
 * zor.h is the only library header and libzor.so the only library.
 *
 *   mesh_c_peer                    bad-input tables, then two nodes in this
 *                                  process: accept on one handle while the
 *                                  other connects, events both ways
 *   mesh_c_peer ADDR KEY NODE_ID   node N of the two-process road against
 *                                  node P (its address, static key, id);
 *                                  steps are paced by lines: N writes one
 *                                  line per step to stdout, P answers with
 *                                  one line on stdin
 *
 * Exits 0 when every check held; prints each failed check to stderr.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>
#include <time.h>

/* ThreadSanitizer as GCC 12 ships it never sees a thread that C11's
   thrd_create starts (glibc creates it without passing through
   pthread_create, which the sanitizer intercepts), so the thread's first
   instrumented call faults. Only in that build, the accept thread is a
   POSIX thread; the program is C11 everywhere else. */
typedef int (*job_fn)(void*);
#if defined(__SANITIZE_THREAD__)
#include <pthread.h>
typedef pthread_t job_thread;
struct PosixJob {
  job_fn fn;
  void* arg;
};
static void* run_posix_job(void* p) {
  struct PosixJob job = *(struct PosixJob*)p;
  free(p);
  job.fn(job.arg);
  return NULL;
}
static int start_job(job_thread* t, job_fn fn, void* arg) {
  struct PosixJob* job = malloc(sizeof *job);
  if (!job) return 0;
  job->fn = fn;
  job->arg = arg;
  if (pthread_create(t, NULL, run_posix_job, job) == 0) return 1;
  free(job);
  return 0;
}
static void join_job(job_thread t) { pthread_join(t, NULL); }
#else
typedef thrd_t job_thread;
static int start_job(job_thread* t, job_fn fn, void* arg) { return thrd_create(t, fn, arg) == thrd_success; }
static void join_job(job_thread t) { thrd_join(t, NULL); }
#endif

#include "zor/zor.h"

#include "c_checks.h"

_Static_assert(sizeof(MeshTraversalStatsV2) == 160, "MeshTraversalStatsV2 size");
_Static_assert(offsetof(MeshTraversalStatsV2, port_mapping_renewals) == 80, "renewals offset");
_Static_assert(offsetof(MeshTraversalStatsV2, port_mapping_active) == 88, "active offset");
_Static_assert(offsetof(MeshTraversalStatsV2, port_mapping_external) == 89, "external offset");

static const char* const kPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  thrd_sleep(&t, NULL);
}

static MeshNodeHandle* new_node(const char* bind) {
  char json[256];
  snprintf(json, sizeof json, "{\"bind_addr\":\"%s\",\"psk_hex\":\"%s\",\"heartbeat_ms\":200}", bind, kPsk);
  MeshNodeHandle* h = NULL;
  return zor_mesh_new(json, &h) == 0 ? h : NULL;
}


/* How often `needle` occurs in `text`. */
static int count_of(const char* text, const char* needle) {
  int n = 0;
  for (const char* p = text; (p = strstr(p, needle)) != NULL; p += strlen(needle)) ++n;
  return n;
}

/* Drains up to `want` events of every shard into `seen` (payload_b64 texts
 * joined by spaces) until `want` arrived or about 10 s passed. */
static int drain_shards(MeshNodeHandle* h, int want, const char* needle, char* seen, size_t cap) {
  int found = 0;
  seen[0] = '\0';
  for (int round = 0; round < 1000 && found < want; ++round) {
    for (uint16_t shard = 0; shard < 4; ++shard) {
      char* json = NULL;
      uint64_t len = 0;
      if (zor_mesh_recv_shard(h, shard, 100, &json, &len) != 0) continue;
      found += count_of(json, needle);
      if (strlen(seen) + len + 1 < cap) {
        strcat(seen, json);
        strcat(seen, " ");
      }
      zor_free_string(json);
    }
    if (found < want) sleep_ms(10);
  }
  return found;
}

/* ---- bad inputs, on one node that nothing connects to -------------------- */

struct NewCase {
  const char* json;
  int32_t code;
};

static void bad_inputs(void) {
  static const struct NewCase kNew[] = {
      {"{}", -3},
      {"   ", -3},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f" "\"} x", -3},
      {"{\"bind_addr\":\"localhost:0\",\"psk_hex\":\"" "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f" "\"}", -110},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"0001\"}", -110},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f" "\",\"heartbeat_ms\":0}", -3},
      {"{\"bind_addr\":\"nope\",\"psk_hex\":\"0001\",\"heartbeat_ms\":0}", -110},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f" "\",\"subnet\":[]}", -110},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f" "\",\"subnet_attachment\":[256]}", -3},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f" "\",\"try_port_mapping\":null}", -3},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"bind_addr\":\"127.0.0.1:0\"}", -3},
      {"\"bind_addr\"", -3},
  };
  MeshNodeHandle* out = NULL;
  for (size_t i = 0; i < sizeof kNew / sizeof kNew[0]; ++i) {
    out = NULL;
    const int32_t rc = zor_mesh_new(kNew[i].json, &out);
    if (rc != kNew[i].code) fprintf(stderr, "zor_mesh_new case %zu: %d\n", i, (int)rc);
    CHECK_EQ(rc, kNew[i].code);
    CHECK(out == NULL);
  }
  CHECK_EQ(zor_mesh_new(NULL, &out), -1);
  CHECK_EQ(zor_mesh_new("{}", NULL), -1);
  CHECK_EQ(zor_mesh_new("{\"bind_addr\":\"\xC3\x28\"}", &out), -2);

  MeshNodeHandle* h = new_node("127.0.0.1:0");
  CHECK(h != NULL);
  if (!h) return;
  char* text = NULL;
  size_t len = 0;
  CHECK_EQ(zor_mesh_max_event_size(), 8104);
  CHECK_EQ(zor_mesh_nat_type(h, &text, NULL), -1);
  CHECK_EQ(zor_mesh_nat_type(h, &text, &len), 0);
  CHECK(text && strcmp(text, "unknown") == 0 && len == 7);
  zor_free_string(text);
  CHECK_EQ(zor_mesh_public_key_hex(h, &text, &len), 0);
  CHECK_EQ(len, 64);
  zor_free_string(text);

  /* Peer texts: address first, then the key. */
  static const char* const kKey64 = "00000000000000000000000000000000000000000000000000000000000000AB";
  CHECK_EQ(zor_mesh_connect(h, "localhost:9", kKey64, 1), -111);
  CHECK_EQ(zor_mesh_connect(h, "127.0.0.1:9 ", kKey64, 1), -111);
  CHECK_EQ(zor_mesh_connect(h, "\xC3\x28", "zz", 1), -2);
  CHECK_EQ(zor_mesh_connect(h, "127.0.0.1:9", "0", 1), -111);
  CHECK_EQ(zor_mesh_connect(h, "127.0.0.1:9", "000000000000000000000000000000000000000000000000000000000000g0", 1), -111);
  CHECK_EQ(zor_mesh_connect(h, "127.0.0.1:9", "\xC3\x28", 1), -2);
  CHECK_EQ(zor_mesh_connect(h, NULL, kKey64, 1), -1);
  CHECK_EQ(zor_mesh_connect_direct(h, 1, "xyz", 0), -111);

  /* Streams to a peer without a session, options forms. */
  MeshStreamHandle* s = NULL;
  CHECK_EQ(zor_mesh_open_stream(h, 42, 7, NULL, &s), -111);
  CHECK_EQ(zor_mesh_open_stream(h, 42, 7, "{\"reliability\":\"Reliable\"}", &s), -114);
  CHECK_EQ(zor_mesh_open_stream(h, 42, 7, "{} x", &s), -3);
  CHECK_EQ(zor_mesh_open_stream(h, 42, 7, "[null,null]", &s), -3);
  CHECK_EQ(zor_mesh_open_stream(h, 42, 7, "\xFF", &s), -2);
  CHECK_EQ(zor_mesh_stream_stats(h, 42, 7, &text, &len), 0);
  CHECK(strcmp(text, "null") == 0 && len == 4);
  zor_free_string(text);
  CHECK_EQ(zor_mesh_recv_shard(h, 3, 0, &text, (uint64_t*)&len), 0);
  CHECK(strcmp(text, "[]") == 0);
  zor_free_string(text);
  CHECK_EQ(zor_mesh_send(NULL, NULL, NULL, 0, h, NULL, NULL), -1);

  /* Channels: names before anything is sent; token length rules. */
  static const uint8_t token[170] = {0};
  CHECK_EQ(zor_mesh_subscribe_channel(h, 42, "Upper/case"), -115);
  CHECK_EQ(zor_mesh_subscribe_channel(h, 42, "road/news"), -115); /* no session to 42 */
  CHECK_EQ(zor_mesh_subscribe_channel_with_token(h, 42, "road/news", token, 168), -121);
  CHECK_EQ(zor_mesh_subscribe_channel_with_token(h, 42, "road/news", token, (size_t)1 << 63), -3);
  CHECK_EQ(zor_mesh_subscribe_channel_with_token(h, 42, "Bad", token, 168), -115);
  CHECK_EQ(zor_mesh_subscribe_channel_with_token(h, 42, "road/news", NULL, 0), -1);
  CHECK_EQ(zor_mesh_publish(h, "road/news", NULL, 0, "{\"on_failure\":\"best-effort\"}", &text, &len), -115);
  CHECK_EQ(zor_mesh_publish(h, "road/news", NULL, 0, "null", &text, &len), -3);
  CHECK_EQ(zor_mesh_publish(h, "road/news", NULL, 3, NULL, &text, &len), -1);
  CHECK_EQ(zor_mesh_publish(h, "road/news", NULL, 0, NULL, &text, &len), 0);
  CHECK(strcmp(text, "{\"attempted\":0,\"delivered\":0,\"errors\":[]}") == 0);
  zor_free_string(text);
  CHECK_EQ(zor_mesh_register_channel(h, "{\"name\":\"a/b\",\"visibility\":\"Global\"}"), -115);
  CHECK_EQ(zor_mesh_register_channel(h, "{\"name\":\"a/b\",\"priority\":256}"), -3);
  CHECK_EQ(zor_mesh_register_channel(h, "[\"a/b\",null,null,null,null,null,null,null]"), -3);
  CHECK_EQ(zor_mesh_register_channel(h, "[\"a/b\",null,null,null,null,null,null,null,null]"), 0);
  CHECK_EQ(zor_register_channel(h, "a/c", 4), 99);
  CHECK_EQ(zor_register_channel(h, "a/c", 3), 0);

  /* Reflexive address. */
  CHECK_EQ(zor_mesh_reflex_addr(h, &text, &len), 0);
  CHECK_EQ(len, 0);
  zor_free_string(text);
  CHECK_EQ(zor_mesh_set_reflex_override(h, "198.51.100.4"), -110);
  CHECK_EQ(zor_mesh_set_reflex_override(h, "198.51.100.4:65536"), -110);
  CHECK_EQ(zor_mesh_set_reflex_override(h, ""), -110);
  CHECK_EQ(zor_mesh_set_reflex_override(h, "\xC3\x28"), -2);
  CHECK_EQ(zor_mesh_probe_reflex(h, 42, &text, &len), -131);

  MeshTraversalStatsV2 stats;
  memset(&stats, 0xAA, sizeof stats);
  CHECK_EQ(zor_mesh_traversal_stats_v2(h, &stats), 0);
  CHECK_EQ(stats.punches_attempted, 0);
  CHECK_EQ(stats.port_mapping_active, 0);
  for (int i = 0; i < 64; ++i) CHECK_EQ(stats.port_mapping_external[i], 0);
  CHECK_EQ(zor_mesh_traversal_stats(h, NULL, NULL, NULL), 0);

  /* Closed handles. */
  zor_mesh_free(h);
  zor_mesh_free(h);
  CHECK_EQ(zor_mesh_start(h), -8);
  CHECK_EQ(zor_mesh_node_id(h), 0);
  CHECK_EQ(zor_mesh_nat_type(h, &text, &len), -8);
  CHECK_EQ(zor_mesh_connect(h, "\xC3\x28", "x", 1), -8);
  CHECK(zor_mesh_arc_clone(h) == NULL);
  CHECK_EQ(zor_register_channel(h, "a/c", 0), 99);
  zor_mesh_free(NULL);
  zor_mesh_stream_free(NULL);
  zor_mesh_stream_inbox_free(NULL);
}

/* ---- a node after zor_mesh_shutdown --------------------------------------- */

/* What the calls of the tables below work on: node n (shut down) with its
 * peer, a stream of n opened before the shutdown, and an address and the
 * peer's key for the connects. */
struct Stopped {
  MeshNodeHandle* n;
  MeshStreamHandle* stream;
  uint64_t peer;
  const char* peer_addr;
  const char* peer_key;
};

struct StoppedCall {
  const char* name;
  int32_t (*call)(struct Stopped*);
};

static const uint8_t kToken[169] = {7};
static const uint8_t* const kOnePayload[1] = {(const uint8_t*)"late"};
static const uint64_t kOneLen[1] = {4};
static const size_t kOneSize[1] = {4};

/* Each call frees what it is handed, should it get anything. */
static int32_t freed(int32_t rc, char** text) {
  zor_free_string(*text);
  *text = NULL;
  return rc;
}
static int32_t c_start(struct Stopped* c) { return zor_mesh_start(c->n); }
static int32_t c_connect(struct Stopped* c) { return zor_mesh_connect(c->n, c->peer_addr, c->peer_key, c->peer); }
static int32_t c_accept(struct Stopped* c) {
  char* text = NULL;
  size_t len = 0;
  const int32_t rc = zor_mesh_accept(c->n, c->peer, &text, &len);
  return freed(rc, &text);
}
static int32_t c_connect_direct(struct Stopped* c) { return zor_mesh_connect_direct(c->n, c->peer, c->peer_key, 0); }
static int32_t c_connect_direct_auto(struct Stopped* c) {
  return zor_mesh_connect_direct_auto(c->n, c->peer, c->peer_key);
}
static int32_t c_open_stream(struct Stopped* c) {
  MeshStreamHandle* s = NULL;
  const int32_t rc = zor_mesh_open_stream(c->n, c->peer, 14, NULL, &s);
  zor_mesh_stream_free(s);
  return rc;
}
static int32_t c_send(struct Stopped* c) { return zor_mesh_send(c->stream, kOnePayload, kOneLen, 1, c->n, NULL, NULL); }
static int32_t c_send_with_retry(struct Stopped* c) {
  return zor_mesh_send_with_retry(c->stream, kOnePayload, kOneLen, 1, 3, c->n, NULL, NULL);
}
static int32_t c_send_blocking(struct Stopped* c) {
  return zor_mesh_send_blocking(c->stream, kOnePayload, kOneSize, 1, c->n, NULL, NULL);
}
static int32_t c_recv_shard(struct Stopped* c) {
  char* json = NULL;
  uint64_t len = 0;
  const int32_t rc = zor_mesh_recv_shard(c->n, 0, 10, &json, &len);
  return freed(rc, &json);
}
static int32_t c_open_stream_inbox(struct Stopped* c) {
  StreamInboxHandle* inbox = NULL;
  const int32_t rc = zor_mesh_open_stream_inbox(c->n, 15, 1, &inbox);
  zor_mesh_stream_inbox_free(inbox);
  return rc;
}
static int32_t c_probe_reflex(struct Stopped* c) {
  char* text = NULL;
  size_t len = 0;
  const int32_t rc = zor_mesh_probe_reflex(c->n, c->peer, &text, &len);
  return freed(rc, &text);
}
static int32_t c_reclassify_nat(struct Stopped* c) { return zor_mesh_reclassify_nat(c->n); }
static int32_t c_set_reflex_override(struct Stopped* c) { return zor_mesh_set_reflex_override(c->n, "198.51.100.4:9"); }
static int32_t c_clear_reflex_override(struct Stopped* c) { return zor_mesh_clear_reflex_override(c->n); }
static int32_t c_subscribe(struct Stopped* c) { return zor_mesh_subscribe_channel(c->n, c->peer, "road/news"); }
static int32_t c_unsubscribe(struct Stopped* c) { return zor_mesh_unsubscribe_channel(c->n, c->peer, "road/news"); }
static int32_t c_subscribe_with_token(struct Stopped* c) {
  return zor_mesh_subscribe_channel_with_token(c->n, c->peer, "road/news", kToken, sizeof kToken);
}
static int32_t c_publish(struct Stopped* c) {
  char* json = NULL;
  size_t len = 0;
  const int32_t rc = zor_mesh_publish(c->n, "road/news", (const uint8_t*)"x", 1, NULL, &json, &len);
  return freed(rc, &json);
}
/* Last: it releases the stream handle whatever it returns. */
static int32_t c_close_stream(struct Stopped* c) { return zor_mesh_close_stream(c->stream); }

/* The calls that keep working on a shut-down node. */
static int32_t c_shutdown(struct Stopped* c) { return zor_mesh_shutdown(c->n); }
static int32_t c_nat_type(struct Stopped* c) {
  char* text = NULL;
  size_t len = 0;
  const int32_t rc = zor_mesh_nat_type(c->n, &text, &len);
  return freed(rc, &text);
}
static int32_t c_public_key_hex(struct Stopped* c) {
  char* text = NULL;
  size_t len = 0;
  const int32_t rc = zor_mesh_public_key_hex(c->n, &text, &len);
  return freed(rc, &text);
}
static int32_t c_entity_id(struct Stopped* c) {
  uint8_t id[32];
  return zor_mesh_entity_id(c->n, id);
}
static int32_t c_stream_stats(struct Stopped* c) {
  char* json = NULL;
  size_t len = 0;
  const int32_t rc = zor_mesh_stream_stats(c->n, c->peer, 12, &json, &len);
  return freed(rc, &json);
}
static int32_t c_reflex_addr(struct Stopped* c) {
  char* text = NULL;
  size_t len = 0;
  const int32_t rc = zor_mesh_reflex_addr(c->n, &text, &len);
  return freed(rc, &text);
}
static int32_t c_peer_nat_type(struct Stopped* c) {
  char* text = NULL;
  size_t len = 0;
  const int32_t rc = zor_mesh_peer_nat_type(c->n, c->peer, &text, &len);
  return freed(rc, &text);
}
static int32_t c_traversal_stats(struct Stopped* c) { return zor_mesh_traversal_stats(c->n, NULL, NULL, NULL); }
static int32_t c_traversal_stats_v2(struct Stopped* c) {
  MeshTraversalStatsV2 stats;
  return zor_mesh_traversal_stats_v2(c->n, &stats);
}
static int32_t c_register_channel(struct Stopped* c) { return zor_mesh_register_channel(c->n, "{\"name\":\"late/x\"}"); }
static int32_t c_register_visibility(struct Stopped* c) { return zor_register_channel(c->n, "late/y", 0); }

struct InboxWait {
  StreamInboxHandle* inbox;
  int32_t rc;
};

static int inbox_wait_thread(void* arg) {
  struct InboxWait* w = arg;
  uint64_t from = 0;
  uint8_t* got = NULL;
  size_t len = 0;
  w->rc = zor_mesh_stream_inbox_recv(w->inbox, 30000, &from, &got, &len);
  zor_free_bytes(got, (int64_t)len);
  return 0;
}

/* n and peer are connected and started; n is shut down here. */
static void after_shutdown(MeshNodeHandle* n, MeshNodeHandle* peer) {
  char* peer_key = NULL;
  size_t len = 0;
  CHECK_EQ(zor_mesh_public_key_hex(peer, &peer_key, &len), 0);
  struct Stopped c = {n, NULL, zor_mesh_node_id(peer), "127.0.0.1:9", peer_key};
  CHECK_EQ(zor_mesh_open_stream(n, c.peer, 12, NULL, &c.stream), 0);

  /* An inbox of n holding one event from the peer when n stops, and one
   * that a receiver waits on meanwhile. */
  StreamInboxHandle* held = NULL;
  StreamInboxHandle* waited = NULL;
  CHECK_EQ(zor_mesh_open_stream_inbox(n, 13, 4, &held), 0);
  CHECK_EQ(zor_mesh_open_stream_inbox(n, 16, 4, &waited), 0);
  MeshStreamHandle* to_n = NULL;
  CHECK_EQ(zor_mesh_open_stream(peer, zor_mesh_node_id(n), 13, NULL, &to_n), 0);
  const uint8_t* kept[1] = {(const uint8_t*)"kept"};
  CHECK_EQ(zor_mesh_send(to_n, kept, kOneLen, 1, peer, NULL, NULL), 0);
  zor_mesh_stream_free(to_n);
  int queued = 0;
  for (int round = 0; round < 1000 && !queued; ++round) {
    char* json = NULL;
    if (zor_mesh_stream_stats(n, c.peer, 13, &json, &len) == 0) {
      queued = strstr(json, "\"inbound_pending\":1") != NULL;
      zor_free_string(json);
    }
    if (!queued) sleep_ms(10);
  }
  CHECK(queued);
  struct InboxWait wait = {waited, 1};
  job_thread waiter;
  CHECK(start_job(&waiter, inbox_wait_thread, &wait));

  CHECK_EQ(zor_mesh_shutdown(n), 0);

  static const struct StoppedCall kRefused[] = {
      {"start", c_start},
      {"connect", c_connect},
      {"accept", c_accept},
      {"connect_direct", c_connect_direct},
      {"connect_direct_auto", c_connect_direct_auto},
      {"open_stream", c_open_stream},
      {"send", c_send},
      {"send_with_retry", c_send_with_retry},
      {"send_blocking", c_send_blocking},
      {"recv_shard", c_recv_shard},
      {"open_stream_inbox", c_open_stream_inbox},
      {"probe_reflex", c_probe_reflex},
      {"reclassify_nat", c_reclassify_nat},
      {"set_reflex_override", c_set_reflex_override},
      {"clear_reflex_override", c_clear_reflex_override},
      {"subscribe_channel", c_subscribe},
      {"unsubscribe_channel", c_unsubscribe},
      {"subscribe_channel_with_token", c_subscribe_with_token},
      {"publish", c_publish},
      {"close_stream", c_close_stream},
  };
  for (size_t i = 0; i < sizeof kRefused / sizeof kRefused[0]; ++i) {
    const int32_t rc = kRefused[i].call(&c);
    if (rc != ZOR_MESH_ERR_SHUT_DOWN) fprintf(stderr, "after shutdown, %s: %d\n", kRefused[i].name, (int)rc);
    CHECK_EQ(rc, ZOR_MESH_ERR_SHUT_DOWN);
  }
  CHECK_EQ(zor_mesh_close_stream(c.stream), ZOR_MESH_ERR_CLOSED); /* released by the close above */

  static const struct StoppedCall kWorking[] = {
      {"shutdown", c_shutdown},
      {"nat_type", c_nat_type},
      {"public_key_hex", c_public_key_hex},
      {"entity_id", c_entity_id},
      {"stream_stats", c_stream_stats},
      {"reflex_addr", c_reflex_addr},
      {"peer_nat_type", c_peer_nat_type},
      {"traversal_stats", c_traversal_stats},
      {"traversal_stats_v2", c_traversal_stats_v2},
      {"register_channel", c_register_channel},
      {"zor_register_channel", c_register_visibility},
  };
  for (size_t i = 0; i < sizeof kWorking / sizeof kWorking[0]; ++i) {
    const int32_t rc = kWorking[i].call(&c);
    if (rc != 0) fprintf(stderr, "after shutdown, %s: %d\n", kWorking[i].name, (int)rc);
    CHECK_EQ(rc, 0);
  }
  CHECK(zor_mesh_node_id(n) != 0); /* shutdown leaves the handle open */

  /* Nothing that arrived is lost: the held event first, then the answer. */
  uint64_t from = 0;
  uint8_t* got = NULL;
  size_t got_len = 0;
  CHECK_EQ(zor_mesh_stream_inbox_recv(held, 30000, &from, &got, &got_len), 1);
  CHECK(got_len == 4 && got && memcmp(got, "kept", 4) == 0);
  CHECK_EQ(from, c.peer);
  zor_free_bytes(got, (int64_t)got_len);
  CHECK_EQ(zor_mesh_stream_inbox_recv(held, 30000, &from, &got, &got_len), ZOR_MESH_ERR_SHUT_DOWN);
  join_job(waiter);
  CHECK_EQ(wait.rc, ZOR_MESH_ERR_SHUT_DOWN);
  /* The releasing exports still work; a closed inbox answers 0. */
  CHECK_EQ(zor_mesh_stream_inbox_close(held), 0);
  CHECK_EQ(zor_mesh_stream_inbox_recv(held, 0, &from, &got, &got_len), 0);
  zor_mesh_stream_inbox_free(held);
  zor_mesh_stream_inbox_free(waited);
  zor_free_string(peer_key);
}

/* ---- two handles in one process ------------------------------------------ */

struct AcceptJob {
  MeshNodeHandle* node;
  uint64_t peer;
  int32_t rc;
  char* addr;
};

static int accept_thread(void* arg) {
  struct AcceptJob* job = arg;
  size_t len = 0;
  job->rc = zor_mesh_accept(job->node, job->peer, &job->addr, &len);
  return 0;
}

static void two_handles(void) {
  srand((unsigned)time(NULL));
  MeshNodeHandle* a = NULL;
  char bind[64];
  for (int attempt = 0; attempt < 20 && a == NULL; ++attempt) {
    snprintf(bind, sizeof bind, "127.0.0.1:%d", 30000 + rand() % 30000);
    a = new_node(bind);
  }
  MeshNodeHandle* b = new_node("127.0.0.1:0");
  CHECK(a != NULL && b != NULL);
  if (!a || !b) return;
  char* key_a = NULL;
  size_t len = 0;
  CHECK_EQ(zor_mesh_public_key_hex(a, &key_a, &len), 0);

  struct AcceptJob job = {a, zor_mesh_node_id(b), -1, NULL};
  job_thread t;
  CHECK(start_job(&t, accept_thread, &job));
  CHECK_EQ(zor_mesh_connect(b, bind, key_a, zor_mesh_node_id(a)), 0);
  join_job(t);
  CHECK_EQ(job.rc, 0);
  CHECK(job.addr != NULL && strncmp(job.addr, "127.0.0.1:", 10) == 0);
  zor_free_string(job.addr);
  zor_free_string(key_a);
  CHECK_EQ(zor_mesh_start(a), 0);
  CHECK_EQ(zor_mesh_start(a), 0);
  CHECK_EQ(zor_mesh_start(b), 0);
  char* text = NULL;
  CHECK_EQ(zor_mesh_accept(a, 99, &text, &len), -114);

  /* b -> a on stream 7 (shard 3), three events; a -> b on an inbox. */
  MeshStreamHandle* s = NULL;
  CHECK_EQ(zor_mesh_open_stream(b, zor_mesh_node_id(a), 7, NULL, &s), 0);
  const uint8_t* payloads[3] = {(const uint8_t*)"ev0", (const uint8_t*)"ev1", (const uint8_t*)"ev2"};
  const uint64_t lens[3] = {3, 3, 3};
  CHECK_EQ(zor_mesh_send(s, payloads, lens, 3, b, NULL, NULL), 0);
  CHECK_EQ(zor_mesh_send(s, payloads, lens, 3, a, NULL, NULL), -10);
  uint64_t size = 0, limit = 0;
  static uint8_t big[8105];
  const uint8_t* bigp[2] = {big, big};
  const uint64_t biglens[2] = {8104, 8105};
  CHECK_EQ(zor_mesh_send(s, bigp, biglens, 2, b, &size, &limit), -118);
  CHECK_EQ(size, 8105);
  CHECK_EQ(limit, 8104);
  const uint8_t* nullp[1] = {NULL};
  const uint64_t five[1] = {5};
  CHECK_EQ(zor_mesh_send(s, nullp, five, 1, b, NULL, NULL), -1);
  char seen[4096];
  CHECK_EQ(drain_shards(a, 3, "\"shard_id\":3", seen, sizeof seen), 3);
  /* "ev0" "ev1" "ev2" in base64, oldest first. */
  const char* p0 = strstr(seen, "ZXYw");
  const char* p2 = strstr(seen, "ZXYy");
  CHECK(p0 != NULL && p2 != NULL && p0 < p2);

  StreamInboxHandle* inbox = NULL;
  StreamInboxHandle* second = NULL;
  CHECK_EQ(zor_mesh_open_stream_inbox(b, 11, 0, &inbox), 0);
  CHECK_EQ(zor_mesh_open_stream_inbox(b, 11, 5, &second), -109);
  MeshStreamHandle* back = NULL;
  CHECK_EQ(zor_mesh_open_stream(a, zor_mesh_node_id(b), 11, NULL, &back), 0);
  CHECK_EQ(zor_mesh_send(back, payloads, lens, 1, a, NULL, NULL), 0);
  uint64_t from = 0;
  uint8_t* got = NULL;
  size_t got_len = 0;
  CHECK_EQ(zor_mesh_stream_inbox_recv(inbox, 10000, &from, &got, &got_len), 1);
  CHECK_EQ(from, zor_mesh_node_id(a));
  CHECK(got_len == 3 && got && memcmp(got, "ev0", 3) == 0);
  zor_free_bytes(got, (int64_t)got_len);
  CHECK_EQ(zor_mesh_stream_inbox_recv(inbox, 0, &from, &got, &got_len), 0);
  CHECK_EQ(zor_mesh_stream_inbox_close(inbox), 0);
  CHECK_EQ(zor_mesh_stream_inbox_recv(inbox, 1000, &from, &got, &got_len), 0);
  CHECK_EQ(zor_mesh_open_stream_inbox(b, 11, 5, &second), 0);
  zor_mesh_stream_inbox_free(inbox);
  zor_mesh_stream_inbox_free(second);
  CHECK_EQ(zor_mesh_stream_inbox_close(inbox), -8);

  CHECK_EQ(zor_mesh_close_stream(s), 0);
  CHECK_EQ(zor_mesh_close_stream(s), -8);
  zor_mesh_stream_free(back);

  after_shutdown(a, b);
  CHECK_EQ(zor_mesh_shutdown(a), 0);
  CHECK_EQ(zor_mesh_shutdown(b), 0);
  CHECK(zor_mesh_node_id(a) != 0); /* shutdown leaves the handle open */
  zor_mesh_free(a);
  zor_mesh_free(b);
}

/* ---- the two-process road: node N against node P ------------------------- */

static int read_line(char* buf, size_t cap) {
  if (!fgets(buf, (int)cap, stdin)) return 0;
  buf[strcspn(buf, "\n")] = '\0';
  return 1;
}

static void road(const char* p_addr, const char* p_key, uint64_t p_id) {
  MeshNodeHandle* n = new_node("127.0.0.1:0");
  CHECK(n != NULL);
  if (!n) return;
  char* key = NULL;
  size_t len = 0;
  CHECK_EQ(zor_mesh_public_key_hex(n, &key, &len), 0);
  printf("%llu %s\n", (unsigned long long)zor_mesh_node_id(n), key);
  fflush(stdout);
  zor_free_string(key);

  char line[256];
  CHECK(read_line(line, sizeof line)); /* P is accepting */
  CHECK_EQ(zor_mesh_connect(n, p_addr, p_key, p_id), 0);
  CHECK_EQ(zor_mesh_start(n), 0);
  char* text = NULL;
  CHECK_EQ(zor_mesh_accept(n, p_id, &text, &len), -114);

  /* Three events to P on stream 7. */
  MeshStreamHandle* s7 = NULL;
  CHECK_EQ(zor_mesh_open_stream(n, p_id, 7, "{\"reliability\":\"reliable\"}", &s7), 0);
  const uint8_t* payloads[3] = {(const uint8_t*)"n-0", (const uint8_t*)"n-1", (const uint8_t*)"n-2"};
  const uint64_t lens[3] = {3, 3, 3};
  CHECK_EQ(zor_mesh_send(s7, payloads, lens, 3, n, NULL, NULL), 0);
  printf("sent\n");
  fflush(stdout);

  /* P sends three on stream 9 (shard 1), oldest first, and says "sent",
   * "sent K" after K pushes "push-1" (stream 0, shard 0), or "sent K A"
   * after also A events "a-0".. on stream 10 (shard 2); N echoes the
   * three on stream 8. */
  CHECK(read_line(line, sizeof line));
  int pushes = 0, extra = 0;
  if (strncmp(line, "sent ", 5) == 0) sscanf(line + 5, "%d %d", &pushes, &extra);
  char seen[8192];
  CHECK_EQ(drain_shards(n, 3 + pushes + extra, "\"shard_id\":", seen, sizeof seen), 3 + pushes + extra);
  CHECK_EQ(count_of(seen, "\"shard_id\":1"), 3);
  CHECK_EQ(count_of(seen, "\"shard_id\":0"), pushes);
  CHECK_EQ(count_of(seen, "\"shard_id\":2"), extra);
  CHECK(strstr(seen, "cC0w") != NULL && strstr(seen, "cC0w") < strstr(seen, "cC0y")); /* "p-0" before "p-2" */
  CHECK(pushes == 0 || strstr(seen, "cHVzaC0x") != NULL);                               /* "push-1" */
  /* "a-0" before "a-1" before "a-2" */
  CHECK(extra < 3 || (strstr(seen, "YS0w") != NULL && strstr(seen, "YS0w") < strstr(seen, "YS0x") &&
                      strstr(seen, "YS0x") < strstr(seen, "YS0y")));
  MeshStreamHandle* s8 = NULL;
  CHECK_EQ(zor_mesh_open_stream(n, p_id, 8, NULL, &s8), 0);
  const uint8_t* echo[3] = {(const uint8_t*)"e-0", (const uint8_t*)"e-1", (const uint8_t*)"e-2"};
  CHECK_EQ(zor_mesh_send_blocking(s8, echo, lens, 3, n, NULL, NULL), 0);
  printf("echoed\n");
  fflush(stdout);

  /* Channels of P. */
  CHECK(read_line(line, sizeof line)); /* registered */
  CHECK_EQ(zor_mesh_subscribe_channel(n, p_id, "road/news"), 0);
  CHECK_EQ(zor_mesh_subscribe_channel(n, p_id, "road/locked"), -116);
  uint8_t token[169];
  memset(token, 7, sizeof token);
  CHECK_EQ(zor_mesh_subscribe_channel_with_token(n, p_id, "road/locked", token, sizeof token), -116);
  printf("subscribed\n");
  fflush(stdout);
  CHECK(read_line(line, sizeof line)); /* published */
  CHECK_EQ(drain_shards(n, 1, "bmV3cy0x", seen, sizeof seen), 1); /* "news-1" */

  /* A channel of N that P subscribes to. */
  CHECK_EQ(zor_mesh_register_channel(n, "{\"name\":\"road/back\"}"), 0);
  printf("back\n");
  fflush(stdout);
  CHECK(read_line(line, sizeof line)); /* P subscribed */
  char* report = NULL;
  CHECK_EQ(zor_mesh_publish(n, "road/back", (const uint8_t*)"back-1", 6, NULL, &report, &len), 0);
  CHECK(report && strcmp(report, "{\"attempted\":1,\"delivered\":1,\"errors\":[]}") == 0);
  zor_free_string(report);
  printf("published\n");
  fflush(stdout);

  /* Reflex override set and cleared. */
  CHECK_EQ(zor_mesh_set_reflex_override(n, "[2001:db8::1]:443"), 0);
  CHECK_EQ(zor_mesh_reflex_addr(n, &text, &len), 0);
  CHECK(strcmp(text, "[2001:db8::1]:443") == 0);
  zor_free_string(text);
  CHECK_EQ(zor_mesh_nat_type(n, &text, &len), 0);
  CHECK(strcmp(text, "open") == 0);
  zor_free_string(text);
  CHECK_EQ(zor_mesh_clear_reflex_override(n), 0);
  CHECK_EQ(zor_mesh_clear_reflex_override(n), 0);
  CHECK_EQ(zor_mesh_reflex_addr(n, &text, &len), 0);
  CHECK_EQ(len, 0);
  zor_free_string(text);

  /* "done", or "done ADDR" with the address P's accept returned: P's
   * answer to N's reflex probe must be that address. */
  CHECK(read_line(line, sizeof line));
  if (strncmp(line, "done ", 5) == 0) {
    CHECK_EQ(zor_mesh_probe_reflex(n, p_id, &text, &len), 0);
    CHECK(text && strcmp(text, line + 5) == 0);
    zor_free_string(text);
  }
  zor_mesh_stream_free(s7);
  zor_mesh_stream_free(s8);
  CHECK_EQ(zor_mesh_shutdown(n), 0);
  zor_mesh_free(n);
  CHECK_EQ(zor_mesh_send(s7, payloads, lens, 1, n, NULL, NULL), -8);
  CHECK_EQ(zor_mesh_shutdown(n), -8);
}

int main(int argc, char** argv) {
  if (argc == 4) {
    road(argv[1], argv[2], strtoull(argv[3], NULL, 10));
  } else {
    bad_inputs();
    two_handles();
  }
  return checks_exit_code();
}
