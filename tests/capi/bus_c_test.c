/*
 * Drives an event bus end to end through the C interface only, as a C11
 * host would: zor.h is the only library header and libzor.so the only
 * library.
 *
 *   bus_c_test              a bus without an adapter
 *   bus_c_test REDIS_URL    a bus storing into Redis Streams, read back by
 *                           zor_poll and zor_poll_ex
 *
 * Exits 0 when every check held; prints each failed check to stderr.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zor/zor.h"

#include "c_checks.h"

/* The record layouts hosts compile against. */
_Static_assert(sizeof(ZorIngestResult) == 16, "ZorIngestResult size");
_Static_assert(offsetof(ZorIngestResult, shard_id) == 0, "shard_id offset");
_Static_assert(offsetof(ZorIngestResult, timestamp) == 8, "timestamp offset");
_Static_assert(sizeof(ZorPollEvent) == 48, "ZorPollEvent size");
_Static_assert(offsetof(ZorPollEvent, id) == 0, "id offset");
_Static_assert(offsetof(ZorPollEvent, id_len) == 8, "id_len offset");
_Static_assert(offsetof(ZorPollEvent, payload) == 16, "payload offset");
_Static_assert(offsetof(ZorPollEvent, payload_len) == 24, "payload_len offset");
_Static_assert(offsetof(ZorPollEvent, insertion_ts) == 32, "insertion_ts offset");
_Static_assert(offsetof(ZorPollEvent, shard_id) == 40, "shard_id offset");
_Static_assert(sizeof(ZorPollResult) == 32, "ZorPollResult size");
_Static_assert(offsetof(ZorPollResult, events) == 0, "events offset");
_Static_assert(offsetof(ZorPollResult, count) == 8, "count offset");
_Static_assert(offsetof(ZorPollResult, next_id) == 16, "next_id offset");
_Static_assert(offsetof(ZorPollResult, has_more) == 24, "has_more offset");
_Static_assert(sizeof(ZorStats) == 24, "ZorStats size");
_Static_assert(offsetof(ZorStats, events_dropped) == 8, "events_dropped offset");
_Static_assert(offsetof(ZorStats, batches_dispatched) == 16, "batches_dispatched offset");

static int32_t ingest_text(BusHandle* bus, const char* text) {
  return zor_ingest(bus, (const uint8_t*)text, (int64_t)strlen(text));
}

/* Events the program ingests; with Redis every one of them is read back. */
#define BIG_LEN 400
static char big_event[BIG_LEN + 3];

static void check_argument_codes(BusHandle* bus) {
  BusHandle* misaligned = (BusHandle*)(uintptr_t)0x40;
  char out[512];
  ZorPollResult pr;
  ZorStats st;
  CHECK_EQ(ingest_text(misaligned, "1"), ZOR_ERR_NULL);
  CHECK_EQ(zor_poll(misaligned, NULL, out, sizeof out), ZOR_ERR_NULL);
  CHECK_EQ(zor_poll_ex(misaligned, 1, NULL, &pr), ZOR_ERR_NULL);
  CHECK_EQ(zor_stats(misaligned, out, sizeof out), ZOR_ERR_NULL);
  CHECK_EQ(zor_stats_ex(misaligned, &st), ZOR_ERR_NULL);
  CHECK_EQ(zor_flush(misaligned), ZOR_ERR_NULL);
  CHECK_EQ(zor_num_shards(misaligned), 0);
  CHECK_EQ(zor_shutdown(misaligned), ZOR_ERR_NULL);

  CHECK_EQ(zor_ingest(bus, NULL, 1), ZOR_ERR_NULL);
  CHECK_EQ(zor_ingest(bus, (const uint8_t*)"1", -1), ZOR_ERR_INVALID);
  CHECK_EQ(zor_ingest(bus, (const uint8_t*)"\xff", 1), ZOR_ERR_UTF8);
  CHECK_EQ(ingest_text(bus, "{\"a\":1} x"), ZOR_ERR_INVALID);
  CHECK_EQ(zor_ingest_batch(bus, "{\"a\":1}"), ZOR_ERR_INVALID);
  CHECK_EQ(zor_ingest_batch(bus, "[]"), 0);
  CHECK_EQ(zor_poll(bus, "{\"offset\":0}", out, sizeof out), ZOR_ERR_INVALID);
  CHECK_EQ(zor_poll(bus, NULL, out, 255), ZOR_ERR_BUFFER_TOO_SMALL);
  CHECK_EQ(zor_poll_ex(bus, 192153584101141163ull, NULL, &pr), ZOR_ERR_TOO_LARGE);
}

