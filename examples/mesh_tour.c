/*
 * Two mesh nodes on this machine, driven from C through zor.h and
 * libzor.so alone.
 *
 *   example_mesh_tour_c
 *
 * Node A and node B each own a UDP socket on 127.0.0.1 and share a
 * pre-shared key. B connects to A; A accepts, naming B's node id. Then B
 * sends three events to A on a reliable stream, which A reads from its
 * inbox, and A publishes to a channel B subscribed to.
 *
 * Exits 0 when every step did what it should.
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "zor/zor.h"

#define STREAM_ID 7
#define CHANNEL "demo/news"

static void say(const char* text) {
  printf("[C] %s\n", text);
  fflush(stdout);
}

/* A UDP port on 127.0.0.1 that nothing holds right now (0 if none). */
static int free_udp_port(void) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0 && getsockname(fd, (struct sockaddr*)&sa, &len) == 0)
    port = ntohs(sa.sin_port);
  close(fd);
  return port;
}

/* A node bound to `bind_addr`; both nodes share the pre-shared key, 32
 * bytes as 64 hex digits. */
static MeshNodeHandle* new_node(const char* bind_addr) {
  char json[256];
  snprintf(json, sizeof json,
           "{\"bind_addr\":\"%s\",\"psk_hex\":\"5a6f722064656d6f20707265736861726564206b657920666f72207468652064\"}",
           bind_addr);
  MeshNodeHandle* h = NULL;
  const int32_t rc = zor_mesh_new(json, &h);
  return rc == ZOR_MESH_OK ? h : NULL;
}

struct Accept {
  MeshNodeHandle* node;
  uint64_t peer;
  int32_t rc;
  char* from;
};

