#include "bridges/hd/bound_library.h"

#include <gtest/gtest.h>

#include <chrono>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The library's log keeps its file open (and its path) for the life of the
// process; once the library is unloaded the leak checker finds no root.
#define VARNO_KEPT_FOR_PROCESS_LIFE __lsan::ScopedDisabler kept_for_process_life
#else
#define VARNO_KEPT_FOR_PROCESS_LIFE
#endif

namespace bridge::hd {
namespace {

TEST(HdLibraryTest, MissingLibraryOrEntryPointLeavesNothingBound) {
  HdLibrary library;
  EXPECT_EQ(library.Init("/nonexistent/libquillomab.so"), 0);
  EXPECT_EQ(library.entry_points().pA01, nullptr);
  // A library without the entry points: the C library itself.
  EXPECT_EQ(library.Init("libc.so.6"), 0);
  EXPECT_EQ(library.entry_points().pA01, nullptr);
  EXPECT_EQ(library.entry_points().pA06, nullptr);
}

TEST(HdLibraryTest, BindsAllSixAndUnloadsWithLiveContexts) {
  HdLibrary library;
  ASSERT_EQ(library.Init(VARNO_QUILLOMAB_PATH), 1);
  EntryPoints entry = library.entry_points();
  ASSERT_NE(entry.pA01, nullptr);
  ASSERT_NE(entry.pA06, nullptr);
  // A context Java never destroyed: its quality thread runs the library's
  // code, so UnInit destroys it before unloading.
  HttpTestContext* context = nullptr;
  {
    VARNO_KEPT_FOR_PROCESS_LIFE;
    context = entry.pA01(nullptr, nullptr, nullptr);
  }
  ASSERT_NE(library.handles().Add(context), 0);
  const auto start = std::chrono::steady_clock::now();
  library.UnInit();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(library.entry_points().pA03, nullptr);
}

}  // namespace
}  // namespace bridge::hd
