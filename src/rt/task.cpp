#include "rt/task.h"
