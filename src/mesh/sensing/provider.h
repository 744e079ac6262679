// Sensing providers: where this node's own streams take their samples.
//
// A provider is registered per sensing name. When the emission task finds
// a stream of that name due, it asks the provider for a sample with no lock
// held, then signs the sample only if the same registration is still in
// place (a provider replaced or removed meanwhile has its sample
// discarded). A name without a provider emits nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/duration.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

// One sample: its kind (0..4) and what the kind carries.
struct ProviderSample {
  enum class Kind : uint8_t { Observed = 0, Value = 1, Kind2 = 2, Kind3 = 3, Kind4 = 4 };
  Kind kind = Kind::Kind3;
  Duration observed;   // Observed: the time the sample stands for
  uint16_t value = 0;  // Value

  static ProviderSample at(Duration t) { return {Kind::Observed, t, 0}; }
  static ProviderSample of(uint16_t v) { return {Kind::Value, Duration{}, v}; }
};

class SensingProvider {
 public:
  virtual ~SensingProvider() = default;
  // A sample for the stream of `interest`; nothing when there is none.
  // Called from the emission task with no sensing lock held.
  virtual std::optional<ProviderSample> sample(const SensingInterest& interest) = 0;
};

// The attestation fields a sample sets: the event (kind, and the value of
// kind 1), the status class (0 for kind 0, 1 for kind 1, 2 otherwise) and
// the window (the observed time of kind 0, else absent). No sample at all
// counts as kind 3.
void apply_sample(SensingAttestation& a, const std::optional<ProviderSample>& s);

class SensingProviderRegistry {
 public:
  struct Registration {
    std::shared_ptr<SensingProvider> provider;
    uint64_t generation = 0;
  };

  // Registers (or replaces) the provider of `name`; returns its
  // registration generation. A null provider removes the name.
  uint64_t put(const std::string& name, std::shared_ptr<SensingProvider> provider);
  // True when `name` had a provider.
  bool remove(const std::string& name);
  std::optional<Registration> find(const std::string& name) const;
  // The registration lock: held by the emission task from the check that
  // its provider is still registered until the sample is signed and held,
  // so a provider removed meanwhile never has a sample published after.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mu_); }
  // Whether `name` is still registered under `generation`; the caller
  // holds lock().
  bool current_locked(const std::string& name, uint64_t generation) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;  // the registration lock
  std::map<std::string, Registration, std::less<>> providers_;
  uint64_t next_generation_ = 1;
};

}  // namespace zor::mesh::sensing
