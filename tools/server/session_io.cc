/*
 * Supplies the waits, reads, clocks and rate caps that a session's loop is built from. WaitSession
 * and AwaitEgress watch the stop descriptor beside their own condition; SleepUntilNs does not, so
 * a stop cannot cut it short. Session deadlines use the wall clock of NowMs, while a time for
 * SleepUntilNs has to be derived from MonoNs.
 */
#include "tools/server/session_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "tools/server/egress_budget.h"

namespace server {

int64_t SessionDeadline(const Session& session) {
  // Negative client values count as 0, and the sum is made in 64 bits so that large ones cannot
  // overflow. Values of 10 and 5 with a grace of 3 give 18000 ms.
  int64_t seconds = static_cast<int64_t>(std::max(session.params.time2, 0)) +
                    std::max(session.params.nodataflowtimeout, 0) + session.options->graceSeconds;
  return NowMs() + seconds * 1000;
}

size_t UploadBufferSize(const Session& session) {
  // Bits to bytes, then a fiftieth of a second: 40 Mbit/s gives 100000 bytes, which lies within
  // the limits.
  int64_t size = session.options->rateCapBps > 0
                     ? session.options->rateCapBps / 8 / 50
                     : 2 * static_cast<int64_t>(std::max(session.params.packetsize, 0));
  return static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 64 * 1024), 128 * 1024));
}

int64_t SendRateCapBps(const ServerOptions& options) {
  if (options.rateCapBps > 0 && options.maxRateBps > 0)
    return std::min(options.rateCapBps, options.maxRateBps);
  // At most one cap is set here, and 0 stands for none, so the larger value is the one that is
  // set.
  return std::max(options.rateCapBps, options.maxRateBps);
}

int64_t TcpDownloadCapBps(const ServerOptions& options) {
  return options.rateCapBps > 0 ? options.rateCapBps : options.maxRateBps;
}

bool AwaitEgress(const Session& session, size_t bytes) {
  if (session.egress == nullptr || !session.egress->limited()) return true;
  while (session.egress->Take(bytes, bytes) == 0) {
    pollfd p = {session.stopFd, POLLIN, 0};
    // Serves as the 1 ms pause between attempts and as the stop check; a time-out or an
    // interrupted poll just tries again.
    if (poll(&p, 1, 1) > 0) return false;
  }
  return true;
}

Readiness WaitSession(const Session& session, bool want_read, bool want_write, int timeout_ms) {
  short events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
  pollfd fds[2] = {{session.fd, events, 0}, {session.stopFd, POLLIN, 0}};
  Readiness r;
  // A time-out and a failed poll, an interrupted one included, look alike to the caller: nothing
  // is set and its loop goes round again.
  if (poll(fds, 2, timeout_ms) <= 0) return r;
  r.stop = fds[1].revents != 0;
  r.readable = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  r.writable = (fds[0].revents & POLLOUT) != 0;
  return r;
}

std::string ReadSome(int fd, uint8_t* buffer, size_t size, size_t* n) {
  *n = 0;
  ssize_t r = recv(fd, buffer, size, MSG_DONTWAIT);
  if (r > 0) {
    *n = static_cast<size_t>(r);
    return "";
  }
  if (r == 0) return "peer-closed";
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return "";
  return errno == ECONNRESET ? "peer-reset" : "peer-error";
}

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepUntilNs(int64_t due) {
  timespec ts = {static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
  // The due time is absolute, so resuming after a signal does not lengthen the sleep, and a time
  // already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace server
