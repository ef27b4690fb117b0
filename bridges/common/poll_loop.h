// The poll thread's loop, apart from Java: once per period the newest report
// from the mailbox goes to `deliver`, until the mailbox is closed; then
// `closing` makes the run's last call.
#ifndef VARNO_BRIDGES_COMMON_POLL_LOOP_H_
#define VARNO_BRIDGES_COMMON_POLL_LOOP_H_

#include <chrono>
#include <functional>
#include <optional>

#include "bridges/common/mailbox.h"

namespace bridge {

// Interval between two looks into the mailbox.
constexpr std::chrono::milliseconds kPollPeriod(500);

// Runs on the poll thread. The mailbox is looked at first when it is still
// open, then after every wait; the wait ends early when it is closed.
// `deliver` returns false when the report it handed over was the run's
// final one: the loop then ends at once, without `closing`.
template <typename Slot>
void RunPollLoop(Mailbox<Slot>& mailbox, std::chrono::milliseconds period,
                 const std::function<bool(const Slot&)>& deliver,
                 const std::function<void()>& closing) {
  bool closed = mailbox.WaitFor(std::chrono::milliseconds(0));
  while (!closed) {
    if (std::optional<Slot> slot = mailbox.Take()) {
      if (!deliver(*slot)) return;
    }
    closed = mailbox.WaitFor(period);
  }
  closing();
}

}  // namespace bridge

#endif  // VARNO_BRIDGES_COMMON_POLL_LOOP_H_
