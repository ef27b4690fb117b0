/*
 * Keeps one process-wide record, which the setter overwrites whole and the getter copies out.
 */
#include "engine/config/engine_extras.h"

namespace engine {
namespace {

EngineExtras g_extras;

}  // namespace

void SetEngineExtras(const EngineExtras& extras) { g_extras = extras; }
EngineExtras GetEngineExtras() { return g_extras; }

}  // namespace engine
