#include "engine/base/tsuc_endpoint.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "engine/base/byte_buffer.h"
#include "engine/base/socket_util.h"
#include "engine/base/ts_clock.h"
#include "logging/ts_print.h"

namespace ts {
namespace {

// Datagrams read in one go before the receive thread looks at its flags.
constexpr int kReadsPerWake = 256;
// Datagrams taken from the kernel per call (recvmmsg).
constexpr int kBatch = 16;
// While datagrams keep coming, the receive thread reads what gathered in
// the socket this often instead of being woken for every datagram: the
// sender's kernel then finds nobody to wake. Every datagram keeps the
// kernel's receive stamp, and a count taken meanwhile first has the socket
// read (TakeCount), so no figure moves. The time shrinks while one round
// finds more than a quarter of the socket's buffer, so that a small buffer
// (a device's net.core.rmem_max) never overflows for it.
constexpr int kGatherUs = 2000;
constexpr int kGatherMinUs = 62;
// Reporting period, ms.
constexpr int kReportMs = 100;
// Datagrams per sendmmsg.
constexpr int kMaxBatch = 64;

// The receive time of the datagram being delivered on this thread.
thread_local int64_t t_deliveryReceiveUs = 0;

// The kernel's receive stamp of a received message (getTimeUS's clock), 0
// without one.
int64_t StampOf(msghdr* m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
  }
  return 0;
}

}  // namespace

int64_t TSUCDatagramReceiveUs() { return t_deliveryReceiveUs; }

UdpEndpoint::UdpEndpoint(TSUCHandle handle, const TSUCParams& params)
    : handle_(handle), params_(params), segments_(params.noSegmentOffload == 0) {}

UdpEndpoint::~UdpEndpoint() {
  if (socket_ >= 0) close(socket_);
  TSPrint("Delete TSUC\n");
}

bool UdpEndpoint::Open() {
  if (!wake_.Open() || !kick_.Open()) return false;
  socket_ = UdpSocket(params_.sendBuffer, params_.receiveBuffer);
  if (socket_ < 0) return false;
  if ((params_.roles & kTSUCSend) != 0 || params_.onlyFromServer == 1) {
    destination_.sin_family = AF_INET;
    destination_.sin_port = htons(static_cast<uint16_t>(params_.destinationPort));
    char address[sizeof(params_.serverAddress) + 1] = {};
    memcpy(address, params_.serverAddress, sizeof(params_.serverAddress));
    if (inet_pton(AF_INET, address, &destination_.sin_addr) != 1) {
      TSPrint("TSUC bad server address: %s\n", address);
    } else if (params_.roles == kTSUCSend) {
      connected_ = connect(socket_, reinterpret_cast<const sockaddr*>(&destination_),
                           sizeof(destination_)) == 0;
    }
  }
  if ((params_.roles & kTSUCReceive) != 0) {
    // Receive stamps: when each datagram reached the socket, however late
    // it is read.
    int on = 1;
    setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  }
  if ((params_.roles & kTSUCReceive) != 0 && BindAny(socket_, params_.localPort) != 0) {
    TSPrint("TSUC bind fail, port:%d\n", params_.localPort);
    socket_ = -1;  // BindAny closed it
  }
  return true;
}

int UdpEndpoint::Start() {
  if ((params_.roles & kTSUCReceive) == 0 || stopped_.load()) return -1;
  MutexLock lock(&threads_mutex_);
  if (receiver_.joinable() || reporter_.joinable()) return -1;
  running_.store(true);
  try {
    receiver_ = std::thread(&UdpEndpoint::ReceiveThread, this);
    reporter_ = std::thread(&UdpEndpoint::ReportThread, this);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
    running_.store(false);
    if (receiver_.joinable()) receiver_.join();
    return -1;
  }
  return 0;
}

bool UdpEndpoint::OnOwnThread() const {
  std::thread::id self = std::this_thread::get_id();
  // Each thread stores its id as its first step. Until then the stored value is the default id,
  // which equals no running thread.
  return self == receiver_id_.load() || self == reporter_id_.load();
}

int UdpEndpoint::Stop() {
  if (OnOwnThread()) {
    TSPrint("TSUCStop from its own callback refused\n");
    return -1;
  }
  running_.store(false);
  if (!stopped_.exchange(true)) wake_.Notify();
  MutexLock lock(&threads_mutex_);
  if (receiver_.joinable()) receiver_.join();
  if (reporter_.joinable()) reporter_.join();
  return 0;
}

int UdpEndpoint::Send(const void* data, int length) {
  if ((params_.roles & kTSUCSend) == 0 || socket_ < 0 || length < 0 ||
      (data == nullptr && length > 0)) {
    return -1;
  }
  if (connected_)
    return static_cast<int>(send(socket_, data, static_cast<size_t>(length), MSG_NOSIGNAL));
  return static_cast<int>(SendDatagram(socket_, destination_, data, static_cast<size_t>(length)));
}

