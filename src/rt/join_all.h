// Running a set of tasks concurrently and collecting their results.
#pragma once

#include "rt/join.h"
#include "rt/task.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <type_traits>
#include <vector>

namespace zor::rt {
namespace detail {

// Joins every handle in order. If the caller is cancelled meanwhile, aborts
// all of them and waits until they have all ended before rethrowing, so no
// task outlives the caller's frame.
template <class T>
Task<std::vector<Result<T, JoinError>>> join_each(std::vector<JoinHandle<T>> handles) {
  std::vector<Result<T, JoinError>> out;
  out.reserve(handles.size());
  bool cancelled = false;
  for (auto& h : handles) {
    try {
      out.push_back(co_await h.join());
    } catch (const boost::system::system_error&) {
      cancelled = true;
      break;
    }
  }
  if (cancelled) {
    for (auto& h : handles) h.abort();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    for (auto& h : handles) (void)co_await h.join_uncancellable();
    co_await boost::asio::this_coro::throw_if_cancelled(true);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return out;
}

[[noreturn]] void rethrow_join_error(const JoinError& e);

}  // namespace detail

// Runs all tasks concurrently on the caller's runtime and returns their
// results in input order. When any task throws, the first (in input order)
// exception is rethrown after every task has finished.
template <class T>
Task<std::vector<T>> join_all(std::vector<Task<T>> tasks) {
  // A caller cancelled earlier must not spawn tasks it would not await.
  detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                      co_await boost::asio::this_coro::cancellation_state);
  auto ex = io_executor(co_await boost::asio::this_coro::executor);
  std::vector<JoinHandle<T>> handles;
  handles.reserve(tasks.size());
  for (auto& t : tasks) handles.push_back(spawn(ex, std::move(t)));
  tasks.clear();
  auto outs = co_await detail::join_each<T>(std::move(handles));
  for (auto& r : outs) {
    if (!r) detail::rethrow_join_error(r.error());
  }
  std::vector<T> values;
  values.reserve(outs.size());
  for (auto& r : outs) values.push_back(std::move(*r));
  co_return values;
}

inline Task<void> join_all(std::vector<Task<void>> tasks) {
  // A caller cancelled earlier must not spawn tasks it would not await.
  detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                      co_await boost::asio::this_coro::cancellation_state);
  auto ex = io_executor(co_await boost::asio::this_coro::executor);
  std::vector<JoinHandle<void>> handles;
  handles.reserve(tasks.size());
  for (auto& t : tasks) handles.push_back(spawn(ex, std::move(t)));
  tasks.clear();
  auto outs = co_await detail::join_each<void>(std::move(handles));
  for (auto& r : outs) {
    if (!r) detail::rethrow_join_error(r.error());
  }
}

}  // namespace zor::rt