/* Ingests 6 events; returns how many the bus reported accepted. */
static int ingest_all(BusHandle* bus) {
  int accepted = 0;
  ZorIngestResult where;
  const uint8_t* ptrs[3];
  int64_t lens[3];
  int32_t rc;

  if (ingest_text(bus, "{\"b\":1, \"a\":2}") == 0) ++accepted;
  memset(&where, 0xAB, sizeof where);
  rc = zor_ingest_raw_ex(bus, (const uint8_t*)"raw text", 8, &where);
  CHECK_EQ(rc, 0);
  if (rc == 0) {
    ++accepted;
    CHECK(where.shard_id < zor_num_shards(bus));
    CHECK(where.timestamp != 0xABABABABABABABABull);
  }
  /* [1, {"x":2}, "s"]: three more. */
  rc = zor_ingest_batch(bus, "[1, {\"x\":2}, \"s\"]");
  CHECK_EQ(rc, 3);
  if (rc > 0) accepted += rc;
  /* Only the first entry is usable. */
  ptrs[0] = (const uint8_t*)big_event;
  lens[0] = (int64_t)strlen(big_event);
  ptrs[1] = NULL;
  lens[1] = 2;
  ptrs[2] = (const uint8_t*)"zz";
  lens[2] = -1;
  rc = zor_ingest_raw_batch(bus, ptrs, lens, 3);
  CHECK_EQ(rc, 1);
  if (rc > 0) accepted += rc;
  /* An empty batch may come as two null arrays, as C callers pass them. */
  CHECK_EQ(zor_ingest_raw_batch(bus, NULL, NULL, 0), 0);
  CHECK_EQ(zor_ingest_raw_batch(bus, NULL, lens, 1), ZOR_ERR_NULL);
  return accepted;
}

/* A flush bounds its wait for delivery, so it is not by itself a barrier on
 * what Redis holds: wait until the adapter returns every event, with a
 * deadline that only bounds a hang. */
static void wait_stored(BusHandle* bus, int expected) {
  time_t until = time(NULL) + 30;
  for (;;) {
    ZorPollResult r;
    uint64_t seen;
    memset(&r, 0, sizeof r);
    if (zor_poll_ex(bus, 1000, NULL, &r) != 0) {
      CHECK(0);
      return;
    }
    seen = r.count;
    zor_free_poll_result(&r);
    if (seen >= (uint64_t)expected) return;
    if (time(NULL) > until) {
      fprintf(stderr, "only %llu of %d events stored\n", (unsigned long long)seen, expected);
      CHECK(0);
      return;
    }
  }
}

static void check_stats(BusHandle* bus, int ingested) {
  char text[ZOR_STATS_MAX_TEXT];
  ZorStats st;
  int32_t n = zor_stats(bus, text, sizeof text);
  CHECK(n > 0);
  if (n > 0) {
    CHECK_EQ((int32_t)strlen(text), n);
    CHECK(strncmp(text, "{\"batches_dispatched\":", 22) == 0);
    CHECK(strstr(text, "\"shard_events_ingested\":") != NULL);
    /* A buffer exactly the text's length cannot hold its NUL. */
    CHECK_EQ(zor_stats(bus, text, (uint64_t)n), ZOR_ERR_BUFFER_TOO_SMALL);
  }
  CHECK_EQ(zor_stats_ex(bus, NULL), ZOR_ERR_NULL);
  CHECK_EQ(zor_stats_ex(bus, &st), 0);
  CHECK_EQ(st.events_ingested, ingested);
}

/* Reads every event back with zor_poll, following the cursor. */
static void check_json_poll(BusHandle* bus, int expected) {
  static char out[65536];
  char request[512];
  char cursor[256] = "";
  int seen = 0, rounds = 0, found_sorted = 0, found_raw = 0, found_big = 0;
  int32_t rc;

  /* Too small for the big event: the small object echoes no cursor. */
  rc = zor_poll(bus, NULL, out, ZOR_POLL_MIN_BUFFER);
  CHECK_EQ(rc, ZOR_ERR_BUFFER_TOO_SMALL);
  CHECK(strstr(out, "\"buffer_too_small\":true") != NULL);
  CHECK(strstr(out, "\"next_id\":null") != NULL);

  while (seen < expected && rounds++ < 50) {
    const char *next, *end;
    if (cursor[0] != '\0')
      snprintf(request, sizeof request, "{\"limit\":2,\"cursor\":\"%s\",\"ordering\":\"insertion_ts\"}", cursor);
    else
      snprintf(request, sizeof request, "{\"limit\":2,\"ordering\":\"insertion_ts\"}");
    rc = zor_poll(bus, request, out, sizeof out);
    CHECK(rc > 0);
    if (rc <= 0) return;
    CHECK_EQ((int32_t)strlen(out), rc);
    if (strstr(out, "{\"a\":2,\"b\":1}")) found_sorted = 1;
    if (strstr(out, "\"raw text\"")) found_raw = 1;
    if (strstr(out, big_event)) found_big = 1;
    {
      const char* count = strstr(out, "\"count\":");
      CHECK(count != NULL);
      if (!count) return;
      seen += atoi(count + 8);
    }
    next = strstr(out, "\"next_id\":\"");
    if (!next) break;
    next += 11;
    end = strchr(next, '"');
    if (!end || (size_t)(end - next) >= sizeof cursor) break;
    memcpy(cursor, next, (size_t)(end - next));
    cursor[end - next] = '\0';
  }
  CHECK_EQ(seen, expected);
  CHECK(found_sorted);
  CHECK(found_raw);
  CHECK(found_big);
}

