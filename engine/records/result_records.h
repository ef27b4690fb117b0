// The result records that the engine prints and the launcher rebuilds and
// hands to its caller. C structs with the exact packed little-endian layout
// that crosses the launcher's C interface; every offset is pinned below.
#ifndef VARNO_ENGINE_RECORDS_RESULT_RECORDS_H_
#define VARNO_ENGINE_RECORDS_RESULT_RECORDS_H_

#include <cstddef>
#include <cstdint>

extern "C" {

// ResultKind: what a result line and record carry.
enum ResultKind {
  // Result lines and records carry these numbers, so they are written out. The sequence skips 4,
  // so a kind is not a dense index.
  kResultDownloadProgress = 1,
  kResultDownloadFinal = 2,
  kResultUploadProgress = 3,
  kResultUploadFinal = 5,
};

// Packing puts totalBytes at 44, directly behind totalMs. Where int64_t is 8-byte aligned, natural
// layout would pad it to 48 and grow the record to 64 bytes.
struct DownloadProgressReport {  // kind 1, 60 bytes
  // Adding intervalLost back gives the interval's packet count, which has no field of its own.
  int32_t intervalReceived;      // interval packets - lost
  int32_t intervalMs;
  int64_t intervalBytes;
  int64_t intervalSpeed;  // bits/s
  int32_t intervalLost;
  int32_t intervalLossPercent;
  int32_t intervalDelay;
  // An integer with two implied decimals: a jitter of 1.25 is held as 125.
  int32_t intervalJitter100;  // jitter x 100
  int32_t totalMs;
  int64_t totalBytes;
  int64_t averageSpeed;  // bits/s
} __attribute__((packed));

// The seven leading values of an upload progress report, which the record
// carries twice in a row.
struct UploadProgressHead {
  // The head adds up to 4 + 4 + 8 + 8 + 4 + 8 + 8 = 44 bytes, with no padding after totalMs.
  int32_t intervalReceived;
  int32_t intervalMs;
  int64_t intervalBytes;
  int64_t intervalSpeed;
  int32_t totalMs;
  int64_t totalBytes;
  int64_t averageSpeed;
} __attribute__((packed));

struct UploadProgressReport {  // kind 3, 112 bytes
  UploadProgressHead first;
  // Starts at 44, which is not a multiple of 8, so its intervalBytes lies at 52, off 8-byte
  // alignment. Access such members through the packed struct or memcpy, because a plain int64_t
  // pointer loses the knowledge that the address is unaligned.
  UploadProgressHead second;
  // Jitter comes before the loss values here, while DownloadProgressReport has it after them, so
  // the two tails cannot be copied as a block.
  int32_t intervalJitter100;
  int32_t intervalLost;
  int32_t intervalLossPercent;
  int32_t totalJitter100;
  int32_t totalLost;
  int32_t totalLossPercent;
} __attribute__((packed));

// The fields fall on natural boundaries, but packing still matters: with 8-byte alignment for
// int64_t the size would round up from 36 to 40.
struct DownloadFinalReport {  // kind 2, 36 bytes
  int32_t durationMs;
  int32_t received;  // packets - lost
  int64_t bytes;
  int64_t averageSpeed;
  int32_t lost;
  int32_t lossPercent;
  int32_t jitter100;
} __attribute__((packed));

// Unlike in the download final report, bytes follows durationMs at once and received comes only
// after both leading groups.
struct UploadFinalReport {  // kind 5, 60 bytes
  int32_t durationMs;
  int64_t bytes;
  int64_t averageSpeed;
  // The second group repeats the types of the first 20 bytes further on: durationMs2 at 20, bytes2
  // at 24, averageSpeed2 at 32.
  int32_t durationMs2;
  int64_t bytes2;
  int64_t averageSpeed2;
  int32_t received;  // packets - lost
  int32_t lost;
  int32_t lossPercent;
  int32_t jitter100;
  int32_t received2;
} __attribute__((packed));

}  // extern "C"

