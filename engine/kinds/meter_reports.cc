/*
 * Builds both log lines in one pass over the figures, so they list the connections in the same
 * order.
 */
#include "engine/kinds/meter_reports.h"

#include <cstdio>
#include <string>

#include "logging/ts_print.h"

namespace kinds {

void LogConnectionFigures(int count, const std::vector<ConnectionFigures>& figures) {
  std::string speed = "Speed[" + std::to_string(count) + "]: ";
  std::string size = "TSize[" + std::to_string(count) + "]: ";
  // snprintf cuts an item that does not fit instead of overrunning this.
  char item[64];
  for (const ConnectionFigures& f : figures) {
    snprintf(item, sizeof(item), "[%d] %.2fM,\t", f.number, f.speedMbit);
    speed += item;
    // Decimal millions: 2097152 bytes print as 2.10M.
    snprintf(item, sizeof(item), "[%d] %.2fM,\t", f.number, f.totalBytes / 1000000.0);
    size += item;
  }
  TSPrint("%s\n", speed.c_str());
  TSPrint("%s\n", size.c_str());
}

}  // namespace kinds
