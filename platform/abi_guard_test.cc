/*
 * Exercises both forms of AbiGuard, with and without a result, by running bodies that throw or
 * return. Logged captures the guard's output as text, so each test can compare the complete log as
 * well as the value handed back.
 */
#include "platform/abi_guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace {

// On a host the Android log is standard error.
std::string Logged(const std::function<void()>& call) {
  platform::SetHostLogToStderr(true);
  // Capturing has to start before the call, or the guard's line would escape it.
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

TEST(AbiGuardTest, AnExceptionBecomesTheFallbackWithOneLogLine) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int fallback;
    std::string line;
  };
  // Three kinds of throw: a plain standard exception, one whose text joins a prefix with the
  // error's message, and an int, which has no text and so logs only the name.
  const Case cases[] = {
      {"A01", []() -> int { throw std::bad_alloc(); }, 0,
       "varno-abi: A01 Exception: std::bad_alloc\n"},
      {"A03",
       []() -> int {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "thread");
       },
       -5, "varno-abi: A03 Exception: thread: Resource temporarily unavailable\n"},
      {"A06", []() -> int { throw 3; }, 1, "varno-abi: A06 Exception\n"},
  };
  for (const Case& c : cases) {
    // Differs from every fallback in the table, so a result that was never assigned would be
    // noticed.
    int result = 1234;
    EXPECT_EQ(Logged([&] { result = platform::AbiGuard(c.name, c.fallback, c.body); }), c.line)
        << c.name;
    EXPECT_EQ(result, c.fallback) << c.name;
  }
}

TEST(AbiGuardTest, AVoidBodyRunsOnceAndItsExceptionStops) {
  int ran = 0;
  const std::string log = Logged([&] {
    // Without a fallback argument the overload for functions without a result is chosen.
    platform::AbiGuard("A04", [&] {
      ++ran;
      throw std::runtime_error("x");
    });
  });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(log, "varno-abi: A04 Exception: x\n");
}

TEST(AbiGuardTest, ANormalReturnPassesThroughSilently) {
  const char* text = nullptr;
  // The empty fallback makes the result type const char*; getting "addr" back shows that the
  // body's value won.
  EXPECT_EQ(Logged([&] { text = platform::AbiGuard("HD06", "", [] { return "addr"; }); }), "");
  EXPECT_STREQ(text, "addr");
}

}  // namespace
