// The stored form of a JSON event: compact text (no whitespace outside
// strings) with the members of every object in ascending byte order of
// their keys. Events that differ only in whitespace or member order get the
// same payload, hence the same routing hash.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace zor::bus {

// The error is the JSON writer's message (for example a string that is not
// valid UTF-8 in a value built in code).
Result<std::string, std::string> canonical_event_json(const nlohmann::ordered_json& value);

}  // namespace zor::bus
