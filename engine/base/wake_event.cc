#include "engine/base/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace ts {

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) close(fd_);
}

bool WakeEvent::Open() {
  if (fd_ < 0) fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd_ >= 0;
}

bool WakeEvent::Notify() {
  if (fd_ < 0) return false;
  const uint64_t one = 1;
  return write(fd_, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
}

void WakeEvent::Drain() {
  if (fd_ < 0) return;
  uint64_t count;
  ssize_t ignored = read(fd_, &count, sizeof(count));
  (void)ignored;
}

bool WakeEvent::Nap(int ms) const {
  pollfd p = {fd_, POLLIN, 0};
  return poll(&p, 1, ms) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace ts
