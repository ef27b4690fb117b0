// Turning QosRecords into result records and result records into the
// "tstp::" lines that the launcher reads back.
#ifndef VARNO_ENGINE_CORE_RESULTS_H_
#define VARNO_ENGINE_CORE_RESULTS_H_

#include <cstddef>
#include <cstdint>

#include "engine/records/qos_record.h"
#include "engine/records/result_records.h"

namespace engine {

// Interval speed in bits/s, single precision: seconds = ms / 1000.0 narrowed
// to float; bytes (as float) / seconds * 8, truncated; 0 when seconds <= 0.
int64_t IntervalSpeed(const wire::QosBlock& block);
// Average speed in bits/s, double precision; 0 when durationMs <= 0.
int64_t AverageSpeed(const wire::QosBlock& block);
// lost * 100 / packets, truncated; 0 when packets <= 0.
int32_t LossPercent(const wire::QosBlock& block);

DownloadProgressReport MakeDownloadProgress(const wire::QosRecord& record);
UploadProgressReport MakeUploadProgress(const wire::QosRecord& record);
DownloadFinalReport MakeDownloadFinal(const wire::QosRecord& record);
UploadFinalReport MakeUploadFinal(const wire::QosRecord& record);

// ResultSink: receives each result record; the user value is the engine
// context's. Returns 0.
using ResultSink = int (*)(int kind, const void* report, int user);

// Formats the "tstp::%d::%lld::%d::%lld::%d\n" line of a result record into
// out[size]. Returns the line length, or 0 for kinds that print nothing
// (anything but 1, 2, 3 and 5).
size_t FormatResultLine(int kind, const void* report, char* out, size_t size);

// The engine's sink: prints the line on standard output with one formatted
// write and flushes at once, so lines from different threads never mix.
int PrintingSink(int kind, const void* report, int user);

}  // namespace engine

#endif  // VARNO_ENGINE_CORE_RESULTS_H_
