/*
 * Filters a multi-server test's entries by protocol and direction, fills in defaults on copies,
 * and gathers the longest times and the connection total in the same pass. Skipped entries count
 * towards none of these figures.
 */
#include "engine/kinds/multi_entries.h"

#include <algorithm>

#include "engine/kinds/tcp_upload.h"
#include "logging/ts_print.h"

namespace kinds {

MultiEntries AcceptMultiEntries(const std::vector<engine::TestParams>& records, int32_t type) {
  const bool download = type == 0;
  MultiEntries out;
  for (const engine::TestParams& record : records) {
    if (record.protocal != 1 || record.type != type) {
      if (download) {
        TSPrint("config not tcp down, protocal[%d], type[%d]\n", record.protocal, record.type);
      } else {
        TSPrint("config not tcp up, protocal[%d], type[%d]\n", record.protocal, record.type);
      }
      continue;
    }
    engine::TestParams e = record;
    // Both maxima start at 0, so negative values leave them there.
    out.longestTime = std::max(out.longestTime, e.time2);
    out.longestNoFlow = std::max(out.longestNoFlow, e.nodataflowtimeout);
    if (e.tcpwinsize <= 0) e.tcpwinsize = 2097152;
    if (e.buffersize <= 0) e.buffersize = 1048576;
    if (e.buffersize2 <= 0) e.buffersize2 = 1048576;
    if (e.threadcount <= 0) e.threadcount = 1;
    if (e.threadcount > kMaxTcpConnections) {
      e.threadcount = kMaxTcpConnections;
      TSPrint("only support [%d] thread\n", kMaxTcpConnections);
    }
    // Added after both corrections: thread counts 2, 0 and 300 give 2 + 1 + 255 = 258.
    out.connectionCount += e.threadcount;
    out.accepted.push_back(e);
    // Checked right after the push, so a tenth accepted entry logs this even when it is the last.
    if (static_cast<int>(out.accepted.size()) == kMaxMultiServers) {
      const int given = static_cast<int>(records.size());
      if (download) {
        TSPrint("Multi Tcp Down support max Count[%d], real count[%d]\n", kMaxMultiServers, given);
      } else {
        TSPrint("Multi Tcp Up support max Count[%d], real count[%d]\n", kMaxMultiServers, given);
      }
      break;
    }
  }
  return out;
}

}  // namespace kinds
