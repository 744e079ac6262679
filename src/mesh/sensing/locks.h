// The lock order of the node's sensing components.
//
// Taken in this order when more than one is held, each released before a
// lower-ranked one would be taken again:
//
//   1  plan_mu         (sensing_plan_lock) serialises the table changes that
//                      are followed by a continuity refresh, and the upkeep
//   2  table_mu        the node's own SensingTable
//   3  cache_mu        the SensingReplayCache        } never two: one of
//   3  scheduler_mu    the SensingEmissionScheduler  } them under the table
//   3  org_delivery_mu the organisation-audience     } (the member admission
//                      delivery                      } and cancellation take
//                                                    } it under table_mu)
//
// The provider registry's registration lock is taken by the emission pass
// before cache_mu (never under any sensing lock), held while a sample is
// signed and held.
//
// Taken alone, never with any of the above held: expectations_mu (the
// audience expectations; an organisation lease records one while it still
// holds the plans' binding_lock, under which nothing takes it the other way
// round), provider_mu (the
// SensingProviderState with its delivery engine), leases_mu (the node's
// interest leases), notices_mu (received floor notices), and the forward
// throttle's own mutex. org_delivery_mu is otherwise taken alone too, as are
// the three mutexes of the organisation-audience tables (org_audiences).
//
// No sensing lock is held across a co_await, and nothing is sent under one:
// sends are collected while locked and handed to the sender after unlock.
#pragma once

#include <cstdint>

namespace zor::mesh::sensing {

enum class SensingLockRank : uint8_t {
  Plan = 1,
  Table = 2,
  CacheOrScheduler = 3,
  Alone = 255,
};

}  // namespace zor::mesh::sensing
