#pragma once
// The organisation membership certificate is defined with the other
// organisation records.
#include "identity/org.h"
