// Reliable streams between two started nodes over real UDP on 127.0.0.1,
// through a forwarder that drops chosen session packets (support/
// udp_forwarder.h): loss recovered end to end and in order (also behind a
// slowly polled shard queue of 64), a sequence lost for good ending in a
// reset after which the stream starts over, the send path's refusals and
// packing, and a scheduled stream that leaves through the node's own
// socket. Every step waits on its condition with a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "identity/entity.h"
#include "capability/capability_set.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/capability/peer_tags.h"
#include "mesh/dispatch/channel_index.h"
#include "mesh/inbound.h"
#include "mesh/publish/publish.h"
#include "mesh/liveness.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/session/peer_address_book.h"
#include "mesh/transport.h"
#include "net/session/session_socket.h"
#include "mesh/streams/stream_control.h"
#include "mesh/streams/stream_inbox.h"
#include "net/fair_scheduler.h"
#include "net/peer_session.h"
#include "net/router.h"
#include "node_test_util.h"
#include "support/udp_forwarder.h"
#include "support/wait.h"

namespace zor::mesh {
namespace streams_road_test {

using zor::testing::UdpForwarder;
using zor::testing::wait_until;
using Dir = UdpForwarder::Direction;
using streams::StreamError;
using streams::StreamHandle;
using streams::StreamOpenConfig;

constexpr uint64_t kStream = 0;  // shard 0 of B's four

class StreamsRoadTest : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> make(MeshNodeConfig cfg) {
    auto r = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
    if (!r) ADD_FAILURE() << r.error().display();
    return r ? *r : nullptr;
  }
  static MeshNodeConfig config() {
    auto cfg = loopback_config();
    cfg.heartbeat_interval = Duration::from_millis(200);
    return cfg;
  }

  // B accepts A; A connects to `via` (the forwarder's front, or B itself);
  // both start.
  void join(const std::shared_ptr<MeshNode>& a, const std::shared_ptr<MeshNode>& b, SocketAddr via) {
    auto accepted = rt->spawn(b->accept(a->node_id()));
    // The accept listens before the socket's loop runs: from then on every
    // first handshake message reaches it.
    ASSERT_TRUE(wait_until([&] { return b->transport()->socket->receiving(); }));
    auto connected = run(a->connect(via, b->core()->static_keys.public_key, b->node_id()));
    ASSERT_TRUE(connected) << connected.error().display();
    auto joined = run(accepted.join());
    ASSERT_TRUE(joined && *joined);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
  }

  void setup(MeshNodeConfig a_cfg = config(), MeshNodeConfig b_cfg = config(), bool through_shim = true) {
    a = make(std::move(a_cfg));
    b = make(std::move(b_cfg));
    ASSERT_TRUE(a && b);
    if (through_shim) shim = std::make_unique<UdpForwarder>(b->local_addr());
    join(a, b, shim ? shim->front_addr() : b->local_addr());
  }

  void TearDown() override {
    if (a) run(a->shutdown());
    if (b) run(b->shutdown());
  }

  StreamHandle open(StreamOpenConfig cfg, uint64_t stream = kStream) {
    auto h = a->open_stream(b->node_id(), stream, cfg);
    EXPECT_TRUE(h) << h.error().display();
    return h ? *h : StreamHandle{};
  }

  Result<void, StreamError> send(const StreamHandle& h, std::vector<Bytes> batch) {
    return run(a->send_on_stream(h, std::move(batch)));
  }

  // Sends `from`..`to`-1 as numbered events, `per_batch` a batch, retrying
  // while the stream pushes back.
  void send_numbered(const StreamHandle& h, int from, int to, int per_batch) {
    for (int i = from; i < to; i += per_batch) {
      std::vector<Bytes> batch;
      for (int k = i; k < std::min(to, i + per_batch); ++k) batch.push_back(Bytes::copy_from(std::to_string(k)));
      auto r = run(a->send_with_retry(h, std::move(batch), 4096));
      ASSERT_TRUE(r) << r.error().display();
    }
  }

