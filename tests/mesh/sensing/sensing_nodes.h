// In-memory sensing nodes for the node-path tests: every send goes into one
// queue that `pump` hands to the destination's intake, so each behaviour is
// driven on injected instants and checked message by message.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/provider.h"
#include "mesh/sensing_state.h"

namespace zor::mesh::sensing::testing {

inline constexpr Instant kSec = 1'000'000'000ull;
inline constexpr Instant kMs = 1'000'000ull;
inline constexpr Instant T0 = 1000 * kSec;

struct Msg {
  uint64_t from = 0;
  uint64_t to = 0;
  uint64_t stream = 0;
  uint16_t kind = 0;
  Bytes payload;
};

// A provider that has no sample (the origin then emits kind 3).
struct NoSample : SensingProvider {
  std::optional<ProviderSample> sample(const SensingInterest&) override { return std::nullopt; }
};

class SensingNodesFixture : public ::testing::Test {
 protected:
  struct Node {
    identity::EntityKeypair keys;
    std::shared_ptr<SensingState> st = std::make_shared<SensingState>();
    SensingNode n;
    uint64_t id() const { return n.local_node_id; }
  };

  std::map<uint64_t, Node*> by_id;
  std::deque<Msg> queue;
  std::vector<Msg> log;
  std::vector<SensingCandidate> offer;  // who offers "temp"
  int lookups = 0;                      // candidate look-ups made

  // Sensing on with a delivery engine; with `floor`, an origin (emission
  // scheduler at epoch 7); with `samples`, a provider of "temp".
  static Node make(uint8_t seed_byte, std::optional<Duration> floor = std::nullopt, bool samples = true) {
    std::array<uint8_t, 32> seed;
    seed.fill(seed_byte);
    Node x{identity::EntityKeypair::from_seed(seed)};
    x.st->enabled = true;
    x.st->provider.engine.emplace(512, 3);
    if (floor) x.st->scheduler.emplace(*floor, x.keys.node_id(), 7);
    if (samples) x.st->providers.put("temp", std::make_shared<NoSample>());
    return x;
  }

  // Puts `x` on the queue: entities of the joined nodes, `offer` as the
  // candidates for "temp", sends queued.
  void join(Node& x) {
    by_id[x.keys.node_id()] = &x;
    x.n.state = x.st;
    x.n.local_node_id = x.keys.node_id();
    x.n.keypair = x.keys;
    x.n.entity_of = [this](uint64_t id) -> std::optional<identity::EntityId> {
      auto it = by_id.find(id);
      if (it == by_id.end()) return std::nullopt;
      return it->second->keys.entity_id();
    };
    x.n.candidates = [this](const std::string& name) {
      ++lookups;
      return name == "temp" ? offer : std::vector<SensingCandidate>{};
    };
    const uint64_t from = x.keys.node_id();
    x.n.send = [this, from](uint64_t to, uint64_t stream, uint16_t kind, Bytes payload) {
      queue.push_back(Msg{from, to, stream, kind, std::move(payload)});
    };
  }

  // A candidate that may be chosen.
  static SensingCandidate candidate(uint64_t node) {
    SensingCandidate c;
    c.node_id = node;
    c.available = c.accepting = true;
    return c;
  }

  // Delivers every queued message (and what they cause) at `now`.
  void pump(Instant now) {
    while (!queue.empty()) {
      Msg m = std::move(queue.front());
      queue.pop_front();
      log.push_back(m);
      Node* to = by_id.at(m.to);
      if (m.kind == kSensingControlSubprotocol) {
        handle_control_event(to->n, m.from, m.payload.span(), now);
      } else {
        handle_attestation_event(to->n, m.from, m.stream, m.payload.span(), now);
      }
    }
  }

  std::vector<Msg> sent(uint64_t from, uint64_t to, uint16_t kind) const {
    std::vector<Msg> out;
    for (const auto& m : log)
      if (m.from == from && m.to == to && m.kind == kind) out.push_back(m);
    return out;
  }
  // Control messages of one variant sent from -> to.
  size_t count(uint64_t from, uint64_t to, size_t variant) const {
    size_t k = 0;
    for (const auto& m : sent(from, to, kSensingControlSubprotocol)) {
      auto c = decode_sensing_control(m.payload.span());
      k += c && c->index() == variant;
    }
    return k;
  }
  // Attestations of `origin` sent from -> to.
  size_t attestations(uint64_t from, uint64_t to, uint64_t origin) const {
    size_t k = 0;
    for (const auto& m : sent(from, to, kSensingAttestationSubprotocol)) {
      auto s = decode_sensing_attestation(m.payload.span());
      k += s && s->body.origin == origin;
    }
    return k;
  }

  static SensingInterest temp() {
    SensingInterest i;
    i.name = "temp";
    i.subject.fill(0x5A);
    return i;
  }
  static SensingStreamKey temp_key(uint64_t origin) { return {"temp", sensing_interest_id(temp()), origin}; }
};

}  // namespace zor::mesh::sensing::testing
