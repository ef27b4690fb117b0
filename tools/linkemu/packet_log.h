// The per-packet log of one direction: the run's own truth. One line per
// packet that reached the emulator, in the order the emulator settled it
// (passed packets when they left, dropped ones when they arrived):
//
//   ARRIVAL_US PLANNED_US DEPARTURE_US FATE LEN PAYLOAD PROTO SPORT DPORT SEQ ACK
//
// Times are microseconds since the emulator started (its monotonic clock);
// PLANNED is when the schedule let the packet go, DEPARTURE when it was
// written out (both -1 for a dropped packet). FATE is P (passed), L (lost:
// random or bursty loss) or Q (dropped by the bottleneck queue). LEN is the
// IP packet's length, PAYLOAD its TCP or UDP payload, PROTO the IP protocol
// number (0 for what is not IPv4). SEQ and ACK are a TCP segment's sequence
// and acknowledgement numbers: with them a reader can tell when each flow's
// bytes were delivered in order, and acknowledged. For a UDP datagram they
// are the little-endian 32-bit words at payload offsets 4 and 8 (in the
// measurement protocol's client header: a pulse datagram's window number
// and its index), 0 when the payload is shorter; 0 for anything else.
// A first line "# varno-linkemu v2 dir=up start_wall_us=N" gives the wall
// clock at time 0. Readers also take the nine columns of version 1.
#ifndef VARNO_TOOLS_LINKEMU_PACKET_LOG_H_
#define VARNO_TOOLS_LINKEMU_PACKET_LOG_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace linkemu {

struct PacketRecord {
  int64_t arrivalUs = 0;
  int64_t plannedUs = -1;
  int64_t departureUs = -1;
  char fate = 'P';
  int len = 0;
  int payload = 0;
  int proto = 0;
  int sport = 0;
  int dport = 0;
  uint32_t seq = 0;  // TCP sequence number; UDP payload word at offset 4
  uint32_t ack = 0;  // TCP acknowledgement number; UDP payload word at offset 8
};

// Reads what the log needs from an IP packet: protocol, ports, payload,
// and a TCP segment's sequence and acknowledgement numbers (a UDP
// datagram's two header words).
void DescribePacket(const uint8_t* data, size_t size, PacketRecord* out);

// Parses one log line; false for the header or anything malformed.
bool ParseRecord(const std::string& line, PacketRecord* out);

// Writer of one direction's log. Write() only queues the record: a thread
// of the log's own formats and writes them, so that a slow disk never
// delays a packet; what is queued is in the file within about 20 ms.
// Open() and Close() from one thread; Write() from any one thread between
// them. Close() (or the destructor) writes everything queued and joins the
// writer.
class PacketLog {
 public:
  PacketLog() = default;
  ~PacketLog();
  PacketLog(const PacketLog&) = delete;
  PacketLog& operator=(const PacketLog&) = delete;

  bool Open(const std::string& path, const std::string& direction, int64_t startWallUs)
      EXCLUDES(mutex_);
  void Write(const PacketRecord& r) EXCLUDES(mutex_);
  void Close() EXCLUDES(mutex_);

 private:
  void WriterLoop() EXCLUDES(mutex_);

  FILE* file_ = nullptr;
  ts::Mutex mutex_;
  ts::CondVar wake_;
  std::vector<PacketRecord> pending_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  std::thread writer_;
};

}  // namespace linkemu

#endif  // VARNO_TOOLS_LINKEMU_PACKET_LOG_H_
