// The executor's only source of chain events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace zor::querda {

class ChainReader {
 public:
  virtual ~ChainReader() = default;
  // The payload at (origin, seq), or nothing.
  virtual std::optional<Bytes> read_at(uint64_t origin, uint64_t seq) const = 0;
  // (seq, payload) with start <= seq < end, ascending; empty for an unknown
  // chain.
  virtual std::vector<std::pair<uint64_t, Bytes>> read_range(uint64_t origin, uint64_t start, uint64_t end) const = 0;
  // The greatest seq stored for the chain, or nothing.
  virtual std::optional<uint64_t> latest_seq(uint64_t origin) const = 0;
  // Hands each entry read_range would give to `visit`, in the same order,
  // without collecting them first (by default through read_range). `visit`
  // must not call the reader: a reader may hold its lock meanwhile.
  virtual void visit_range(uint64_t origin, uint64_t start, uint64_t end,
                           const std::function<void(uint64_t seq, const Bytes& payload)>& visit) const;
};

// What cached results are valid against: a word that changes whenever the
// data a query could read changes.
class EpochSource {
 public:
  virtual ~EpochSource() = default;
  virtual uint64_t current_epoch() const = 0;
};

// Chains in memory: origin -> seq -> payload under one lock, each operation
// holding it for its whole duration. Payloads are immutable shared buffers,
// so rows handed out never change when the store does. Its epoch is the
// number of appends so far, so a cached result never outlives an append.
class InMemoryChainReader final : public ChainReader, public EpochSource {
 public:
  // Stores the payload at (origin, seq), replacing one already there.
  void append(uint64_t origin, uint64_t seq, Bytes payload);

  std::optional<Bytes> read_at(uint64_t origin, uint64_t seq) const override;
  std::vector<std::pair<uint64_t, Bytes>> read_range(uint64_t origin, uint64_t start, uint64_t end) const override;
  std::optional<uint64_t> latest_seq(uint64_t origin) const override;
  void visit_range(uint64_t origin, uint64_t start, uint64_t end,
                   const std::function<void(uint64_t seq, const Bytes& payload)>& visit) const override;
  uint64_t current_epoch() const override;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::map<uint64_t, Bytes>> chains_;
  uint64_t appends_ = 0;
};

}  // namespace zor::querda
