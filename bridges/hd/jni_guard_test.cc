/*
 * Runs Guarded with bodies that throw and with one that returns, and checks which value the caller
 * gets.
 */
#include "bridges/hd/jni_guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <system_error>

namespace {

TEST(JniGuardTest, AnExceptionBecomesTheRefusal) {
  EXPECT_EQ(hdbridge::Guarded("A01", 0, []() -> int { throw std::bad_alloc(); }), 0);
  // A refusal other than 0 shows that the value comes from the argument.
  EXPECT_EQ(hdbridge::Guarded("A03", -5,
                              []() -> int {
                                throw std::system_error(std::make_error_code(
                                    std::errc::resource_unavailable_try_again));
                              }),
            -5);
  // An int is no std::exception, so this takes the catch-all branch.
  EXPECT_EQ(hdbridge::Guarded("A06", 1, []() -> int { throw 3; }), 1);
  int ran = 0;
  hdbridge::Guarded("A04", [&] {
    ++ran;
    throw std::runtime_error("x");
  });
  EXPECT_EQ(ran, 1);
}

TEST(JniGuardTest, ANormalReturnPassesThrough) {
  EXPECT_EQ(hdbridge::Guarded("A01", 0, [] { return 7; }), 7);
}

}  // namespace
