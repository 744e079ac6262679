// Builds the storage adapter a configuration names. Construction only: the
// adapter is not initialised here.
#pragma once

#include <memory>

#include "base/error.h"
#include "bus/adapter.h"
#include "bus/config.h"

namespace zor::bus {

// Noop -> the no-op adapter; Redis -> the Redis Streams adapter; Zor -> the
// point-to-point link, whose construction first checks the link rules
// (failing as Fatal "invalid config: {}"). Nothing is connected yet: the
// bus calls init next.
Result<std::shared_ptr<Adapter>, AdapterError> make_adapter(const AdapterConfig& config);

}  // namespace zor::bus
