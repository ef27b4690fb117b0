/*
 * Takes results from the mailbox and delivers them in their Java form, waiting between looks,
 * until a final result or a flag ends the loop.
 */
#include "bridges/udp/poll_loop.h"

namespace udp_bridge {

void RunPollLoop(QosMailbox& mailbox, RunFlags& flags, std::chrono::milliseconds period,
                 const std::function<void(const JavaQos&)>& deliver) {
  while (!flags.finish && !flags.stop) {
    QosSlot slot;
    if (mailbox.Take(&slot)) {
      deliver(ToJavaQos(slot));
      if (IsFinal(slot)) {
        flags.finish = true;
        return;
      }
    }
    mailbox.WaitFor(period, flags);
  }
  QosSlot slot;
  if (!flags.stop && mailbox.Take(&slot)) deliver(ToJavaQos(slot));
}

}  // namespace udp_bridge