  // B's shard 0 payloads, polled `per_poll` at a time (with a pause between
  // polls when `slow`) until `n` arrived.
  std::vector<std::string> collect(size_t n, size_t per_poll = 1000, bool slow = false) {
    std::vector<std::string> got;
    wait_until(
        [&] {
          auto page = b->poll_shard(0, per_poll);
          if (!page) return true;
          for (auto& e : page->events) got.emplace_back(e.raw.view());
          if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return got.size() >= n;
        },
        std::chrono::seconds(60));
    return got;
  }

  // `got` holds 0..n-1 in order, once each (called once nothing is in
  // flight), and no stream was reset on either side: a reliable stream
  // repairs every loss while its session lives, so a reset is never an
  // excuse for a missing event.
  void expect_repaired_in_order(const std::vector<std::string>& got, int n) {
    EXPECT_EQ(got, numbered(0, n)) << got.size() << " of " << n << " delivered";
    EXPECT_EQ(a->inbound()->streams->stats.resets_sent.load(), 0u);
    EXPECT_EQ(b->inbound()->streams->drops.get(streams::StreamDrop::ResetGap), 0u);
  }

  // B's shard 0 payloads, appended until a poll finds nothing more.
  void collect_into(std::vector<std::string>& got) {
    for (;;) {
      auto page = b->poll_shard(0, 1000);
      if (!page || page->events.empty()) return;
      for (auto& e : page->events) got.emplace_back(e.raw.view());
    }
  }

  static std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(std::to_string(i));
    return v;
  }

  std::shared_ptr<net::StreamState> a_stream(uint64_t id = kStream) {
    return a->peers()->session_of(b->node_id())->find_stream(id);
  }
  bool nothing_in_flight(uint64_t id = kStream) {
    auto st = a_stream(id);
    return st && !st->with_mode([](wire::ReliabilityMode& m) { return wire::has_unacked(m); });
  }

  std::shared_ptr<MeshNode> a, b;
  std::unique_ptr<UdpForwarder> shim;
};

TEST_F(StreamsRoadTest, LossIsRepairedEndToEndAndDeliveryStaysInOrder) {
  // A never announces, however long a loaded machine takes, so B never
  // learns that A takes selective acknowledgements.
  auto a_cfg = config();
  a_cfg.reannounce_interval = Duration::max();
  setup(std::move(a_cfg), config());
  if (HasFatalFailure()) return;
  shim->every_nth(Dir::AtoB, 5);
  const StreamHandle h = open({.reliable = true});
  send_numbered(h, 0, 2000, 10);
  // B is polled until every event came through, so its queue never holds
  // the stream back; nothing in flight alone is not enough, since packets
  // held behind a hole are acknowledged with the packet that fills it, just
  // before they are handed on.
  std::vector<std::string> got;
  ASSERT_TRUE(wait_until(
      [&] {
        collect_into(got);
        return got.size() >= 2000 && nothing_in_flight();
      },
      std::chrono::seconds(120)))
      << got.size() << " of 2000 polled";
  collect_into(got);
  EXPECT_GT(shim->dropped(Dir::AtoB), 0u);
  expect_repaired_in_order(got, 2000);
  EXPECT_GT(a->inbound()->streams->stats.retransmitted_packets.load(), 0u);
  EXPECT_GT(b->inbound()->streams->stats.nack_packets_sent.load(), 0u);
  EXPECT_GT(b->inbound()->streams->stats.ack_packets_sent.load(), 0u);
  // A never announced that it takes selective acknowledgements: none went.
  EXPECT_EQ(b->inbound()->streams->stats.ack_range_packets_sent.load(), 0u);
  // Once each: nothing more waits behind.
  auto rest = b->poll_shard(0, 10);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->events.empty());
}

