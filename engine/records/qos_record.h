// QosRecord: the 72-byte statistics record that the server sends and that
// the download tests build locally in the same layout. All fields
// little-endian, unaligned; encoded and decoded byte by byte.
//
//   0  u32 type         4  u64 reportTime (ms since the epoch)
//  12  QosBlock interval (28 bytes)   40  QosBlock total (28 bytes)
//  68  u32 packetsize
//
// QosBlock: 0 u64 bytes, 8 u32 durationMs, 12 s32 delay (ms),
//           16 s32 jitter (ms), 20 u32 lost, 24 u32 packets.
#ifndef VARNO_ENGINE_RECORDS_QOS_RECORD_H_
#define VARNO_ENGINE_RECORDS_QOS_RECORD_H_

#include <cstddef>
#include <cstdint>

namespace wire {

constexpr size_t kQosBlockSize = 28;
constexpr size_t kQosRecordSize = 72;

struct QosBlock {
  uint64_t bytes = 0;
  uint32_t durationMs = 0;
  int32_t delay = 0;
  int32_t jitter = 0;
  uint32_t lost = 0;
  uint32_t packets = 0;
};

struct QosRecord {
  uint32_t type = 0;  // 0 download, otherwise upload
  uint64_t reportTime = 0;
  QosBlock interval;
  QosBlock total;
  uint32_t packetsize = 0;
};

void EncodeQosBlock(const QosBlock& block, uint8_t* out);
QosBlock DecodeQosBlock(const uint8_t* in);
void EncodeQosRecord(const QosRecord& record, uint8_t* out);
// Reads 72 bytes; false when fewer are given.
bool DecodeQosRecord(const uint8_t* in, size_t length, QosRecord* out);

}  // namespace wire

#endif  // VARNO_ENGINE_RECORDS_QOS_RECORD_H_
