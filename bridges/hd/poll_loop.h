// The poll thread's work, apart from Java: every period, hand a new report
// from the mailbox to the sink; once finished, make the final call.
#ifndef VARNO_BRIDGES_HD_POLL_LOOP_H_
#define VARNO_BRIDGES_HD_POLL_LOOP_H_

#include <functional>

#include "bridges/hd/qos_mailbox.h"

namespace hdbridge {

using QosSink = std::function<void(const QosCall&)>;

// Runs until the mailbox is finished (tested before the first cycle and
// after every wait), then calls `sink` with the final figures. The wait ends
// early when the mailbox finishes, so the final call follows at once.
void RunPollLoop(QosMailbox& mailbox, const QosSink& sink, int period_ms = 500);

}  // namespace hdbridge

#endif  // VARNO_BRIDGES_HD_POLL_LOOP_H_