// Once B has folded A's announcement with the selective-acknowledgement
// tag, B's acknowledgements of a lossy stream from A go out as ranges.
TEST_F(StreamsRoadTest, SelectiveAcknowledgementsGoToAPeerThatAnnouncesThem) {
  // Heartbeats a second apart: a peer declared failed has its folded
  // announcement retired, and liveness is refreshed at most once a second.
  auto cfg = config();
  cfg.heartbeat_interval = Duration::from_secs(1);
  setup(cfg, cfg);
  if (HasFatalFailure()) return;
  auto announced = run(a->announce_capabilities(capability::CapabilitySet{}));
  ASSERT_TRUE(announced) << announced.error().display();
  ASSERT_TRUE(wait_until([&] {
    auto tags = b->capabilities()->index->node_tags(a->node_id());
    return tags && std::find(tags->begin(), tags->end(), "zor.reliable.stream_ack_ranges@1") != tags->end();
  }));
  // B may have asked about A before the fold held it: that answer is kept
  // up to 5 s.
  ASSERT_TRUE(wait_until([&] { return b->inbound()->streams->ack_ranges.supports(a->node_id(), monotonic_nanos()); },
                         std::chrono::seconds(30)));
  shim->every_nth(Dir::AtoB, 5);
  const StreamHandle h = open({.reliable = true});
  send_numbered(h, 0, 500, 10);
  std::vector<std::string> got;
  ASSERT_TRUE(wait_until(
      [&] {
        collect_into(got);
        return got.size() >= 500 && nothing_in_flight();
      },
      std::chrono::seconds(120)))
      << got.size() << " of 500 polled";
  collect_into(got);
  expect_repaired_in_order(got, 500);
  EXPECT_GT(shim->dropped(Dir::AtoB), 0u);
  EXPECT_GT(b->inbound()->streams->stats.ack_range_packets_sent.load(), 0u);
}

TEST_F(StreamsRoadTest, ASlowlyPolledQueueOf64StillGetsEverythingInOrder) {
  auto b_cfg = config();
  b_cfg.shard_queue_capacity = 64;
  setup(config(), std::move(b_cfg));
  if (HasFatalFailure()) return;
  shim->every_nth(Dir::AtoB, 5);
  // A window of 4,096 bytes: about 260 of these events.
  const StreamHandle h = open({.reliable = true, .window_bytes = 4096});
  std::atomic<bool> sender_done{false};
  std::thread sender([&] {
    send_numbered(h, 0, 2000, 10);
    sender_done.store(true);
  });
  // Nobody polls until the sender is held back: out of credit (the queue
  // returns what it holds past its capacity only as its events are taken),
  // or, with the packets waiting for repair, out of in-flight window first.
  // Either way it cannot finish while nobody polls.
  auto queued = [&]() -> size_t {
    auto q = b->inbound()->queues->find(0);
    return q ? q->len() : 0;
  };
  EXPECT_TRUE(wait_until([&] {
    auto st = a_stream();
    return st && (st->backpressure_events() > 0 || st->with_mode([](wire::ReliabilityMode& m) {
      const auto free = wire::available_window(m);
      return free && *free < 10;
    }));
  }));
  EXPECT_FALSE(sender_done.load());
  EXPECT_LT(queued(), 2000u);
  std::vector<std::string> got;
  const bool drained = wait_until(
      [&] {
        auto page = b->poll_shard(0, 64);
        if (page) {
          for (auto& e : page->events) got.emplace_back(e.raw.view());
        }
        return got.size() >= 2000 || (sender_done.load() && nothing_in_flight() && page && page->events.empty());
      },
      std::chrono::seconds(120));
  // Joined before any verdict (a thread left joinable ends the process);
  // a sender still pushing is stopped by shutting A down.
  if (!drained) run(a->shutdown());
  sender.join();
  ASSERT_TRUE(drained) << got.size() << " of 2000 polled";
  expect_repaired_in_order(got, 2000);
  ASSERT_TRUE(wait_until([&] { return nothing_in_flight(); }));
}