static void check_native_poll(BusHandle* bus, int expected) {
  ZorPollResult r;
  uint64_t i;
  int found_raw = 0;
  memset(&r, 0, sizeof r);
  CHECK_EQ(zor_poll_ex(bus, 100, "", &r), 0);
  CHECK_EQ(r.count, expected);
  CHECK(r.count == 0 || r.events != NULL);
  for (i = 0; i < r.count; ++i) {
    const ZorPollEvent* ev = &r.events[i];
    CHECK(ev->id_len > 0);
    CHECK(ev->shard_id < zor_num_shards(bus));
    if (ev->payload_len == 8 && memcmp(ev->payload, "raw text", 8) == 0) found_raw = 1;
  }
  if (expected > 0) CHECK(found_raw);
  zor_free_poll_result(&r);
  CHECK(r.events == NULL && r.count == 0 && r.next_id == NULL && r.has_more == 0);
  zor_free_poll_result(&r);
  zor_free_poll_result(NULL);
}

static void check_closed(BusHandle* bus) {
  char out[512];
  ZorStats st = {7, 7, 7};
  ZorPollResult pr;
  CHECK_EQ(ingest_text(bus, "1"), ZOR_ERR_CLOSED);
  CHECK_EQ(zor_ingest_raw(bus, (const uint8_t*)"1", 1), ZOR_ERR_CLOSED);
  CHECK_EQ(zor_flush(bus), ZOR_ERR_CLOSED);
  CHECK_EQ(zor_poll(bus, NULL, out, sizeof out), ZOR_ERR_CLOSED);
  CHECK_EQ(zor_poll_ex(bus, 1, NULL, &pr), ZOR_ERR_CLOSED);
  CHECK_EQ(zor_stats_ex(bus, &st), ZOR_ERR_CLOSED);
  CHECK_EQ(st.events_ingested, 7);
  CHECK_EQ(zor_num_shards(bus), 0);
  /* An empty raw batch is answered before the handle is looked at. */
  CHECK_EQ(zor_ingest_raw_batch(bus, (const uint8_t* const*)out, (const int64_t*)out, 0), 0);
  CHECK_EQ(zor_ingest_raw_batch(bus, NULL, NULL, 0), 0);
  CHECK_EQ(zor_shutdown(bus), 0);
}

int main(int argc, char** argv) {
  const char* redis_url = argc > 1 ? argv[1] : NULL;
  char config[1024];
  BusHandle* bus;
  int accepted;

  memset(big_event, 0, sizeof big_event);
  big_event[0] = '"';
  memset(big_event + 1, 'x', BIG_LEN);
  big_event[BIG_LEN + 1] = '"';

  CHECK(strcmp(zor_version(), "0.39.0") == 0);
  CHECK(zor_init(" ") == NULL);

  if (redis_url)
    snprintf(config, sizeof config,
             "{\"num_shards\":2,\"ring_buffer_capacity\":1024,\"backpressure_mode\":\"fail_producer\","
             "\"redis\":{\"url\":\"%s\",\"prefix\":\"capi-c\"}}",
             redis_url);
  else
    snprintf(config, sizeof config, "{\"num_shards\":2,\"ring_buffer_capacity\":1024}");
  bus = zor_init(config);
  CHECK(bus != NULL);
  if (!bus) return 1;
  CHECK_EQ((uintptr_t)bus % 128, 0);
  CHECK_EQ(zor_num_shards(bus), 2);

  check_argument_codes(bus);
  accepted = ingest_all(bus);
  CHECK_EQ(accepted, 6);
  CHECK_EQ(zor_flush(bus), 0);
  check_stats(bus, accepted);
  if (redis_url) {
    wait_stored(bus, accepted);
    check_json_poll(bus, accepted);
    check_native_poll(bus, accepted);
  }

  CHECK_EQ(zor_shutdown(bus), 0);
  check_closed(bus);

  return checks_exit_code();
}
