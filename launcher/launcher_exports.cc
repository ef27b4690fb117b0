// The launcher's exported interface.
#include "logging/ts_print.h"
