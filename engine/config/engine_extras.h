// The single form's engine-wide values (-T, -D, -U). Set by the entry before
// any test starts; read by the tests afterwards (the pulse test's maximum
// speed). Not guarded: written once, before the tests' threads exist.
#ifndef VARNO_ENGINE_CONFIG_ENGINE_EXTRAS_H_
#define VARNO_ENGINE_CONFIG_ENGINE_EXTRAS_H_

#include "engine/records/options.h"

namespace engine {

void SetEngineExtras(const EngineExtras& extras);
EngineExtras GetEngineExtras();

}  // namespace engine

#endif  // VARNO_ENGINE_CONFIG_ENGINE_EXTRAS_H_
