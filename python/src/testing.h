// The `_zor._testing` module of test hooks.
#pragma once

#include "errors.h"

namespace zor::py {

PyResult<Ref> make_testing_module();

}  // namespace zor::py
