/*
 * Runs the single and multi drivers against scripted tests instead of real network measurements. A
 * factory installed by each test hands the driver a ScriptedTest, a ScriptedMultiTest or nothing;
 * the scripted test then reports through the normal engine path, and the assertions read the
 * captured standard output, the elapsed time and the global journal. The journal and script are
 * process-wide, so SetUp resets them before each DriverTest. The remaining tests call the context
 * operations directly or check the arithmetic of the time limits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/core/drivers.h"
#include "engine/core/engine_context.h"
#include "engine/core/engine_state.h"
#include "engine/core/multi_engine_context.h"

namespace {

// What the scripted tests saw, for the assertions.
struct Journal {
  // Atomic because a scripted test may run its own thread. The counters live outside the test
  // object, which the driver has already destroyed when the assertions run.
  std::atomic<int> finishCalls{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> finishBeforeDestroy{0};
  std::atomic<int> stopCalls{0};
  std::atomic<int> paramsTime{0};
};
Journal g_journal;

// kReportThenFinal ends the run by an event; kSilent never reports, so only the time limit can end
// it.
enum class Script { kReportThenFinal, kSilent };
Script g_script = Script::kReportThenFinal;

// Interval and total get the same numbers, so both halves of a printed line agree. 125000 bytes in
// 1000 ms come out as 1000000 bits per second.
wire::QosRecord Record(uint32_t type, uint64_t bytes, uint32_t ms) {
  wire::QosRecord r;
  r.type = type;
  r.interval.bytes = bytes;
  r.interval.durationMs = ms;
  r.total.bytes = bytes;
  r.total.durationMs = ms;
  return r;
}

// A test that reports from its own thread, as real tests do, and joins that
// thread in Finish.
class ScriptedTest : public engine::TestBase {
 public:
  ~ScriptedTest() override {
    // Counts only if exactly one Finish came before destruction; a missing or a repeated call both
    // leave it at 0.
    if (g_journal.finishCalls.load() == 1) g_journal.finishBeforeDestroy++;
    g_journal.destroyed++;
  }
  int InitConfig(engine::TestParams params) override {
    g_journal.paramsTime = params.time2;
    // Kept for the records, because the type decides the kind printed: 1 and 2 for type 0, 3 and 5
    // for type 1.
    type_ = static_cast<uint32_t>(params.type);
    return 0;
  }
  int DoTest() override {
    if (g_script == Script::kSilent) return 0;
    worker_ = std::thread([this] {
      ReportProgress(Record(type_, 125000, 1000));
      ReportProgress(Record(type_, 250000, 1000));
      RaiseFinal(Record(type_, 375000, 3000));
      ReportProgress(Record(type_, 1, 1000));  // after the final: dropped
    });
    return 0;
  }
  int Finish() override {
    g_journal.finishCalls++;
    // The silent script never starts a worker, hence the check. The join itself is required, since
    // destroying a joinable std::thread terminates the process.
    if (worker_.joinable()) worker_.join();
    return 0;
  }

 private:
  uint32_t type_ = 0;
  std::thread worker_;
};

std::unique_ptr<engine::TestBase> MakeScripted(const engine::TestParams&) {
  return std::make_unique<ScriptedTest>();
}
// Stands for parameters that no test can be made for, which UP02 answers with -1.
std::unique_ptr<engine::TestBase> MakeNothing(const engine::TestParams&) { return nullptr; }

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_journal.finishCalls = 0;
    g_journal.destroyed = 0;
    g_journal.finishBeforeDestroy = 0;
    g_journal.stopCalls = 0;
    g_script = Script::kReportThenFinal;
    memset(&options_, 0, sizeof(options_));
    strcpy(options_.server, "127.0.0.1");
    options_.time = 1;
    options_.nodataflowtimeout = 1;
  }
  void TearDown() override {
    // Factories are global too, so they are unset to keep a scripted one from reaching the next
    // test.
    engine::SetSingleTestFactoryForTesting(nullptr);
    engine::SetMultiTestFactoryForTesting(nullptr);
  }
  TestOptions options_;
  // Poll and grace of 50 ms each, in place of a second each, keep the runs short.
  engine::DriverTiming fast_{50, 50};
};

TEST_F(DriverTest, ReportsBecomeLinesAndNothingFollowsTheFinal) {
  engine::SetSingleTestFactoryForTesting(MakeScripted);
  options_.time = 30;
  options_.type = 0;
  testing::internal::CaptureStdout();
  int64_t start = getTimeMs();
  EXPECT_EQ(engine::RunSingleTest(options_, fast_), 0);
  int64_t elapsed = getTimeMs() - start;
  std::string out = testing::internal::GetCapturedStdout();
  // The last line is the final: 375000 bytes in 3000 ms is again 1000000 bits per second. The
  // worker's fourth record must not appear after it.
  EXPECT_EQ(out,
            "tstp::1::1000000::1000::1000000::1000\n"
            "tstp::1::2000000::1000::2000000::1000\n"
            "tstp::2::1000000::3000::1000000::3000\n");
  EXPECT_LT(elapsed, 20000);  // ended by the event, far before the 31 s limit
  EXPECT_EQ(g_journal.paramsTime.load(), 30);
  EXPECT_EQ(g_journal.finishCalls.load(), 1);
  EXPECT_EQ(g_journal.finishBeforeDestroy.load(), 1);
  // The driver resets these to 0 and 1 before the start, so the swapped values come from this
  // run's final.
  EXPECT_EQ(engine::State().finished.load(), 1);
  EXPECT_EQ(engine::State().running.load(), 0);
}

TEST_F(DriverTest, UploadDirectionPrintsKindsThreeAndFive) {
  engine::SetSingleTestFactoryForTesting(MakeScripted);
  options_.time = 30;
  options_.type = 1;
  testing::internal::CaptureStdout();
  engine::RunSingleTest(options_, fast_);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "tstp::3::1000000::1000::1000000::1000\n"
            "tstp::3::2000000::1000::2000000::1000\n"
            "tstp::5::1000000::3000::1000000::3000\n");
}

TEST_F(DriverTest, SilentTestEndsAtTheLimit) {
  engine::SetSingleTestFactoryForTesting(MakeScripted);
  g_script = Script::kSilent;
  options_.time = 1;
  options_.nodataflowtimeout = 1;
  testing::internal::CaptureStdout();
  int64_t start = getTimeMs();
  engine::RunSingleTest(options_, fast_);
  int64_t elapsed = getTimeMs() - start;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The limit is (1 + 1) * 1000 = 2000 ms, and without a final the wait cannot end before it.
  EXPECT_GE(elapsed, 2000);
  EXPECT_LT(elapsed, 2000 + 10000);  // generous: shared machines are noisy
  EXPECT_EQ(g_journal.finishCalls.load(), 1);
  EXPECT_EQ(g_journal.destroyed.load(), 1);
}

TEST_F(DriverTest, NoTestForTheRecordWaitsTheLimitAndEnds) {
  engine::SetSingleTestFactoryForTesting(MakeNothing);
  options_.time = 1;
  options_.nodataflowtimeout = 0;
  int64_t start = getTimeMs();
  // A refused test is still waited for by default, here (1 + 0) * 1000 ms, and RunSingleTest turns
  // the refusal into 0.
  EXPECT_EQ(engine::RunSingleTest(options_, fast_), 0);
  EXPECT_GE(getTimeMs() - start, 1000);
  EXPECT_EQ(g_journal.destroyed.load(), 0);
}

TEST_F(DriverTest, ContextOperationsWithoutTestOrContext) {
  engine::SetSingleTestFactoryForTesting(MakeNothing);
  EXPECT_EQ(engine::UP03(nullptr), 0);
  EXPECT_EQ(engine::UP04(nullptr, 1), 0);
  EXPECT_EQ(engine::UP05(nullptr), 0);
  engine::EngineContext* context = engine::UP01(0, nullptr, nullptr, nullptr);
  ASSERT_NE(context, nullptr);
  // The factory returns no test, so configuring fails, yet the operations that follow must still
  // accept the context and return 0.
  EXPECT_EQ(engine::UP02(context, engine::TestParams()), -1);
  EXPECT_EQ(engine::UP03(context), 0);
  EXPECT_EQ(engine::UP04(context, 2), 0);
  EXPECT_EQ(engine::UP05(context), 0);
}

// Calls the context operations without a driver, so no wait is involved. The stop request returns
// 0, and UP05 alone must bring about the one Finish call.
TEST_F(DriverTest, StopIsIgnoredByTestsWithoutOne) {
  engine::SetSingleTestFactoryForTesting(MakeScripted);
  g_script = Script::kSilent;
  engine::EngineContext* context = engine::UP01(0, nullptr, nullptr, nullptr);
  EXPECT_EQ(engine::UP02(context, engine::TestParams()), 0);
  EXPECT_EQ(engine::UP04(context, 7), 0);
  EXPECT_EQ(engine::UP05(context), 0);
  EXPECT_EQ(g_journal.finishCalls.load(), 1);
}

TEST(DriverLimitTest, SumIn32BitsProductIn64) {
  EXPECT_EQ(engine::DriverLimitMs(10, 5), 15000);
  EXPECT_EQ(engine::DriverLimitMs(2147483647, 0), 2147483647000LL);
  // 2147483647 + 1 wraps to -2147483648 in 32 bits; multiplying by 1000 in 64 bits then keeps the
  // full negative product.
  EXPECT_EQ(engine::DriverLimitMs(2147483647, 1), -2147483648000LL);
}

TEST(DriverLimitTest, MultiLimitCoversTheLongestEntry) {
  struct Case {
    std::vector<std::pair<int32_t, int32_t>> entries;  // time, nodataflowtimeout
    int64_t limit;
  } cases[] = {
      {{{10, 5}}, 15000},
      // The later, longer entry sets the limit, not the first one.
      {{{10, 5}, {20, 5}}, 25000},
      {{{20, 2}, {4, 9}}, 29000},
  };
  for (const Case& c : cases) {
    std::vector<engine::TestParams> records;
    for (const auto& e : c.entries) {
      engine::TestParams p;
      p.time2 = e.first;
      p.nodataflowtimeout = e.second;
      records.push_back(p);
    }
    EXPECT_EQ(engine::MultiDriverLimitMs(records), c.limit);
  }
}

// Multi-server driver with a scripted multi test.
std::atomic<int> g_multi_count{0};
// Raises its final directly inside DoTest, without a worker thread, so the run can end without
// waiting for the limit.
class ScriptedMultiTest : public engine::MultiTestBase {
 public:
  int InitConfig(const std::vector<engine::TestParams>& records) override {
    g_multi_count = static_cast<int>(records.size());
    // Records built by the multi driver must not have pulse set.
    for (const auto& r : records) EXPECT_EQ(r.pulse, 0);
    return 0;
  }
  int DoTest() override {
    RaiseFinal(Record(1, 125000, 1000));
    return 0;
  }
};
std::unique_ptr<engine::MultiTestBase> MakeScriptedMulti(int) {
  return std::make_unique<ScriptedMultiTest>();
}

TEST_F(DriverTest, MultiDriverBuildsOneRecordPerEntry) {
  engine::SetMultiTestFactoryForTesting(MakeScriptedMulti);
  TestOptions entries[3];
  memset(entries, 0, sizeof(entries));
  for (auto& e : entries) {
    e.time = 30;
    e.mode = 3;
    e.protocal = 1;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(engine::RunMultiTest(1, 3, entries, fast_), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tstp::5::1000000::1000::1000000::1000\n");
  EXPECT_EQ(g_multi_count.load(), 3);
}

TEST_F(DriverTest, MultiDriverWithCountZeroEndsAtOnce) {
  engine::SetMultiTestFactoryForTesting(MakeScriptedMulti);
  // A marker that InitConfig could not store, since it writes a record count. If it survives, no
  // test was configured.
  g_multi_count = -1;
  int64_t start = getTimeMs();
  EXPECT_EQ(engine::RunMultiTest(0, 0, nullptr, fast_), 0);
  EXPECT_LT(getTimeMs() - start, 1000);
  EXPECT_EQ(g_multi_count.load(), -1);
}

// Installs no scripted factory. Once type 2 is refused, starting and destroying the context
// without a test must still return 0.
TEST_F(DriverTest, MultiFactoryRefusesUnknownTypes) {
  engine::MultiEngineContext* context = engine::UP011(0, nullptr, nullptr, nullptr);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(engine::UP012(context, 2, {}), -1);
  EXPECT_EQ(engine::UP013(context), 0);
  EXPECT_EQ(engine::UP015(context), 0);
}

}  // namespace
