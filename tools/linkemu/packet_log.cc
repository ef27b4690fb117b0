/*
 * Turns raw IP packets into log records, reads logged lines back, and moves records to disk away
 * from the caller's thread. Write() appends to pending_ under mutex_; WriterLoop() swaps that
 * vector out and formats it without the lock. Open() has to come before Write(), and Close()
 * drains the queue before the file is closed.
 */
#include "tools/linkemu/packet_log.h"

#include <cinttypes>

namespace linkemu {
namespace {

uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t GetLeU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

// Leaves the times and fate as the caller set them. Each early return leaves the fields not yet
// reached at zero.
void DescribePacket(const uint8_t* data, size_t size, PacketRecord* out) {
  out->len = static_cast<int>(size);
  out->proto = out->sport = out->dport = 0;
  out->payload = 0;
  out->seq = out->ack = 0;
  if (size < 20 || (data[0] >> 4) != 4) return;
  const size_t ihl = (data[0] & 0x0f) * 4u;
  // The shorter of the bytes read and the IP header's own length, so trailing bytes do not count
  // as payload.
  const size_t total = std::min<size_t>(size, (data[2] << 8) | data[3]);
  out->proto = data[9];
  // Only the fragment at offset 0 carries the ports; a later one keeps just its length and
  // protocol number.
  const bool firstFragment = ((data[6] & 0x1f) | data[7]) == 0;
  if (ihl < 20 || total < ihl + 8 || !firstFragment) return;
  const uint8_t* l4 = data + ihl;
  if (out->proto != 6 && out->proto != 17) return;
  out->sport = (l4[0] << 8) | l4[1];
  out->dport = (l4[2] << 8) | l4[3];
  size_t header = 8;
  if (out->proto == 6) {
    if (total < ihl + 20) return;
    // The data offset counts 32-bit words: 8 gives 32 bytes, so a 1500-byte packet with a 20-byte
    // IP header has 1448 of payload.
    header = (l4[12] >> 4) * 4u;
    out->seq = GetU32(l4 + 4);
    out->ack = GetU32(l4 + 8);
  }
  if (total >= ihl + header) out->payload = static_cast<int>(total - ihl - header);
  if (out->proto == 17 && out->payload >= 12 && size >= ihl + header + 12) {
    out->seq = GetLeU32(l4 + header + 4);
    out->ack = GetLeU32(l4 + header + 8);
  }
}

bool ParseRecord(const std::string& line, PacketRecord* out) {
  char fate = 0;
  long long a, p, d;
  unsigned seq = 0, ack = 0;
  const int fields =
      sscanf(line.c_str(), "%lld %lld %lld %c %d %d %d %d %d %u %u", &a, &p, &d, &fate, &out->len,
             &out->payload, &out->proto, &out->sport, &out->dport, &seq, &ack);
  // Nine fields is a line without SEQ and ACK, which become 0. On false, `out` may already be
  // partly overwritten.
  if (fields != 9 && fields != 11) return false;
  out->seq = seq;
  out->ack = ack;
  if (fate != 'P' && fate != 'L' && fate != 'Q') return false;
  out->arrivalUs = a;
  out->plannedUs = p;
  out->departureUs = d;
  out->fate = fate;
  return true;
}

PacketLog::~PacketLog() { Close(); }

bool PacketLog::Open(const std::string& path, const std::string& direction, int64_t startWallUs) {
  Close();
  file_ = fopen(path.c_str(), "we");
  if (file_ == nullptr) return false;
  setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  fprintf(file_, "# varno-linkemu v2 dir=%s start_wall_us=%" PRId64 "\n", direction.c_str(),
          startWallUs);
  {
    ts::MutexLock lock(&mutex_);
    // Still true from an earlier Close(); left so, the new writer would end after one pass.
    closing_ = false;
  }
  writer_ = std::thread([this] { WriterLoop(); });
  return true;
}

void PacketLog::Write(const PacketRecord& r) {
  if (file_ == nullptr) return;
  ts::MutexLock lock(&mutex_);
  pending_.push_back(r);
}

void PacketLog::WriterLoop() {
  std::vector<PacketRecord> batch;
  for (bool last = false; !last;) {
    {
      ts::MutexLock lock(&mutex_);
      wake_.WaitFor(lock, std::chrono::milliseconds(20),
                    [this]() REQUIRES(mutex_) { return closing_; });
      // Read under the same lock as the swap, so the last batch holds everything queued before
      // closing_ was set.
      last = closing_;
      batch.swap(pending_);
    }
    for (const PacketRecord& r : batch) {
      fprintf(file_,
              "%" PRId64 " %" PRId64 " %" PRId64 " %c %d %d %d %d %d %" PRIu32 " %" PRIu32 "\n",
              r.arrivalUs, r.plannedUs, r.departureUs, r.fate, r.len, r.payload, r.proto, r.sport,
              r.dport, r.seq, r.ack);
    }
    // Readers take the log while the link still runs (one test after
    // another on the same link): each batch is on disk within 20 ms.
    if (!batch.empty()) fflush(file_);
    batch.clear();
  }
}

void PacketLog::Close() {
  if (writer_.joinable()) {
    {
      ts::MutexLock lock(&mutex_);
      closing_ = true;
    }
    wake_.NotifyAll();
    // The writer uses file_ until it ends, so the join has to come before fclose.
    writer_.join();
  }
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

}  // namespace linkemu
