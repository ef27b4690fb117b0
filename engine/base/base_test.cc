#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "engine/base/byte_buffer.h"
#include "engine/base/coding.h"
#include "engine/base/ts_clock.h"
#include "engine/base/ts_thread.h"
#include "engine/base/wake_event.h"

namespace {

TEST(ByteBufferTest, KeepsItsBytesAcrossResizes) {
  ts::ByteBuffer b;
  EXPECT_TRUE(b.empty());
  b.resize(3);
  memcpy(b.data(), "abc", 3);
  b.resize(1 << 20);  // reallocates: the bytes move along
  EXPECT_EQ(b.size(), size_t{1} << 20);
  EXPECT_EQ(memcmp(b.data(), "abc", 3), 0);
  const uint8_t* storage = b.data();
  b.resize(2);  // within the capacity: no reallocation, the bytes stay
  b.resize(3);
  EXPECT_EQ(b.data(), storage);
  // The third byte was outside the size after resize(2); finding it again shows that shrinking did
  // not clear it.
  EXPECT_EQ(b[2], 'c');
}

TEST(ClockTest, MillisecondsDropTheFraction) {
  // 1 s is 1000 ms and 999999 us is cut to 999 ms, giving 1999; rounding would give 2000.
  EXPECT_EQ(ts::TimeMsFrom(1, 999999), 1999);
  EXPECT_EQ(ts::TimeMsFrom(1700000000, 999999), 1700000000999LL);
  EXPECT_EQ(ts::TimeMsFrom(0, 0), 0);
}

TEST(ClockTest, ReadingsAgree) {
  int64_t ms = getTimeMs();
  int64_t us = getTimeUS();
  EXPECT_GT(ms, 1600000000000LL);
  EXPECT_LE(ms, us / 1000 + 1);
  // Leaves up to a second for a pause between the two readings.
  EXPECT_GE(ms + 1000, us / 1000);
}

TEST(ClockTest, SleepZeroReturnsAndSleepWaits) {
  int64_t start = getTimeUS();
  TSSleep(0);
  TSSleepUs(0);
  TSSleep(50);
  int64_t elapsed = getTimeUS() - start;
  // Only a lower bound, since a sleep may last longer than asked.
  EXPECT_GE(elapsed, 50000);
}

TEST(MutexTest, NullHandleIsANoOp) {
  EXPECT_EQ(ts::TSMutexLock(nullptr), 0);
  EXPECT_EQ(ts::TSMutexUnlock(nullptr), 0);
  EXPECT_EQ(ts::TSMutexDestroy(nullptr), 0);
  ts::MutexHandle m = ts::TSMutexCreate();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ts::TSMutexLock(m), 0);
  EXPECT_EQ(ts::TSMutexUnlock(m), 0);
  EXPECT_EQ(ts::TSMutexDestroy(m), 0);
}

TEST(ThreadTest, DetachedThreadRuns) {
  // Static, so it outlives the test body if the detached thread runs late.
  static std::atomic<int> done{0};
  pthread_t t = ts::TSThreadCreate(
      [](void*) -> void* {
        done.store(1);
        return nullptr;
      },
      nullptr, 0);
  EXPECT_NE(t, pthread_t{});
  // A detached thread cannot be joined, so the flag is polled, with at most 5000 sleeps of 1 ms.
  for (int i = 0; i < 5000 && done.load() == 0; ++i) TSSleep(1);
  EXPECT_EQ(done.load(), 1);
}

TEST(WakeEventTest, StaysReadableFromNotifyToDrain) {
  ts::WakeEvent closed;  // not opened: every call is harmless
  EXPECT_EQ(closed.fd(), -1);
  EXPECT_FALSE(closed.Notify());
  closed.Drain();
  EXPECT_FALSE(closed.Nap(0));

  ts::WakeEvent e;
  ASSERT_TRUE(e.Open());
  EXPECT_FALSE(e.Nap(10));
  EXPECT_TRUE(e.Notify());  // before the wait began: still seen
  EXPECT_TRUE(e.Notify());
  EXPECT_TRUE(e.Nap(0));
  EXPECT_TRUE(e.Nap(0));  // a nap leaves it readable
  e.Drain();              // takes both notifications
  EXPECT_FALSE(e.Nap(0));
  e.Drain();  // nothing pending: does not block

  std::thread notifier([&] { e.Notify(); });
  EXPECT_TRUE(e.Nap(-1));
  notifier.join();
}

TEST(CodingTest, LittleEndianAndBigEndianBytes) {
  uint8_t b[8];
  coding::PutU32(b, 0x01020304u);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[3], 0x01);
  EXPECT_EQ(coding::GetU32(b), 0x01020304u);
  coding::PutI64(b, -2);
  // -2 is fe followed by seven ff bytes, lowest byte first.
  EXPECT_EQ(b[0], 0xfe);
  EXPECT_EQ(b[7], 0xff);
  EXPECT_EQ(coding::GetI64(b), -2);
  coding::PutU32BE(b, 0x01020304u);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(coding::GetU32BE(b), 0x01020304u);
}

}  // namespace
