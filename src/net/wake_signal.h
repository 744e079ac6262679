// WakeSignal: wakes one waiting task, or, when none waits, stores one
// permit (at most one) that the next wait consumes at once. For the
// single-consumer loops of this layer (the send queue worker, the router's
// forwarding task): one task waits at a time.
#pragma once

#include "rt/mpsc.h"
#include "rt/task.h"

namespace zor::net {

class WakeSignal {
 public:
  WakeSignal() : WakeSignal(rt::mpsc::bounded<Permit>(1)) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify_one() const { (void)tx_.try_send(Permit{}); }
  // Completes once a permit is there, consuming it. Cancel-safe: a permit
  // is consumed only by a wait that completes.
  rt::Task<void> wait() const;
  bool has_permit() const { return !rx_.is_empty(); }

 private:
  struct Permit {};
  explicit WakeSignal(std::pair<rt::mpsc::Sender<Permit>, rt::mpsc::Receiver<Permit>> p)
      : tx_(std::move(p.first)), rx_(std::move(p.second)) {}

  rt::mpsc::Sender<Permit> tx_;
  rt::mpsc::Receiver<Permit> rx_;
};

inline rt::Task<void> WakeSignal::wait() const { co_await rx_.recv(); }

}  // namespace zor::net
