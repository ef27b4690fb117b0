// A launcher library that lacks UP501, for the bridge's test that such a
// library is refused and unloaded. Its entry points do nothing.
#include <cstdint>

#include "platform/export.h"

extern "C" {
VARNO_EXPORT int32_t UP301() { return 0; }
VARNO_EXPORT int32_t UP302() { return 0; }
VARNO_EXPORT int32_t UP401() { return 0; }
}
