/*
 * Wraps detached pthreads and heap-allocated mutexes. A mutex handle lives from TSMutexCreate to
 * TSMutexDestroy, which frees its memory, so by then no thread may hold it or still be about to
 * lock it.
 */
#include "engine/base/ts_thread.h"

#include <cerrno>
#include <new>

#include "logging/ts_print.h"

namespace ts {

pthread_t TSThreadCreate(ThreadRoutine routine, void* arg, int /*priority*/) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  int rc = pthread_create(&thread, &attr, routine, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error code rather than setting errno, so it is copied there.
    errno = rc;
    TSPrint("pthread_create fail[%d]\n", rc);
    return 0;
  }
  return thread;
}

MutexHandle TSMutexCreate() {
  auto* m = new (std::nothrow) pthread_mutex_t;
  if (m == nullptr) return nullptr;
  if (pthread_mutex_init(m, nullptr) != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

int TSMutexLock(MutexHandle m) {
  if (m != nullptr) pthread_mutex_lock(m);
  return 0;
}

int TSMutexUnlock(MutexHandle m) {
  if (m != nullptr) pthread_mutex_unlock(m);
  return 0;
}

int TSMutexDestroy(MutexHandle m) {
  if (m != nullptr) {
    pthread_mutex_destroy(m);
    delete m;
  }
  return 0;
}

}  // namespace ts
