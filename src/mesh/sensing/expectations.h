// Audience expectations: attestations this node waits for on behalf of an
// audience it serves, per (name, interest id), with the entity expected to
// sign them and a deadline. An attestation for an expected stream is taken
// even when no subscription asks for it, once: the first one signed by the
// expected entity consumes the expectation. One signed by any other entity
// contradicts it and is not taken on its account.
//
// Bounded: at most kMaxExpectations keys; expired entries go first when
// full. Plain structure behind its owner's mutex; instants are passed in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "mesh/sensing/instant.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

struct AudienceExpectation {
  Id32 signer{};  // the entity expected to sign
  uint8_t state = 0;
  uint64_t value = 0;
  Instant deadline = 0;  // live while later than now
};

class AudienceExpectations {
 public:
  static constexpr size_t kMaxExpectations = 4096;

  // Sets (or replaces) the expectation of (name, id); false when a new key
  // finds the map full of live expectations.
  bool expect(const std::string& name, const InterestId& id, const AudienceExpectation& e, Instant now);
  // The live expectation of (name, id) at `now`.
  std::optional<AudienceExpectation> live(const std::string& name, const InterestId& id, Instant now) const;
  // Removes the expectation of (name, id); true when one was there.
  bool take(const std::string& name, const InterestId& id);
  // Drops the expectations whose deadline is not later than `now`.
  size_t prune(Instant now);
  size_t size() const { return map_.size(); }

 private:
  std::map<std::pair<std::string, InterestId>, AudienceExpectation> map_;
};

}  // namespace zor::mesh::sensing
