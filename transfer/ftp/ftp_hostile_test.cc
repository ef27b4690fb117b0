// Every FTP test ends within its duration or timeout plus a short grace,
// and well within a second of C02, whatever the server does: servers that
// withhold the final reply, never answer QUIT, never complete the login, or
// send a file of unknown size forever.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/scripted_peer.h"
#include "testing/time_bounds.h"
#include "transfer/ftp/testing/ftp_fixture.h"

namespace varno_testing {
namespace {

using varno_testing::Scaled;

struct HostileCase {
  const char* peer;            // scripted_peer.py mode
  bool upload;                 // a size-based upload of the peer's size (else a download)
  int32_t mode;                // 1 time-based, 0 size-based
  int32_t seconds;             // duration (mode 1) or timeout
  int64_t stop_after;          // ms after C01's start (or stop_on) for C02 (reason 3); -1: none
  int32_t stop_on;             // the event that C02 waits for; 0: C01's start
  std::vector<int32_t> codes;  // the library's own events
  int32_t result;              // C01's result
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.peer << (c.upload ? "_upload" : "") << "_mode" << c.mode
      << (c.stop_after >= 0 ? "_stopped" + std::to_string(c.stop_after) : "");
}

class FtpHostileTest : public FtpLibraryTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(FtpHostileTest, EndsOnTime) {
  const HostileCase& c = GetParam();
  varno_testing::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start(c.peer, 200000)) << peer.log();
  FtpTestContext* context;
  if (c.upload) {
    FtpUploadParams p = UploadParams(server_, "/", "x", 2, 1);
    p.target.port = peer.port();
    p.size = 200000;
    p.timeout = c.seconds;
    context = lib_.B01(&rec_, &Recorder::OnEvent, &Recorder::OnReport);
    lib_.B02(context, p);
  } else {
    FtpDownloadParams p = DownloadParams(server_, "/a.bin", 1);
    p.target.port = peer.port();
    p.mode = c.mode;
    p.duration = c.seconds;
    p.timeout = c.seconds;
    context = lib_.A01(&rec_, &Recorder::OnEvent, &Recorder::OnReport);
    lib_.A02(context, p);
  }
  const int64_t start = SteadyMs();
  int64_t stopped_at = 0;
  std::thread stopper;
  if (c.stop_after >= 0) {
    stopper = std::thread([&] {
      if (c.stop_on != 0) {
        ASSERT_TRUE(rec_.WaitFor(c.stop_on, 30000));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(c.stop_after));
      stopped_at = SteadyMs();
      lib_.C02(context, 3);
    });
  }
  const RunOutcome run = RunC01(context, 60000);
  const int64_t end = SteadyMs();
  if (stopper.joinable()) stopper.join();
  lib_.C03(context);
  EXPECT_FALSE(run.watchdog_fired);
  std::printf("%s: C01 returned %d after %lld ms\n", c.peer, run.result,
              static_cast<long long>(end - start));
  if (c.stop_after >= 0) {
    // Well within a second of C02, wherever it came: a wait that would
    // have ended anyway about a second after it began must not hide a stop
    // that did not shorten it.
    EXPECT_LE(end - stopped_at, Scaled(600));
  } else {
    // The library's own promise (at most 2 s past the limit), plus what a
    // busy machine adds to starting and ending the run.
    EXPECT_LE(end - start, c.seconds * 1000 + 2000 + Scaled(500));
  }
  EXPECT_EQ(rec_.OwnCodes(), c.codes);
  if (c.stop_after >= 0) {
    // Aborted at a progress notice after the stop, or released with the
    // group when the run saw the stop first (none completed: 2), or, in a
    // reply wait that the stop had to cut short, libcurl's receive error.
    EXPECT_TRUE(run.result == c.result || run.result == 2 || run.result == CURLE_RECV_ERROR)
        << run.result;
  } else {
    EXPECT_EQ(run.result, c.result) << peer.log();
  }
}

const int32_t kFirst = FTP_EVENT_FIRST_DATA;
const int32_t kComplete = FTP_EVENT_COMPLETE;
const int32_t kStopped = FTP_EVENT_DOWNLOAD_STOPPED;
const int32_t kUploadStopped = FTP_EVENT_UPLOAD_STOPPED;

INSTANTIATE_TEST_SUITE_P(
    Peers, FtpHostileTest,
    ::testing::Values(
        // The file arrives whole; the final reply never does: aborted in
        // libcurl's wait for it, also when C02 comes during that wait (C02
        // raises its event whatever state the test is in).
        // C02 early and late in that wait ends it within a second of C02,
        // not at the wait's own end; for an upload's final reply as well.
        HostileCase{
            "withhold-final", false, 0, 5, -1, 0, {kFirst, kComplete}, CURLE_ABORTED_BY_CALLBACK},
        HostileCase{"withhold-final",
                    false,
                    0,
                    5,
                    150,
                    kComplete,
                    {kFirst, kComplete, kStopped},
                    CURLE_ABORTED_BY_CALLBACK},
        HostileCase{"withhold-final",
                    false,
                    0,
                    5,
                    800,
                    kComplete,
                    {kFirst, kComplete, kStopped},
                    CURLE_ABORTED_BY_CALLBACK},
        HostileCase{
            "withhold-final", true, 2, 5, -1, 0, {kFirst, kComplete}, CURLE_ABORTED_BY_CALLBACK},
        HostileCase{"withhold-final",
                    true,
                    2,
                    5,
                    150,
                    kComplete,
                    {kFirst, kComplete, kUploadStopped},
                    CURLE_ABORTED_BY_CALLBACK},
        // A file of unknown size arrives whole without its final reply, and a
        // listing's final reply never comes: libcurl's wait ends at the
        // run's ceiling, as a time-out, in both modes.
        HostileCase{"unknown-withhold", false, 0, 3, -1, 0, {kStopped}, CURLE_OPERATION_TIMEDOUT},
        HostileCase{"unknown-withhold", false, 1, 2, -1, 0, {kStopped}, CURLE_OPERATION_TIMEDOUT},
        HostileCase{"withhold-list", false, 0, 3, -1, 0, {kStopped}, CURLE_OPERATION_TIMEDOUT},
        // A complete transfer, then no answer to QUIT at the group's cleanup.
        HostileCase{"no-quit", false, 0, 5, -1, 0, {kFirst, kComplete}, CURLE_OK},
        // No data ever: the run's ceiling ends it as a time-out.
        HostileCase{"no-login", false, 1, 2, -1, 0, {kStopped}, CURLE_OPERATION_TIMEDOUT},
        HostileCase{"unknown-size", false, 1, 2, -1, 0, {kStopped}, CURLE_OPERATION_TIMEDOUT},
        // C02 while the login hangs, and while data of unknown size flows.
        HostileCase{"no-login", false, 1, 30, 500, 0, {kStopped}, CURLE_ABORTED_BY_CALLBACK},
        HostileCase{"unknown-size", false, 1, 30, 500, 0, {kStopped}, CURLE_ABORTED_BY_CALLBACK},
        // A 227 reply that names another host: the data connection still
        // goes to the control connection's host, and the file arrives.
        HostileCase{"pasv-foreign", false, 0, 5, -1, 0, {kFirst, kComplete}, CURLE_OK}));
}  // namespace
}  // namespace varno_testing
