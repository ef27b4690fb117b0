// Native methods of com.tolvenar.test.server.hd.
#include "logging/common_printf.h"
