// The pulse test (hello byte 0 set), direction by `type`:
//   0  download pulses: learns the client's address from its response
//      datagrams, sends EPacket_ServerStart, then for each of the `time`
//      seconds one window: EPacket_PulseStart, the hello's packets per
//      window of EPacket_PulseData (`indexSec` = window, `sequence` counting
//      the data datagrams of the session from 1, the send time) paced at the
//      hello's rate, EPacket_PulseEnd; an EPacket_ServerQos with the window
//      as sent (bytes over the send span) after each; EPacket_ServerSummary
//      with all windows shortly before the client's own end (`time` s after
//      the first window; --end-early: right after the last window), so that
//      the client has reported its last window when it arrives.
//   1  upload pulses: measures each client window (pulse_sink.h), an
//      EPacket_ServerQos with each window as soon as it is complete (its
//      end, a later window or a quiet spell: its figure never waits for the
//      next window), and EPacket_ServerSummary once the client's finish
//      arrived (or its windows stopped after its time).
//   2  both: the download pulses of type 0, but the records carry the
//      upload windows; the summary follows the last download window.
// --rate-cap lowers the download rate, --drop-every leaves out every k-th
// data datagram (its sequence number is skipped). The counts of the
// client's datagrams go to standard error at the end.
#ifndef VARNO_TOOLS_SERVER_PULSE_MODE_H_
#define VARNO_TOOLS_SERVER_PULSE_MODE_H_

#include "tools/server/mode.h"

namespace server {

class PulseMode : public Mode {
 public:
  std::string Serve(Session& session) override;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_PULSE_MODE_H_