// These checks turn a reordered, resized or inserted field, or a dropped packed attribute, into a
// build error instead of values shifted across the C interface.
static_assert(sizeof(DownloadProgressReport) == 60, "kind 1 record");
static_assert(offsetof(DownloadProgressReport, intervalMs) == 4, "");
static_assert(offsetof(DownloadProgressReport, intervalBytes) == 8, "");
static_assert(offsetof(DownloadProgressReport, intervalSpeed) == 16, "");
static_assert(offsetof(DownloadProgressReport, intervalLost) == 24, "");
static_assert(offsetof(DownloadProgressReport, intervalLossPercent) == 28, "");
static_assert(offsetof(DownloadProgressReport, intervalDelay) == 32, "");
static_assert(offsetof(DownloadProgressReport, intervalJitter100) == 36, "");
static_assert(offsetof(DownloadProgressReport, totalMs) == 40, "");
static_assert(offsetof(DownloadProgressReport, totalBytes) == 44, "");
static_assert(offsetof(DownloadProgressReport, averageSpeed) == 52, "");

// The head is pinned separately because its offsets count twice: totalBytes is at 28 in first and
// at 44 + 28 = 72 in second.
static_assert(sizeof(UploadProgressHead) == 44, "upload head");
static_assert(offsetof(UploadProgressHead, intervalSpeed) == 16, "");
static_assert(offsetof(UploadProgressHead, totalMs) == 24, "");
static_assert(offsetof(UploadProgressHead, totalBytes) == 28, "");
static_assert(offsetof(UploadProgressHead, averageSpeed) == 36, "");
// Two heads of 44 bytes and six 4-byte values: 88 + 24 = 112.
static_assert(sizeof(UploadProgressReport) == 112, "kind 3 record");
static_assert(offsetof(UploadProgressReport, second) == 44, "");
static_assert(offsetof(UploadProgressReport, intervalJitter100) == 88, "");
static_assert(offsetof(UploadProgressReport, intervalLost) == 92, "");
static_assert(offsetof(UploadProgressReport, intervalLossPercent) == 96, "");
static_assert(offsetof(UploadProgressReport, totalJitter100) == 100, "");
static_assert(offsetof(UploadProgressReport, totalLost) == 104, "");
static_assert(offsetof(UploadProgressReport, totalLossPercent) == 108, "");

static_assert(sizeof(DownloadFinalReport) == 36, "kind 2 record");
static_assert(offsetof(DownloadFinalReport, received) == 4, "");
static_assert(offsetof(DownloadFinalReport, bytes) == 8, "");
static_assert(offsetof(DownloadFinalReport, averageSpeed) == 16, "");
static_assert(offsetof(DownloadFinalReport, lost) == 24, "");
static_assert(offsetof(DownloadFinalReport, lossPercent) == 28, "");
static_assert(offsetof(DownloadFinalReport, jitter100) == 32, "");

static_assert(sizeof(UploadFinalReport) == 60, "kind 5 record");
static_assert(offsetof(UploadFinalReport, bytes) == 4, "");
static_assert(offsetof(UploadFinalReport, averageSpeed) == 12, "");
static_assert(offsetof(UploadFinalReport, durationMs2) == 20, "");
static_assert(offsetof(UploadFinalReport, bytes2) == 24, "");
static_assert(offsetof(UploadFinalReport, averageSpeed2) == 32, "");
static_assert(offsetof(UploadFinalReport, received) == 40, "");
static_assert(offsetof(UploadFinalReport, lost) == 44, "");
static_assert(offsetof(UploadFinalReport, lossPercent) == 48, "");
static_assert(offsetof(UploadFinalReport, jitter100) == 52, "");
static_assert(offsetof(UploadFinalReport, received2) == 56, "");

#endif  // VARNO_ENGINE_RECORDS_RESULT_RECORDS_H_
