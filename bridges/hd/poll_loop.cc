/*
 * Hands mailbox reports to a sink until the mailbox finishes, then makes one final call with the
 * closing figures.
 */
#include "bridges/hd/poll_loop.h"

namespace hdbridge {

void RunPollLoop(QosMailbox& mailbox, const QosSink& sink, int period_ms) {
  bool finished = mailbox.WaitForFinish(0);
  while (!finished) {
    if (std::optional<QosCall> call = mailbox.Take()) sink(*call);
    finished = mailbox.WaitForFinish(period_ms);
  }
  sink(mailbox.Final());
}

}  // namespace hdbridge
