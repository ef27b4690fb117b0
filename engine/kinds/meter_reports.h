// What a meter reports (the TCP meters, and the interval clock under every
// kind that counts its own bytes): each progress record, the final record
// and a stop with its reason go to the owning test's callbacks
// (MeteredTest::ReportsToCallbacks); per-connection figures go to two log
// lines.
#ifndef VARNO_ENGINE_KINDS_METER_REPORTS_H_
#define VARNO_ENGINE_KINDS_METER_REPORTS_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/records/qos_record.h"

namespace kinds {

struct MeterReports {
  std::function<void(const wire::QosRecord&)> progress;
  std::function<void(const wire::QosRecord&)> final;
  std::function<void(int32_t reason)> stopped;
};

// A test (single or multi-server) whose figures come from a meter.
template <typename TestInterface>
class MeteredTest : public TestInterface {
 protected:
  // Reports into this test's callbacks; valid while the test lives.
  MeterReports ReportsToCallbacks() {
    return {[this](const wire::QosRecord& r) { this->ReportProgress(r); },
            [this](const wire::QosRecord& r) { this->RaiseFinal(r); },
            [this](int32_t reason) { this->RaiseStopped(reason); }};
  }
};

// One connection's figures of the last interval.
struct ConnectionFigures {
  int number;         // connection number in the log
  double speedMbit;   // interval speed, Mbit/s
  double totalBytes;  // since the measuring start
};

// Logs "Speed[count]: " and "TSize[count]: ", each followed by
// "[number] %.2fM,\t" per connection (speed in Mbit/s; total in millions of
// bytes).
void LogConnectionFigures(int count, const std::vector<ConnectionFigures>& figures);

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_METER_REPORTS_H_
