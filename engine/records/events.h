// The event codes tests raise through their event callback; what the
// data pointer carries is given with each.
#ifndef VARNO_ENGINE_RECORDS_EVENTS_H_
#define VARNO_ENGINE_RECORDS_EVENTS_H_

namespace engine {

// Event codes raised by tests.
constexpr int kEventStarted = 100;
constexpr int kEventLastPacket = 103;  // TS_Udp_Event_Last_Packet: data = 72 QosRecord bytes
constexpr int kEventStopped = 104;     // TS_Udp_Event_Disconnect: data = int32 reason
constexpr int kEventNoConnection = 105;
constexpr int kEventDisconnect106 = 106;

// Events of the pulse test (data: see each).
constexpr int kEventPulseBegin = 0x60021301;       // DoTest begins; null
constexpr int kEventPulseControl = 0x60021302;     // control connection created; null
constexpr int kEventPulseStart1 = 0x60021303;      // EPacket_ServerStart; null
constexpr int kEventPulseStart2 = 0x60021304;      // then this one; null
constexpr int kEventPulseStatus = 0x60021305;      // once a second; 72 QosRecord bytes
constexpr int kEventPulseFinished = 0x60021306;    // the client finished; 72 QosRecord bytes
constexpr int kEventPulseNoFlow = 0x60021307;      // no-flow stop; int32 1
constexpr int kEventPulseFinishSlot = 0x60021308;  // the finish slot; null
constexpr int kEventFirstDatagram = 102;           // first analysed data datagram; null

}  // namespace engine

#endif  // VARNO_ENGINE_RECORDS_EVENTS_H_
