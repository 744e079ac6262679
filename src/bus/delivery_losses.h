// DeliveryLosses: the events the adapter lost, with the error of the latest
// loss, and how many of them a flush has already reported.
//
// The batch workers record a loss when a batch fails for good (every event
// of it) or when the adapter refuses events of a batch as never
// deliverable; those events are also counted as dropped. A flush notes the
// reported mark when it begins and, once its events are settled, reports
// everything recorded past that mark: the losses since the previous flush
// that reported, up to its own end (a loss of an event ingested while the
// flush ran may be reported by this flush rather than the next). Flushes
// running side by side report the same losses; a flush that begins after
// one reported them does not report them again.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "bus/adapter.h"

namespace zor::bus {

class DeliveryLosses {
 public:
  struct Report {
    uint64_t events = 0;       // lost since the mark
    AdapterError last_error;   // the error of the latest of them
  };

  // `events` more lost (0 records nothing), because of `why`.
  void record(uint64_t events, AdapterError why);
  // The losses reported so far, as a mark for report_since.
  uint64_t reported() const;
  // The losses recorded past `mark`, now counted as reported; nullopt when
  // there are none.
  std::optional<Report> report_since(uint64_t mark);

 private:
  mutable std::mutex mu_;
  uint64_t lost_ = 0;                     // guarded by mu_, saturating
  uint64_t reported_ = 0;                 // guarded by mu_, at most lost_
  std::optional<AdapterError> last_;      // guarded by mu_
};

}  // namespace zor::bus
