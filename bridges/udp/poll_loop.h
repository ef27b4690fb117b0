// The poll thread's loop, apart from Java: what reaches "qoscallback" and
// when the thread ends.
#ifndef VARNO_BRIDGES_UDP_POLL_LOOP_H_
#define VARNO_BRIDGES_UDP_POLL_LOOP_H_

#include <chrono>
#include <functional>

#include "bridges/udp/qos_mailbox.h"

namespace udp_bridge {

// Interval between two looks into the mailbox.
constexpr std::chrono::milliseconds kPollPeriod(500);

// Runs on the poll thread until `flags` has stop or finish set. Once per
// `period` it takes the newest result and hands it to `deliver`; a final
// result (kind 2 or 5) sets finish and ends the loop, so nothing is
// delivered after it. A stop ends the loop without delivering more.
//
// When the run finishes without a stop and without a delivered final, a
// result still waiting in the mailbox is delivered before the loop returns:
// an engine may print its last line and exit within one period, and that
// result must not be lost.
void RunPollLoop(QosMailbox& mailbox, RunFlags& flags, std::chrono::milliseconds period,
                 const std::function<void(const JavaQos&)>& deliver);

}  // namespace udp_bridge

#endif  // VARNO_BRIDGES_UDP_POLL_LOOP_H_
