// Which server entries a multi-server TCP test takes: the entries of its own
// kind (TCP, and download or upload), in input order, at most ten, each
// with the TCP defaults applied.
#ifndef VARNO_ENGINE_KINDS_MULTI_ENTRIES_H_
#define VARNO_ENGINE_KINDS_MULTI_ENTRIES_H_

#include <cstdint>
#include <vector>

#include "engine/records/params.h"

namespace kinds {

// Servers one multi-server test measures at most.
constexpr int kMaxMultiServers = 10;

struct MultiEntries {
  std::vector<engine::TestParams> accepted;
  int32_t longestTime = 0;    // largest `time` (offset 81) of the accepted, seconds
  int32_t longestNoFlow = 0;  // largest `nodataflowtimeout` of the accepted, seconds
  int connectionCount = 0;    // threadcounts of the accepted added up
};

// Takes the TCP entries of direction `type` (0 download, 1 upload) from
// `records`: tcpwinsize 2097152, buffersize and buffersize2 1048576 where
// not positive; threadcount 1 where not positive, 255 above 255 ("only
// support [%d] thread\n"). Other entries are skipped with "config not tcp
// down" (or "up") and their protocal and type; after the tenth accepted
// entry "Multi Tcp Down (Up) support max Count" is logged and the rest
// ignored.
MultiEntries AcceptMultiEntries(const std::vector<engine::TestParams>& records, int32_t type);

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_MULTI_ENTRIES_H_
