// Test helper: a failing-allocator hook. A test binary that links
// failing_allocator.cc replaces the global operator new and delete; the
// hook can make exactly one later allocation fail (the n-th from now, on
// any thread: bad_alloc, or null from the nothrow forms) and counts the
// blocks that are still allocated, so a test can walk a failure through
// every allocation site of an operation and check that nothing leaks.
#ifndef VARNO_ENGINE_TESTING_FAILING_ALLOCATOR_H_
#define VARNO_ENGINE_TESTING_FAILING_ALLOCATOR_H_

namespace varno_testing {

// The allocation `n` allocations from now (0 = the next one) fails; the
// ones after it succeed again. -1 disarms.
void FailAfter(long n);
// True once the armed failure has happened.
bool Failed();
// Blocks allocated through operator new and not yet freed.
long LiveBlocks();

}  // namespace varno_testing

#endif  // VARNO_ENGINE_TESTING_FAILING_ALLOCATOR_H_
