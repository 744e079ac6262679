#include "capi/runtime.h"

#include <array>
#include <mutex>
#include <exception>
#include <string>

namespace zor::capi {

bool inside_library_runtime() noexcept { return rt::in_runtime_context() || rt::driving_runtime(); }

std::string_view area_name(Area area) noexcept {
  static constexpr std::string_view kNames[] = {"mesh", "blob", "lanvik"};
  return kNames[static_cast<size_t>(area)];
}

std::shared_ptr<rt::Runtime> build_runtime(std::string name, std::string* why) noexcept {
  try {
    rt::RuntimeOptions options;
    options.worker_threads = 0;
    options.max_blocking_threads = 512;
    options.name = std::move(name);
    return rt::Runtime::create(std::move(options));
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return nullptr;
  } catch (...) {
    if (why) *why = "unknown failure";
    return nullptr;
  }
}

// The mesh area's runtime is named "zor" in its two lines.
void fatal_inside_runtime(Area area) noexcept {
  if (area == Area::Mesh)
    platform::fatal_line(
        "mesh FFI called from inside a zor runtime context; aborting to avoid runtime-in-runtime panic across the FFI "
        "boundary");
  platform::fatal(area_name(area), "blocking call made from inside a runtime");
}

namespace {
struct AreaSlot {
  std::once_flag once;
  std::shared_ptr<rt::Runtime> runtime;
};
// Never destroyed: an area runtime lives until the process ends, and
// joining its threads from a static destructor at exit could hang the exit.
std::array<AreaSlot, 3>& areas() {
  static auto* slots = new std::array<AreaSlot, 3>();
  return *slots;
}
}  // namespace

rt::Runtime& area_runtime(Area area) noexcept {
  AreaSlot& slot = areas()[static_cast<size_t>(area)];
  std::call_once(slot.once, [&] {
    std::string why;
    slot.runtime = build_runtime("zor-" + std::string(area_name(area)), &why);
    if (slot.runtime) return;
    if (area == Area::Mesh)
      platform::fatal_line("mesh FFI zor runtime build failure (" + why +
                           "); aborting to avoid panic across the FFI boundary");
    platform::fatal(area_name(area), "failed to build the runtime");
  });
  return *slot.runtime;
}

}  // namespace zor::capi
