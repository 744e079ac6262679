// zor_init: the constructor of a C host's event bus.
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "bus/config_json.h"
#include "capi/bus_handle.h"
#include "capi/runtime.h"
#include "zor/zor.h"

namespace {

// Stopping a runtime joins its threads; a failed zor_init hands that wait
// to a short-lived thread of its own instead of making the host wait.
void release_in_background(std::shared_ptr<zor::rt::Runtime> runtime) noexcept {
  if (!runtime) return;
  try {
    std::thread([rt = std::move(runtime)]() mutable { rt.reset(); }).detach();
  } catch (...) {
    // No thread to spare: the lambda (and with it the runtime) was destroyed
    // here already, so the release happened inline.
  }
}

}  // namespace

extern "C" ZOR_API BusHandle* zor_init(const char* config_json) {
  using namespace zor;
  std::shared_ptr<rt::Runtime> runtime;
  try {
    std::optional<std::string_view> text;
    if (config_json != nullptr) text = std::string_view(config_json, std::strlen(config_json));
    auto config = bus::event_bus_config_from_json(text);
    if (!config) return nullptr;

    // Building the bus blocks on its runtime, which cannot be done from a
    // thread that is itself running one of the library's runtimes.
    if (capi::inside_library_runtime()) return nullptr;
    runtime = capi::build_runtime("zor-bus");
    if (!runtime) return nullptr;

    auto created = runtime->block_on(bus::EventBus::create(std::move(*config)));
    if (!created) {
      release_in_background(std::move(runtime));
      return nullptr;
    }
    BusHandle* h = capi::make_block<BusHandle>();
    h->bus = std::move(*created);
    h->runtime = std::move(runtime);
    return h;
  } catch (...) {
    release_in_background(std::move(runtime));
    return nullptr;
  }
}
