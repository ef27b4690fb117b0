// The engine executable: one start runs one measurement and prints its
// "tstp::" result lines on standard output. The exit status is always 0.
#include <cstring>

#include "engine/config/command_line.h"
#include "engine/core/drivers.h"
#include "engine/core/engine_state.h"
#include "engine/core/signals.h"
#include "logging/ts_print.h"

int main(int argc, char** argv) {
  TSPrint("main\n");
  engine::InstallSignalHandlers();
  const char* const* args = argv;
  try {
    if (engine::IsMultiForm(argc, args)) {
      static engine::MultiOptions multi;
      engine::ParseMulti(argc, args, &multi);
      engine::RunMultiTest(multi.type, multi.count, multi.entries);
    } else {
      TestOptions options;
      memset(&options, 0, sizeof(options));
      engine::EngineExtras extras;
      engine::ParseSingle(argc, args, &options, &extras);
      engine::SetEngineExtras(extras);
      engine::RunSingleTest(options);
    }
  } catch (...) {
    TSPrint("main Exception\n");
  }
  return 0;
}
