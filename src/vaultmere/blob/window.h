// Runs n tasks with at most `width` in flight, taking their results
// strictly in index order (a task that ends without a result counts as a
// Backend error): take(i, result) sees result i only after every
// earlier one. A false from take stops the run: no further task starts and
// those still running are aborted and awaited. Used by the mesh blob store for Manifest
// reads and appends.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "rt/join.h"
#include "rt/runtime.h"
#include "vaultmere/blob/error.h"

namespace zor::vaultmere {

template <class X>
rt::Task<void> run_windowed(size_t n, size_t width, std::function<rt::Task<Result<X, BlobError>>(size_t)> make,
                            std::function<bool(size_t, Result<X, BlobError>)> take) {
  using T = Result<X, BlobError>;
  auto handle = rt::Handle::current();
  std::deque<rt::JoinHandle<T>> inflight;
  size_t next = 0, taken = 0;
  bool go_on = true;
  while (go_on && taken < n) {
    while (next < n && inflight.size() < width) inflight.push_back(handle->spawn(make(next++)));
    auto h = std::move(inflight.front());
    inflight.pop_front();
    auto joined = co_await h.join();
    go_on = take(taken++, joined ? std::move(*joined) : T(Err(BlobError::backend("chunk task failed: " + joined.error().text))));
  }
  // Nothing outlives the run: the aborted tasks are awaited too.
  for (auto& h : inflight) h.abort();
  for (auto& h : inflight) (void)co_await h.join();
}

}  // namespace zor::vaultmere
