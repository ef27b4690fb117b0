// Looks over a finished test for what makes its figures something else than
// a measurement of what was asked for, and says so in the result's error or
// notes.
#ifndef VARNO_TOOLS_RUNNER_ASSESS_H_
#define VARNO_TOOLS_RUNNER_ASSESS_H_

#include "tools/runner/run_types.h"

namespace runner {

void Assess(TestResult* r);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_ASSESS_H_
