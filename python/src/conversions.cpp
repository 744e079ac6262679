#include "conversions.h"

#include <string>

namespace zor::py {

PyErr snapshot_decode_error() { return PyErr::of(ExcId::DaemonError, "daemon: snapshot decode failed"); }

PyErr identity_error(std::string_view text) { return PyErr::of(ExcId::IdentityError, "identity: " + std::string(text)); }

}  // namespace zor::py
