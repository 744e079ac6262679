// The messages of the compact record codec's faults as the Lanvik stores
// report them inside their encode and decode failures. One table over
// base/compact.h's error kinds; nothing else words a codec fault here.
#pragma once

#include <string>

#include "base/compact.h"
#include "base/error.h"
#include "lanvik/error.h"

namespace zor::lanvik {

// "Hit the end of buffer, expected more data", "Found a bool that wasn't 0
// or 1", ...
std::string codec_message(const CompactError& e);

// A stored record's body that does not decode, as a decode error.
Result<void, LanvikError> body_fault(const CompactError& e);

}  // namespace zor::lanvik
