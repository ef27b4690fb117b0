// Native methods of com.tolvenar.test.server.udp.
#include "logging/common_printf.h"