// A sequence lost far more often than a loss report resends it is sent
// again on its timeouts until it gets through: the stream is never reset,
// and everything arrives once, in order.
TEST_F(StreamsRoadTest, ASequenceLostManyTimesIsResentUntilItArrives) {
  setup();
  if (HasFatalFailure()) return;
  shim->drop_sequence(Dir::AtoB, kStream, 5);
  const StreamHandle h = open({.reliable = true});
  for (int i = 0; i < 10; ++i) {
    auto r = send(h, {Bytes::copy_from(std::to_string(i))});
    ASSERT_TRUE(r) << r.error().display();
  }
  EXPECT_EQ(collect(5), numbered(0, 5));
  // More copies lost than a packet used to be sent before it was given up.
  ASSERT_TRUE(wait_until([&] { return shim->sequence_drops(Dir::AtoB) >= 10; }, std::chrono::seconds(90)));
  shim->clear_rules();
  EXPECT_EQ(collect(5), numbered(5, 10));
  ASSERT_TRUE(wait_until([&] { return nothing_in_flight(); }));
  EXPECT_EQ(a->inbound()->streams->stats.resets_sent.load(), 0u);
  send_numbered(h, 10, 20, 1);
  EXPECT_EQ(collect(10), numbered(10, 20));
}

// A channel's handler that keeps the payloads of its events.
struct CollectingChannel final : ChannelHandler {
  void on_channel_event(ChannelEvent e) override {
    std::lock_guard<std::mutex> lk(mu);
    got.emplace_back(e.event.view());
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::string> got;
};

// A published packet found its channel's handler by the header's channel
// hint; its resends must too, or what they carry ends in a shard queue.
TEST_F(StreamsRoadTest, AResentPublishedPacketReachesItsChannelsHandler) {
  setup();
  if (HasFatalFailure()) return;
  constexpr uint64_t kChannel = 0x5eed00000000a1b2;
  constexpr uint64_t kPublishStream = kChannel | (uint64_t{1} << 48);
  auto channel = std::make_shared<CollectingChannel>();
  ASSERT_TRUE(b->inbound()->channel_handlers->add(kChannel, channel));
  shim->drop_sequence(Dir::AtoB, kPublishStream, 3);
  const PublishParts parts = make_publish_parts(*a);
  for (int i = 0; i < 8; ++i) {
    auto events = std::make_shared<const std::vector<Bytes>>(std::vector<Bytes>{Bytes::copy_from(std::to_string(i))});
    auto r = run(send_publish_packet(parts, std::move(events),
                                     PublishSend{b->node_id(), kChannel, kPublishStream, PublishReliability::Reliable}));
    ASSERT_TRUE(r) << r.error().error.display();
  }
  // The first copy and a resend lost: the copy that arrives is a resend.
  ASSERT_TRUE(wait_until([&] { return shim->sequence_drops(Dir::AtoB) >= 2; }));
  shim->clear_rules();
  ASSERT_TRUE(wait_until([&] { return nothing_in_flight(kPublishStream); }));
  EXPECT_EQ(channel->taken(), numbered(0, 8));
}

// A reader that does not poll for a while, then drains: every event
// arrives once and in order, with or without loss on the way, and while it
// paused its sender was held back by credit (nothing was refused for room,
// nothing reset).
struct PausedReader {
  const char* name;
  int pause_secs;
  bool lossy;
  friend void PrintTo(const PausedReader& p, std::ostream* os) { *os << p.name; }
};

class PausedReaderRoad : public StreamsRoadTest, public ::testing::WithParamInterface<PausedReader> {};

TEST_P(PausedReaderRoad, EveryEventArrivesOnceInOrder) {
  auto b_cfg = config();
  b_cfg.shard_queue_capacity = 64;
  setup(config(), std::move(b_cfg));
  if (HasFatalFailure()) return;
  if (GetParam().lossy) shim->every_nth(Dir::AtoB, 5);
  const StreamHandle h = open({.reliable = true, .window_bytes = 4096});
  std::atomic<bool> sender_done{false};
  std::thread sender([&] {
    send_numbered(h, 0, 1000, 10);
    sender_done.store(true);
  });
  std::this_thread::sleep_for(std::chrono::seconds(GetParam().pause_secs));
  // Held back by credit: the queue holds its capacity (64, credited as it
  // arrives) and what one window carried past it (about 260), no more.
  const size_t waiting = b->inbound()->queues->find(0) ? b->inbound()->queues->find(0)->len() : 0;
  const bool was_done = sender_done.load();
  std::vector<std::string> got;
  const bool drained = wait_until(
      [&] {
        auto page = b->poll_shard(0, 64);
        if (page) {
          for (auto& e : page->events) got.emplace_back(e.raw.view());
        }
        return got.size() >= 1000;
      },
      std::chrono::seconds(240));
  if (!drained) run(a->shutdown());
  sender.join();
  ASSERT_TRUE(drained) << got.size() << " of 1000 polled";
  ASSERT_TRUE(wait_until([&] { return nothing_in_flight(); }));
  collect_into(got);
  expect_repaired_in_order(got, 1000);
  EXPECT_FALSE(was_done);
  EXPECT_LE(waiting, 64u + 300u);
  // Without loss the sender meets the credit limit; with loss the packets
  // waiting for repair may fill its in-flight window first (a refusal that
  // is not a credit one).
  if (!GetParam().lossy) {
    EXPECT_GT(a_stream()->backpressure_events(), 0u);
  }
  EXPECT_EQ(b->inbound()->counters->get(InboundDrop::QueueFullNotAdmitted), 0u);
  if (GetParam().lossy) {
    EXPECT_GT(shim->dropped(Dir::AtoB), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Pauses, PausedReaderRoad,
                         ::testing::Values(PausedReader{"Pause3s", 3, false}, PausedReader{"Pause3sLossy", 3, true},
                                           PausedReader{"Pause30s", 30, false},
                                           PausedReader{"Pause30sLossy", 30, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An inbox of 64 read by a receiver that pauses: all 1,000 events, in
// order, none dropped.
TEST_F(StreamsRoadTest, APausedInboxOf64LosesNothing) {
  setup();
  if (HasFatalFailure()) return;
  shim->every_nth(Dir::AtoB, 5);
  auto inbox = b->open_stream_inbox(kStream, 64);
  ASSERT_TRUE(inbox);
  const StreamHandle h = open({.reliable = true, .window_bytes = 4096});
  std::thread sender([&] { send_numbered(h, 0, 1000, 10); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_LE(inbox->pending(), 300u);
  std::vector<std::string> got;
  while (got.size() < 1000) {
    auto d = inbox->recv(60, 0);
    if (!d) break;
    got.emplace_back(d->payload.view());
  }
  sender.join();
  EXPECT_EQ(got, numbered(0, 1000));
  EXPECT_EQ(inbox->dropped(), 0u);
  EXPECT_EQ(b->inbound()->counters->get(InboundDrop::QueueFullNotAdmitted), 0u);
  EXPECT_EQ(a->inbound()->streams->stats.resets_sent.load(), 0u);
}

// A large window and a reader that keeps up: 40,000 events of 1,000 bytes,
// 64 to a send, all arrive once and in order.
TEST_F(StreamsRoadTest, ALargeWindowDeliversEverythingInOrder) {
  setup(config(), config(), false);
  if (HasFatalFailure()) return;
  const StreamHandle h = open({.reliable = true, .window_bytes = 4u << 20});
  constexpr int kEvents = 40'000;
  std::thread sender([&] {
    for (int i = 0; i < kEvents; i += 64) {
      std::vector<Bytes> batch;
      for (int k = i; k < std::min(kEvents, i + 64); ++k) {
        std::string v = std::to_string(k);
        v.resize(1000, '.');
        batch.push_back(Bytes::copy_from(v));
      }
      auto r = run(a->send_with_retry(h, std::move(batch), 100'000));
      ASSERT_TRUE(r) << r.error().display();
    }
  });
  std::vector<int> got;
  wait_until(
      [&] {
        auto page = b->poll_shard(0, 4096);
        if (page) {
          for (auto& e : page->events) got.push_back(std::stoi(std::string(e.raw.view().substr(0, 6))));
        }
        return got.size() >= kEvents;
      },
      std::chrono::seconds(300));
  sender.join();
  std::vector<int> want(kEvents);
  for (int i = 0; i < kEvents; ++i) want[i] = i;
  EXPECT_EQ(got, want);
  EXPECT_EQ(a->inbound()->streams->stats.resets_sent.load(), 0u);
}

TEST_F(StreamsRoadTest, SendPathRefusalsAndPacking) {
  auto a_cfg = config();
  a_cfg.max_streams_per_session = 3;
  a_cfg.timings.stream_credit_stall = Duration::from_millis(200);
  setup(std::move(a_cfg));
  if (HasFatalFailure()) return;
  // No acknowledgement comes back: credit is never returned (nor written
  // off as lost: the loss horizon never passes).
  shim->every_nth(Dir::BtoA, 1);
  a->peers()->session_of(b->node_id())->set_fire_loss_horizon(UINT64_MAX);
  const Bytes full = Bytes::from_vector(std::vector<uint8_t>(8104, 'x'));

  // Eight single-packet batches of 8,104 bytes take the 65,536-byte window
  // (8,192 each); the ninth is refused and sends nothing.
  const StreamHandle w = open({});
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(send(w, {full})) << i;
  const uint64_t taken = a_stream()->tx_seq();
  auto ninth = send(w, {full});
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().display(), "stream would block (queue full)");
  EXPECT_EQ(a_stream()->backpressure_events(), 1u);
  // send_with_retry with no retries: one more attempt, one more refusal.
  auto retried = run(a->send_with_retry(w, {full}, 0));
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().kind, StreamError::Kind::Backpressure);
  EXPECT_EQ(a_stream()->backpressure_events(), 2u);
  EXPECT_EQ(a_stream()->tx_seq(), taken);

  // Packing, on a stream without credit accounting: sequence numbers taken.
  const StreamHandle p = open({.window_bytes = 0}, 7);
  struct Case {
    std::vector<size_t> sizes;
    uint64_t packets;
  } cases[] = {
      {std::vector<size_t>(2027, 0), 1}, {std::vector<size_t>(2028, 0), 2},
      {{4000, 4100}, 1},                 {{4000, 4101}, 2},
      {{8104}, 1},                       {{}, 0},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> batch;
    for (size_t n : c.sizes) batch.push_back(Bytes::from_vector(std::vector<uint8_t>(n, 'p')));
    const uint64_t before = a_stream(7)->tx_seq();
    ASSERT_TRUE(send(p, std::move(batch)));
    EXPECT_EQ(a_stream(7)->tx_seq() - before, c.packets) << c.sizes.size() << " payloads";
  }

  // Too large comes first, whatever else is wrong with the handle.
  StreamHandle nowhere = p;
  nowhere.peer_node_id ^= 1;
  auto large = send(nowhere, {Bytes::from_vector(std::vector<uint8_t>(8105, 'l'))});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().display(), "stream event of 8105 bytes exceeds the 8104-byte per-event limit; nothing was sent");
  EXPECT_EQ(send(nowhere, {full}).error().display(), "stream not connected");
  // A handle of another session incarnation (as one from before a reconnect).
  StreamHandle stale = p;
  stale.session_generation ^= 1;
  EXPECT_EQ(send(stale, {full}).error().display(), "stream's session has been replaced by a successor");
  EXPECT_EQ(a->close_stream(stale).error().kind, StreamError::Kind::SessionSuperseded);

  // Close and reopen: the old handle's close is NotConnected, the new stream
  // stays; closing twice with the new handle succeeds twice.
  ASSERT_TRUE(a->close_stream(p));
  const StreamHandle p2 = open({.window_bytes = 0}, 7);
  EXPECT_NE(p2.epoch, p.epoch);
  EXPECT_EQ(a->close_stream(p).error().display(), "stream not connected");
  EXPECT_EQ(send(p, {full}).error().kind, StreamError::Kind::NotConnected);
  EXPECT_TRUE(a_stream(7));
  // Opening again changes nothing: same epoch, first window kept.
  const StreamHandle p3 = open({.window_bytes = 1000}, 7);
  EXPECT_EQ(p3.epoch, p2.epoch);
  EXPECT_EQ(a_stream(7)->tx_window(), 0u);

  // The cap of 3: a fourth stream evicts the least recently active (w).
  // (Activity is stamped by a clock of millisecond grain: w's stamp must
  // lie behind the others'.)
  const uint64_t w_last = a_stream()->last_activity_ns();
  ASSERT_TRUE(wait_until([&] { return coarse_now_nanos() > w_last + 2'000'000; }));
  ASSERT_TRUE(send(p2, {Bytes::copy_from("fresh")}));
  const StreamHandle h8 = open({}, 8);
  const StreamHandle h9 = open({}, 9);
  EXPECT_FALSE(a_stream(kStream));
  EXPECT_TRUE(a_stream(7) && a_stream(8) && a_stream(9));
  EXPECT_EQ(a->peers()->session_of(b->node_id())->stream_count(), 3u);
  ASSERT_TRUE(a->close_stream(h8));
  ASSERT_TRUE(a->close_stream(h9));

  // A batch that runs out of credit after its first packet waits, then
  // stalls (the budget shrunk to 200 ms).
  const StreamHandle s = open({}, 10);
  auto stalled = send(s, std::vector<Bytes>(9, full));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().display(),
            "stream transport error: stream credit stalled: receiver granted no credit within the send budget");
}

// A reliable batch that needs more packets than the stream's window could
// never be taken whole: it is refused for good with its size and the
// window, and the retrying send does not retry it (4,096 retries would
// otherwise wait some 13 minutes). One packet fewer is no such refusal.
TEST_F(StreamsRoadTest, AReliableBatchLargerThanTheWindowIsRefusedForGood) {
  setup();
  if (HasFatalFailure()) return;
  // Without credit accounting the reliable window is 32 packets.
  const StreamHandle h = open({.reliable = true, .window_bytes = 0});
  const Bytes full = Bytes::from_vector(std::vector<uint8_t>(8104, 'x'));  // one packet each
  const std::vector<Bytes> too_many(33, full);
  auto refused = send(h, too_many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StreamError::Kind::BatchTooLarge);
  EXPECT_EQ(refused.error().display(),
            "stream batch of 33 packets exceeds the 32-packet window; it can never be sent whole, nothing was sent");
  auto retried = run(a->send_with_retry(h, too_many, 4096));
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().kind, StreamError::Kind::BatchTooLarge);
  EXPECT_EQ(retried.error().size, 33u);
  EXPECT_EQ(retried.error().limit, 32u);
  EXPECT_EQ(a_stream()->tx_seq(), 0u);  // nothing was sent
  EXPECT_EQ(a_stream()->backpressure_events(), 0u);
  // 32 packets fit the idle window.
  auto fits = send(h, std::vector<Bytes>(32, full));
  EXPECT_TRUE(fits) << fits.error().display();

  // 10,000 events of 100 bytes pack 77 to a packet: 130 packets, two more
  // than the 128 of the default 65,536-byte window.
  const StreamHandle d = open({.reliable = true}, kStream + 1);
  auto many = send(d, std::vector<Bytes>(10000, Bytes::from_vector(std::vector<uint8_t>(100, 'y'))));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind, StreamError::Kind::BatchTooLarge);
  EXPECT_EQ(many.error().size, 130u);
  EXPECT_EQ(many.error().limit, 128u);
}

TEST_F(StreamsRoadTest, AScheduledStreamLeavesThroughTheNodesOwnSocket) {
  setup(config(), config(), false);
  if (HasFatalFailure()) return;
  const StreamHandle h = open({.reliable = true, .scheduled = true});
  send_numbered(h, 0, 50, 5);
  EXPECT_EQ(collect(50), numbered(0, 50));
  auto entry = b->peers()->entry(a->node_id());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->addr, net::PeerAddr::udp(a->local_addr()));
  EXPECT_EQ(b->liveness()->addresses->get(a->node_id()), net::PeerAddr::udp(a->local_addr()));
  ASSERT_TRUE(wait_until([&] { return nothing_in_flight(); }));
  auto stats = a->stream_stats(b->node_id(), kStream);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->tx_seq, 10u);
  EXPECT_GT(stats->credit_grants_received, 0u);
  // Weight 0 counts as 1 in the scheduler; a later open replaces the
  // queue's weight, while the stream keeps its first.
  const auto& scheduler = a->transport()->router->scheduler();
  open({.fairness_weight = 0}, 20);
  EXPECT_EQ(scheduler->stream_weight(20), 1u);
  open({.fairness_weight = 5}, 20);
  EXPECT_EQ(scheduler->stream_weight(20), 5u);
  EXPECT_EQ(a_stream(20)->fairness_weight(), 1u);
  EXPECT_FALSE(a->stream_stats(b->node_id(), 12345));
  EXPECT_FALSE(a->stream_stats(b->node_id() ^ 1, kStream));
}

// A reader that polls only between its sender's batches, on the same
// thread, behind batches of 64 events of 1 KiB (more than the 65,536-byte
// window each): what B's queue can hold is credited as it arrives, so no
// batch waits for a read that cannot come before it ends; with loss on the
// way too. Everything arrives once, in order.
struct PollingBehind {
  const char* name;
  int batches;
  uint64_t lose_every;  // 0: no loss
  friend void PrintTo(const PollingBehind& p, std::ostream* os) { *os << p.name; }
};

class PollingBehindRoad : public StreamsRoadTest, public ::testing::WithParamInterface<PollingBehind> {};

TEST_P(PollingBehindRoad, TheSenderNeverWaitsForAReadThatComesOnlyAfterIt) {
  auto a_cfg = config();
  // A stall fails the send quickly instead of after the default budget.
  a_cfg.timings.stream_credit_stall = Duration::from_secs(3);
  setup(std::move(a_cfg));
  if (HasFatalFailure()) return;
  if (GetParam().lose_every != 0) shim->every_nth(Dir::AtoB, GetParam().lose_every);
  const StreamHandle h = open({.reliable = true});
  constexpr int kBatch = 64;
  const int total = kBatch * GetParam().batches;
  std::vector<int> got;
  const auto poll_into = [&] {
    for (;;) {
      auto page = b->poll_shard(0, 4096);
      if (!page || page->events.empty()) return;
      for (auto& e : page->events) got.push_back(std::stoi(std::string(e.raw.view().substr(0, 8))));
    }
  };
  for (int i = 0; i < total; i += kBatch) {
    std::vector<Bytes> batch;
    for (int k = i; k < i + kBatch; ++k) {
      std::string v = std::to_string(k);
      v.resize(1024, '.');
      batch.push_back(Bytes::copy_from(v));
    }
    auto r = run(a->send_with_retry(h, std::move(batch), 4096));
    ASSERT_TRUE(r) << r.error().display() << " at batch " << i / kBatch;
    poll_into();
  }
  ASSERT_TRUE(wait_until([&] {
    poll_into();
    return nothing_in_flight() && got.size() >= static_cast<size_t>(total);
  }, std::chrono::seconds(120)));
  std::vector<int> want(total);
  for (int i = 0; i < total; ++i) want[i] = i;
  EXPECT_EQ(got, want);
  // Everything taken: the sender's window is whole again.
  EXPECT_TRUE(wait_until([&] { return a_stream()->tx_credit_remaining() == a_stream()->tx_window(); }));
  if (GetParam().lose_every != 0) {
    EXPECT_GT(shim->dropped(Dir::AtoB), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, PollingBehindRoad,
                         ::testing::Values(PollingBehind{"Lossless", 40, 0}, PollingBehind{"Lossy", 6, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace streams_road_test
}  // namespace zor::mesh
