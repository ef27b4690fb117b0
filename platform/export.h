// Marks a name as part of a deliverable's fixed C interface. Everything else
// is hidden (-fvisibility=hidden), so a library exports exactly these names.
#ifndef VARNO_PLATFORM_EXPORT_H_
#define VARNO_PLATFORM_EXPORT_H_

#define VARNO_EXPORT __attribute__((visibility("default")))

#endif  // VARNO_PLATFORM_EXPORT_H_
