// The runtimes behind blocking C exports.
//
// - Each event bus has its own runtime, built by zor_init and held in the
//   bus handle; bus exports block on it with block_on_host, which refuses
//   (nullopt) on a thread that is itself inside one of the library's
//   runtimes, since blocking there could wait on the very thread.
// - The other interface areas share one runtime per area, built on first
//   use. An area runtime that cannot be built, or a blocking area call made
//   from inside a runtime, ends the process with a "FATAL: " line naming the
//   area: those exports have no code that could report it. The mesh area's
//   two lines are its own: "FATAL: mesh FFI called from inside a zor
//   runtime context; aborting to avoid runtime-in-runtime panic across the
//   FFI boundary" and "FATAL: mesh FFI zor runtime build failure ({why});
//   aborting to avoid panic across the FFI boundary".
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/fatal.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace zor::capi {

// True when the calling thread must not block on a runtime.
bool inside_library_runtime() noexcept;

template <class T>
std::optional<T> block_on_host(rt::Runtime& runtime, rt::Task<T> task) {
  static_assert(!std::is_void_v<T>);
  if (inside_library_runtime()) return std::nullopt;
  return runtime.block_on(std::move(task));
}

enum class Area { Mesh, Blob, Lanvik };

// "mesh", "blob", "lanvik".
std::string_view area_name(Area area) noexcept;

// The area's runtime, built on first use (thread-safe); never returns on
// failure to build it.
rt::Runtime& area_runtime(Area area) noexcept;

// A runtime with one worker per processor and up to 512 blocking threads;
// null when it cannot be built (`why`, when given, receives the reason).
std::shared_ptr<rt::Runtime> build_runtime(std::string name, std::string* why = nullptr) noexcept;

// Ends the process: a blocking call of `area` made from inside a runtime.
[[noreturn]] void fatal_inside_runtime(Area area) noexcept;

template <class T>
T block_on_area(Area area, rt::Task<T> task) {
  if (inside_library_runtime()) fatal_inside_runtime(area);
  return area_runtime(area).block_on(std::move(task));
}

}  // namespace zor::capi
