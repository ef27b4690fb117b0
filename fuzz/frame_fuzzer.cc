// Fuzz target for frame receive: ts::RecvFrame over a socket pair, and
// wire::FrameScanner on the same bytes.
//
// Input: byte 0 gives k = byte & 15, the next k bytes are a recv schedule,
// the rest is the byte stream the peer sends before it closes. recv() is
// wrapped (link option --wrap=recv): call i of a frame read follows schedule
// byte i % k: 0 a spurious EAGAIN, 1 an EINTR, 2 a connection reset, any
// other value b lets at most b - 2 bytes through (so every cut of a prefix
// or a body occurs). With k = 0 recv is not limited.
//
// Checked against a plain model of the framing: every complete frame comes
// back with its length and body; a length of 0 or with its top bit set
// (0x80000000, 0xffffffff ...) is a frame without a body (the header's 4
// bytes, nothing more read, the buffer untouched); a length of 2,048,001 up
// to 0x7fffffff is a framing error that reads no body and grows no buffer;
// a stream that ends mid-prefix or mid-body gives 0; a
// reset gives -3 from the read it happened in. The scanner, fed the stream
// in the schedule's pieces, reports the same frames.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/socket_util.h"
#include "engine/records/wire.h"

extern "C" ssize_t __real_recv(int fd, void* buffer, size_t n, int flags);

namespace {

struct Schedule {
  const uint8_t* steps = nullptr;
  size_t count = 0;
  size_t next = 0;
  int injected = 0;  // errors in a row, bounded so that every read ends
  bool reset = false;
};
Schedule g_schedule;

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" ssize_t __wrap_recv(int fd, void* buffer, size_t n, int flags) {
  Schedule& s = g_schedule;
  if (s.count == 0 || s.reset) return __real_recv(fd, buffer, n, flags);
  uint8_t step = s.steps[s.next++ % s.count];
  if (step <= 2 && s.injected < 3) {
    ++s.injected;
    if (step == 2) {
      s.reset = true;
      errno = ECONNRESET;
    } else {
      errno = step == 0 ? EAGAIN : EINTR;
    }
    return -1;
  }
  s.injected = 0;
  size_t limit = step > 2 ? static_cast<size_t>(step - 2) : n;
  return __real_recv(fd, buffer, n < limit ? n : limit, flags);
}

namespace {

struct ModelFrame {
  uint32_t length;
  const uint8_t* body;  // null when the stream ends before the body does
  bool tooLong;
};

// The frames a reader must see, in order; the last may be cut or too long.
std::vector<ModelFrame> Model(const uint8_t* data, size_t size) {
  std::vector<ModelFrame> frames;
  size_t at = 0;
  while (size - at >= 4) {
    uint32_t length = coding::GetU32BE(data + at);
    at += 4;
    if (!ts::FrameHasBody(length)) {
      frames.push_back({length, data + at, false});
      continue;
    }
    if (length > wire::kMaxFrameLength) {
      frames.push_back({length, nullptr, true});
      break;
    }
    if (size - at < length) {
      frames.push_back({length, nullptr, false});
      break;
    }
    frames.push_back({length, data + at, false});
    at += length;
  }
  return frames;
}

void CheckRecvFrame(const uint8_t* stream, size_t size, const std::vector<ModelFrame>& model) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fds[1], stream + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  Check(written == size);
  shutdown(fds[1], SHUT_WR);

  ts::ByteBuffer buffer;
  size_t i = 0;
  for (;; ++i) {
    const size_t before = buffer.size();
    const size_t capacity = buffer.capacity();
    uint32_t announced = 0xdeadbeef;
    int rc = ts::RecvFrame(fds[0], &buffer, -1, &announced);
    if (g_schedule.reset) {
      Check(rc == -3);
      break;
    }
    if (i == model.size()) {
      Check(rc == 0);  // end of stream at a frame boundary or mid-prefix
      break;
    }
    const ModelFrame& m = model[i];
    Check(announced == m.length);
    if (m.tooLong) {
      Check(rc == -3);
      Check(buffer.size() == before && buffer.capacity() == capacity);
      break;
    }
    if (m.body == nullptr) {
      Check(rc == 0);
      break;
    }
    if (!ts::FrameHasBody(m.length)) {
      Check(rc == 4);  // the header only; nothing read past it, buffer untouched
      Check(buffer.size() == before && buffer.capacity() == capacity);
      continue;
    }
    Check(rc == static_cast<int>(m.length));
    Check(buffer.size() >= m.length && memcmp(buffer.data(), m.body, m.length) == 0);
  }
  Check(ts::RecvFrame(-1, &buffer) == 0);
  close(fds[0]);
  close(fds[1]);
}

void CheckScanner(const uint8_t* stream, size_t size, const std::vector<ModelFrame>& model,
                  const uint8_t* steps, size_t count) {
  wire::FrameScanner scanner;
  std::vector<wire::FrameScanner::Frame> frames;
  size_t at = 0;
  for (size_t k = 0; at < size; ++k) {
    size_t piece = size - at;
    if (count > 0 && steps[k % count] > 2) piece = std::min<size_t>(piece, steps[k % count] - 2u);
    if (count > 0 && steps[k % count] <= 2) piece = std::min<size_t>(piece, 1);
    bool ok = scanner.Feed(stream + at, piece, &frames);
    at += piece;
    if (!ok) break;
  }
  const bool too_long = !model.empty() && model.back().tooLong;
  Check(scanner.failed() == too_long);
  size_t complete = 0;
  for (const ModelFrame& m : model) complete += m.body != nullptr ? 1 : 0;
  Check(frames.size() == complete);
  for (size_t i = 0; i < frames.size(); ++i) {
    Check(frames[i].length == model[i].length);
    size_t head = ts::FrameHasBody(model[i].length)
                      ? std::min<size_t>(model[i].length, wire::kClientHeaderSize)
                      : 0;
    Check(frames[i].headBytes == head);
    Check(memcmp(frames[i].head, model[i].body, head) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t count = data[0] & 15;
  if (size < 1 + count) return 0;
  const uint8_t* steps = data + 1;
  const uint8_t* stream = data + 1 + count;
  const size_t stream_size = size - 1 - count;
  std::vector<ModelFrame> model = Model(stream, stream_size);
  g_schedule = Schedule{steps, count};
  CheckRecvFrame(stream, stream_size, model);
  g_schedule = Schedule{};
  CheckScanner(stream, stream_size, model, steps, count);
  return 0;
}
