// Error values with a fixed message form, shared by Python classes of
// several subsystems. They touch no Python state and may be made on any
// thread; the exception type is obtained only when the error is raised.
#pragma once

#include <string_view>

#include "errors.h"

namespace zor::py {

// DaemonError "daemon: snapshot decode failed".
PyErr snapshot_decode_error();

// IdentityError "identity: {text}".
PyErr identity_error(std::string_view text);

}  // namespace zor::py
