// The engine's thread and mutex primitives. Threads are created detached:
// an owner that must know a thread has ended waits for a flag the thread
// sets as its last touch of shared state. New code inside the engine may use
// std::thread directly where it owns the lifetime with join(), and ts::Mutex
// (platform/mutex.h) for a lock the thread-safety analysis checks.
#ifndef VARNO_ENGINE_BASE_TS_THREAD_H_
#define VARNO_ENGINE_BASE_TS_THREAD_H_

#include <pthread.h>

namespace ts {

using ThreadRoutine = void* (*)(void*);
using MutexHandle = pthread_mutex_t*;

// Starts a detached thread; `priority` is ignored. Returns 0 and logs
// "pthread_create fail[%d]\n" with errno on failure.
pthread_t TSThreadCreate(ThreadRoutine routine, void* arg, int priority);

// A heap mutex with default (non-recursive) attributes; null on failure.
MutexHandle TSMutexCreate();
// Each returns 0; a null handle is ignored.
int TSMutexLock(MutexHandle m);
int TSMutexUnlock(MutexHandle m);
int TSMutexDestroy(MutexHandle m);

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_TS_THREAD_H_
