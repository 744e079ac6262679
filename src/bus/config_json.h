// The JSON form of an event-bus configuration that C hosts hand to
// zor_init: one object whose keys name the settings an entry layer may
// choose (shard count, ring capacity, backpressure mode, a Redis or link
// adapter). Every other setting keeps its default.
//
// Lenient where hosts rely on it: unknown keys are ignored, a missing or
// empty configuration and any JSON value that is not a non-empty object
// mean "every default", and several keys fall back to their default when
// their value has another JSON type. Strict where a wrong value would
// silently change behaviour: an unknown backpressure mode, a bad link
// address or key, or a zero duration refuse the whole configuration.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "bus/config.h"

namespace zor::bus {

// `text` absent or empty: every default. Otherwise the text must be UTF-8
// holding one JSON value (nesting at most 128 deep, a repeated key counting
// with its last value). The result is built and validated; the error says
// why the configuration was refused.
Result<EventBusConfig, ConfigError> event_bus_config_from_json(std::optional<std::string_view> text);

}  // namespace zor::bus