/* zor_mesh_accept blocks until the named peer's handshake arrives. */
static void* accept_peer(void* p) {
  struct Accept* a = p;
  size_t len = 0;
  a->rc = zor_mesh_accept(a->node, a->peer, &a->from, &len);
  return NULL;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

#define FAIL(what, rc)                                   \
  do {                                                   \
    fprintf(stderr, "[C] %s failed: %d\n", what, (int)(rc)); \
    return 1;                                            \
  } while (0)

static int run(MeshNodeHandle* a, const char* a_addr, MeshNodeHandle* b) {
  char line[256];
  const uint64_t a_id = zor_mesh_node_id(a), b_id = zor_mesh_node_id(b);
  snprintf(line, sizeof line, "node A %#018llx listens on %s; node B %#018llx", (unsigned long long)a_id, a_addr,
           (unsigned long long)b_id);
  say(line);

  /* B needs A's address, static public key and node id; A needs B's id. */
  char* a_key = NULL;
  size_t key_len = 0;
  int32_t rc = zor_mesh_public_key_hex(a, &a_key, &key_len);
  if (rc != 0) FAIL("zor_mesh_public_key_hex", rc);
  struct Accept acc = {a, b_id, -1, NULL};
  pthread_t t;
  if (pthread_create(&t, NULL, accept_peer, &acc) != 0) FAIL("pthread_create", 0);
  rc = zor_mesh_connect(b, a_addr, a_key, a_id);
  pthread_join(t, NULL);
  zor_free_string(a_key);
  if (rc != 0) FAIL("zor_mesh_connect", rc);
  if (acc.rc != 0) FAIL("zor_mesh_accept", acc.rc);
  snprintf(line, sizeof line, "B connected to A; A accepted B, whose handshake came from %s", acc.from);
  say(line);
  zor_free_string(acc.from);
  if ((rc = zor_mesh_start(a)) != 0 || (rc = zor_mesh_start(b)) != 0) FAIL("zor_mesh_start", rc);

  /* The inbox exists before anything is sent on its stream id. */
  StreamInboxHandle* inbox = NULL;
  if ((rc = zor_mesh_open_stream_inbox(a, STREAM_ID, 64, &inbox)) != 0) FAIL("zor_mesh_open_stream_inbox", rc);
  MeshStreamHandle* s = NULL;
  if ((rc = zor_mesh_open_stream(b, a_id, STREAM_ID, "{\"reliability\":\"reliable\"}", &s)) != 0)
    FAIL("zor_mesh_open_stream", rc);
  const char* words[3] = {"hello", "from", "B"};
  const uint8_t* payloads[3];
  size_t lens[3];
  for (int i = 0; i < 3; ++i) {
    payloads[i] = (const uint8_t*)words[i];
    lens[i] = strlen(words[i]);
  }
  if ((rc = zor_mesh_send_blocking(s, payloads, lens, 3, b, NULL, NULL)) != 0) FAIL("zor_mesh_send_blocking", rc);
  snprintf(line, sizeof line, "B sent 3 events on reliable stream %d", STREAM_ID);
  say(line);
  for (int i = 0; i < 3; ++i) {
    uint64_t peer = 0;
    uint8_t* payload = NULL;
    size_t len = 0;
    rc = zor_mesh_stream_inbox_recv(inbox, 20000, &peer, &payload, &len);
    if (rc != 1) FAIL("zor_mesh_stream_inbox_recv", rc);
    snprintf(line, sizeof line, "A received \"%.*s\" from %s on stream %d", (int)len, (const char*)payload,
             peer == b_id ? "B" : "another node", STREAM_ID);
    say(line);
    zor_free_bytes(payload, (int64_t)len);
  }
  zor_mesh_stream_inbox_free(inbox);
  if ((rc = zor_mesh_close_stream(s)) != 0) FAIL("zor_mesh_close_stream", rc);

  /* A publishes to the channel; B asks A to be a subscriber. */
  if ((rc = zor_mesh_register_channel(a, "{\"name\":\"" CHANNEL "\"}")) != 0) FAIL("zor_mesh_register_channel", rc);
  if ((rc = zor_mesh_subscribe_channel(b, a_id, CHANNEL)) != 0) FAIL("zor_mesh_subscribe_channel", rc);
  say("B subscribed to A's channel \"" CHANNEL "\"");
  char* report = NULL;
  size_t report_len = 0;
  const char* news = "channel news";
  rc = zor_mesh_publish(a, CHANNEL, (const uint8_t*)news, strlen(news), "{\"reliability\":\"reliable\"}", &report,
                        &report_len);
  if (rc != 0) FAIL("zor_mesh_publish", rc);
  snprintf(line, sizeof line, "A published; report %s", report);
  say(line);
  zor_free_string(report);
  /* Channel messages land in one of B's inbound shards (4 by default). */
  for (int round = 0; round < 2000; ++round) {
    for (uint16_t shard = 0; shard < 4; ++shard) {
      char* json = NULL;
      uint64_t len = 0;
      if (zor_mesh_recv_shard(b, shard, 10, &json, &len) != 0) continue;
      const int found = strcmp(json, "[]") != 0;
      if (found) {
        snprintf(line, sizeof line, "B read from shard %u: %s", (unsigned)shard, json);
        say(line);
      }
      zor_free_string(json);
      if (found) return 0;
    }
    sleep_ms(10);
  }
  FAIL("waiting for the channel message", 0);
}

int main(void) {
  MeshNodeHandle* a = NULL;
  char a_addr[64] = "";
  /* The C interface has no local-address accessor: A binds a port chosen
   * here, another one if something took it meanwhile. */
  for (int attempt = 0; attempt < 20 && a == NULL; ++attempt) {
    snprintf(a_addr, sizeof a_addr, "127.0.0.1:%d", free_udp_port());
    a = new_node(a_addr);
  }
  MeshNodeHandle* b = new_node("127.0.0.1:0");
  int failed = (a == NULL || b == NULL);
  if (failed) say("a node could not be built");
  if (!failed) failed = run(a, a_addr, b);
  if (a) {
    zor_mesh_shutdown(a);
    zor_mesh_free(a);
  }
  if (b) {
    zor_mesh_shutdown(b);
    zor_mesh_free(b);
  }
  say(failed ? "failed" : "both nodes shut down");
  return failed;
}
