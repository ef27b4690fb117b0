// The HTTP test library's exported interface.
#include "logging/silent_print.h"
