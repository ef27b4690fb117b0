// Starting and joining the one worker thread of a transfer-library context.
// The context owns the cell (`std::make_unique<ThreadCell>()`), starts the
// thread into it, joins it before it frees what the thread uses, and then
// releases the cell.
//
// Threads: a cell is used by its owner's threads one at a time; JoinThread is
// never called from the thread in the cell.
#ifndef VARNO_TRANSFER_COMMON_THREAD_CELL_H_
#define VARNO_TRANSFER_COMMON_THREAD_CELL_H_

#include <pthread.h>

namespace xfer {

// Holds one thread handle, or none.
struct ThreadCell {
  pthread_t thread{};
  bool started = false;
};

using ThreadFunction = void* (*)(void*);

// Starts a joinable thread with default attributes running `function(arg)`
// and stores it in `cell`. When it cannot start, the cell holds no thread.
// Returns `cell`; a null cell starts nothing.
ThreadCell* StartThread(ThreadCell* cell, ThreadFunction function, void* arg);

// Waits until the thread in `cell` has ended; the cell then holds no thread.
// A cell without a thread (never started, failed, joined) returns at once.
// Returns `cell`.
ThreadCell* JoinThread(ThreadCell* cell);

}  // namespace xfer

#endif  // VARNO_TRANSFER_COMMON_THREAD_CELL_H_
