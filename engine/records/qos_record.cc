/*
 * Moves the statistics record between its structs and its 72-byte form, field by field at fixed
 * offsets; the record functions delegate the two nested blocks, at 12 and 40, to the block
 * functions, which check no length themselves.
 */
#include "engine/records/qos_record.h"

#include "engine/base/coding.h"

namespace wire {

using namespace coding;

void EncodeQosBlock(const QosBlock& b, uint8_t* out) {
  PutU64(out + 0, b.bytes);
  PutU32(out + 8, b.durationMs);
  PutI32(out + 12, b.delay);
  PutI32(out + 16, b.jitter);
  PutU32(out + 20, b.lost);
  PutU32(out + 24, b.packets);
}

QosBlock DecodeQosBlock(const uint8_t* in) {
  QosBlock b;
  b.bytes = GetU64(in + 0);
  b.durationMs = GetU32(in + 8);
  b.delay = GetI32(in + 12);
  b.jitter = GetI32(in + 16);
  b.lost = GetU32(in + 20);
  b.packets = GetU32(in + 24);
  return b;
}

void EncodeQosRecord(const QosRecord& r, uint8_t* out) {
  PutU32(out + 0, r.type);
  PutU64(out + 4, r.reportTime);
  EncodeQosBlock(r.interval, out + 12);
  EncodeQosBlock(r.total, out + 40);
  PutU32(out + 68, r.packetsize);
}

bool DecodeQosRecord(const uint8_t* in, size_t length, QosRecord* r) {
  // Tested before the first assignment, so a refused input leaves *r as it was; bytes beyond the
  // 72nd are ignored.
  if (in == nullptr || length < kQosRecordSize) return false;
  r->type = GetU32(in + 0);
  r->reportTime = GetU64(in + 4);
  r->interval = DecodeQosBlock(in + 12);
  r->total = DecodeQosBlock(in + 40);
  r->packetsize = GetU32(in + 68);
  return true;
}

}  // namespace wire
