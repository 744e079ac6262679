// A Task that can also be attempted without being run.
//
// The waits the hot paths use most (an mpsc or oneshot receive, a Notify, a
// semaphore acquire) return a TryTask: an ordinary Task (awaiting it, storing
// it in a Task<T> or passing it where a Task<T> is expected all work as
// before) that also carries a non-waiting attempt of the same operation.
// try_now() takes the result when the operation would not wait, consuming
// exactly what the task would have consumed, and returns nothing otherwise.
// rt::timeout uses it to answer a ready operation without starting anything.
//
// try_now() reaches the primitive through the task's own frame, which holds
// it: call it only while the TryTask still owns its task.
#pragma once

#include "rt/task.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace zor::rt {

template <class T>
class Timeout;  // rt/time.h

namespace detail {
// The value of an operation that produces none.
struct Unit {};
}  // namespace detail

template <class T>
class TryTask : public Task<T> {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, detail::Unit, T>;
  // The attempt: `source` is the primitive's state, `arg` what the
  // operation asked for (permits, a Notify ticket).
  using Attempt = std::optional<Value> (*)(void* source, uint64_t arg);

  TryTask(Task<T> task, Attempt attempt, void* source, uint64_t arg = 0) noexcept
      : Task<T>(std::move(task)), attempt_(attempt), source_(source), arg_(arg) {}
  TryTask(TryTask&&) noexcept = default;
  TryTask& operator=(TryTask&&) noexcept = default;

  // The result if the operation completes without waiting; nothing (and
  // nothing consumed) if it would wait.
  std::optional<Value> try_now() const { return attempt_(source_, arg_); }

 private:
  friend class Timeout<T>;
  Attempt attempt_;
  void* source_;
  uint64_t arg_;
};

}  // namespace zor::rt
