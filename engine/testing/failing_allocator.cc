/*
 * Routes the global new and delete through malloc and free, with atomics shared by all threads for
 * the countdown and the live count. An injected failure returns before malloc, so it leaves the
 * live count alone.
 */
#include "engine/testing/failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace varno_testing {
namespace {

std::atomic<long> g_countdown{-1};
std::atomic<bool> g_failed{false};
std::atomic<long> g_live{0};

// After FailAfter(2) two calls take the countdown to 1 and 0; the third takes it to -1, which
// disarms it, and fails.
bool FailNow() {
  long c = g_countdown.load(std::memory_order_relaxed);
  while (c >= 0) {
    // A failed exchange reloads c, so racing threads each consume a different count and just one
    // sees 0.
    if (g_countdown.compare_exchange_weak(c, c - 1)) {
      if (c != 0) return false;
      g_failed.store(true);
      return true;
    }
  }
  return false;
}

void* Allocate(size_t n) {
  if (FailNow()) return nullptr;
  // malloc(0) may return null, which callers would take for failure.
  void* p = malloc(n != 0 ? n : 1);
  if (p != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void Free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  free(p);
}

}  // namespace

void FailAfter(long n) {
  // Cleared before arming, so a failure on another thread right after arming isn't erased.
  g_failed.store(false);
  g_countdown.store(n);
}
bool Failed() { return g_failed.load(); }
long LiveBlocks() { return g_live.load(); }

}  // namespace varno_testing

using varno_testing::Allocate;
using varno_testing::Free;

void* operator new(size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