int UdpEndpoint::SendBatch(const void* data, int stride, int length, int count) {
  if ((params_.roles & kTSUCSend) == 0 || socket_ < 0 || length < 0 || count < 0 ||
      stride < length || (data == nullptr && count > 0)) {
    return -1;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  const sockaddr* to = connected_ ? nullptr : reinterpret_cast<const sockaddr*>(&destination_);
  const bool end_to_end = stride == length && length > 0;
  int sent = 0;
  while (sent < count) {
    const uint8_t* at = bytes + static_cast<size_t>(sent) * static_cast<size_t>(stride);
    const int left = count - sent;
    if (end_to_end && left > 1 && segments_.load(std::memory_order_relaxed)) {
      const int n = std::min(left, SegmentsFit(static_cast<size_t>(length)));
      if (SendSegments(socket_, to, sizeof(destination_), at, static_cast<size_t>(length), n) ==
          n) {
        sent += n;
        continue;
      }
      // Refused for want of segmentation: from now on datagram by datagram.
      // Any other error (a full buffer, a pending ICMP error) is left to
      // the sends one by one, which take as many as they can.
      if (SegmentsRefused(errno)) segments_.store(false, std::memory_order_relaxed);
    }
    const int n = std::min(left, kMaxBatch);
    const int r = SendEach(at, stride, length, n);
    if (r <= 0) return sent > 0 ? sent : r;
    sent += r;
    if (r < n) break;
  }
  return sent;
}

int UdpEndpoint::SendEach(const uint8_t* data, int stride, int length, int count) {
  iovec io[kMaxBatch];
  mmsghdr m[kMaxBatch];
  memset(m, 0, sizeof(mmsghdr) * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    io[i].iov_base = const_cast<uint8_t*>(data + static_cast<size_t>(i) * stride);
    io[i].iov_len = static_cast<size_t>(length);
    m[i].msg_hdr.msg_iov = &io[i];
    m[i].msg_hdr.msg_iovlen = 1;
    if (!connected_) {
      m[i].msg_hdr.msg_name = &destination_;
      m[i].msg_hdr.msg_namelen = sizeof(destination_);
    }
  }
  return sendmmsg(socket_, m, static_cast<unsigned>(count), MSG_NOSIGNAL);
}

void UdpEndpoint::ReadSocketNow(MutexLock& lock) {
  if (!receiving_ || std::this_thread::get_id() == receiver_id_.load()) return;
  const uint64_t seen = drained_;
  kick_.Notify();
  // Bounded: a receive thread held up in the owner's callback costs at most
  // this, and the count then is what it was.
  drained_cv_.WaitFor(lock, std::chrono::milliseconds(50),
                      [&]() REQUIRES(mutex_) { return drained_ != seen || !receiving_; });
}

int64_t UdpEndpoint::TakeCount(int64_t* last_us) {
  MutexLock lock(&mutex_);
  // What reached the socket by now is counted now, not at the next read.
  ReadSocketNow(lock);
  // A report taken before this call but still being delivered would hand
  // the owner bytes received before it; wait for it (unless this is that
  // delivery's own callback).
  if (std::this_thread::get_id() != reporter_id_.load())
    report_done_.Wait(lock, [this]() REQUIRES(mutex_) { return !reporting_; });
  int64_t taken = count_;
  count_ = 0;
  *last_us = last_receive_us_;
  return taken;
}

bool UdpEndpoint::Delivered() const {
  if (!running_.load() || socket_ < 0) return true;
  // The socket first, then the thread: empty now and waiting later means
  // that whatever it had read before the socket was seen empty has been
  // handed over (it clears waiting_ before it reads and sets it only after
  // handing over what it read).
  pollfd p = {socket_, POLLIN, 0};
  if (poll(&p, 1, 0) != 0) return false;
  return waiting_.load();
}

bool UdpEndpoint::Nap(int ms) {
  wake_.Nap(ms);
  return running_.load();
}

int UdpEndpoint::Gather(bool flowing, int gather_us) {
  pollfd p[3] = {{wake_.fd(), POLLIN, 0}, {kick_.fd(), POLLIN, 0}, {socket_, POLLIN, 0}};
  int r;
  if (flowing && gather_us > 0) {
    const timespec gather = {0, gather_us * 1000L};
    r = ppoll(p, 2, &gather, nullptr);
  } else {
    r = poll(p, 3, 100);
  }
  if (r <= 0) return r;
  if ((p[0].revents & POLLIN) != 0) return -1;
  if ((p[1].revents & POLLIN) != 0) kick_.Drain();
  return r;
}

void UdpEndpoint::ReceiveThread() {
  receiver_id_.store(std::this_thread::get_id());
  {
    MutexLock lock(&mutex_);
    receiving_ = true;
  }
  // Not zeroed: only the part of each slot that datagrams fill becomes
  // resident.
  ByteBuffer buffers(kTSUCReceiveBuffer * kBatch);
  const bool count = params_.noCount == 0;
  const bool deliver = params_.perDatagram == 1 && params_.callback != nullptr;
  const bool only_server = params_.onlyFromServer == 1;
  iovec io[kBatch];
  mmsghdr m[kBatch];
  sockaddr_in sources[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(timespec))];
  bool flowing = false;
  int gather_us = kGatherUs;
  int buffer_bytes = 0;
  socklen_t buffer_length = sizeof(buffer_bytes);
  if (socket_ < 0 || getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, &buffer_length) != 0)
    buffer_bytes = 0;
  // A quarter of the buffer per round; the kernel charges each datagram
  // with its own overhead too, about a kilobyte.
  const int64_t round_limit = buffer_bytes / 4;
  while (running_.load()) {
    if (socket_ < 0) {
      Nap(200);
      continue;
    }
    waiting_.store(true);
    const int gathered = Gather(flowing, gather_us);
    waiting_.store(false);
    if (gathered < 0) break;
    int read = 0;
    int64_t round_bytes = 0;
    bool stamped = true;  // every datagram of the round had the kernel's receive time
    bool drained = false;
    while (read < kReadsPerWake && running_.load()) {
      memset(m, 0, sizeof(m));
      for (int i = 0; i < kBatch; ++i) {
        io[i] = {buffers.data() + static_cast<size_t>(i) * kTSUCReceiveBuffer, kTSUCReceiveBuffer};
        m[i].msg_hdr.msg_name = &sources[i];
        m[i].msg_hdr.msg_namelen = sizeof(sources[i]);
        m[i].msg_hdr.msg_iov = &io[i];
        m[i].msg_hdr.msg_iovlen = 1;
        m[i].msg_hdr.msg_control = control[i];
        m[i].msg_hdr.msg_controllen = sizeof(control[i]);
      }
      const int got = recvmmsg(socket_, m, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) {
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // ICMP errors (a closed port at the peer) surface here; pause
          // rather than spin on them.
          Nap(10);
        }
        drained = true;
        break;
      }
      read += got;
      int64_t counted = 0, first_us = 0, last_us = 0;
      for (int i = 0; i < got; ++i) {
        const size_t n = m[i].msg_len;
        round_bytes += static_cast<int64_t>(n) + 1024;
        if (only_server && (m[i].msg_hdr.msg_namelen < sizeof(sources[i]) ||
                            sources[i].sin_addr.s_addr != destination_.sin_addr.s_addr)) {
          continue;
        }
        int64_t stamp_us = StampOf(&m[i].msg_hdr);
        if (stamp_us <= 0) {
          stamp_us = getTimeUS();
          stamped = false;
        }
        if (deliver) {
          t_deliveryReceiveUs = stamp_us;
          params_.callback(params_.owner, handle_, kTSUCEventDatagram, io[i].iov_base,
                           static_cast<int>(n));
          t_deliveryReceiveUs = 0;
        }
        if (n == 0 || !count) continue;
        if (first_us == 0) first_us = stamp_us;
        counted += static_cast<int64_t>(n);
        last_us = std::max(last_us, stamp_us);
      }
      if (counted > 0) {
        MutexLock lock(&mutex_);
        if (first_receive_us_ == 0) first_receive_us_ = first_us;
        count_ += counted;
        last_receive_us_ = std::max(last_receive_us_, last_us);
      }
      if (got < kBatch) {
        drained = true;
        break;
      }
    }
    // Gathered reads keep each datagram's time only where the kernel stamps
    // it; without stamps (qemu-arm passes none) every datagram is read as it
    // comes, so that its read time stays its arrival.
    flowing = read > 0 && stamped;
    if (round_limit <= 0 || round_bytes > round_limit || read >= kReadsPerWake) {
      gather_us = gather_us > kGatherMinUs ? gather_us / 2 : 0;
    } else if (round_bytes < round_limit / 4) {
      gather_us = std::min(kGatherUs, std::max(gather_us * 2, kGatherMinUs));
    }
    if (drained) {
      MutexLock lock(&mutex_);
      ++drained_;
      drained_cv_.NotifyAll();
    }
  }
  {
    MutexLock lock(&mutex_);
    receiving_ = false;
  }
  drained_cv_.NotifyAll();
}

void UdpEndpoint::ReportThread() {
  reporter_id_.store(std::this_thread::get_id());
  {
    MutexLock lock(&mutex_);
    last_receive_us_ = getTimeUS();
  }
  while (Nap(kReportMs)) {
    int64_t count;
    int64_t last;
    {
      MutexLock lock(&mutex_);
      if (first_receive_us_ == 0 || count_ == 0) continue;
      count = count_;
      last = last_receive_us_;
      count_ = 0;
      reporting_ = true;
    }
    if (params_.callback != nullptr) {
      params_.callback(params_.owner, handle_, kTSUCEventCount, &last,
                       static_cast<int>(static_cast<uint32_t>(count)));
    }
    {
      MutexLock lock(&mutex_);
      reporting_ = false;
    }
    report_done_.NotifyAll();
  }
}

}  // namespace ts
