/*
 * Keeps `started` in step with the pthread handle, so each thread that was started is joined once
 * and a failed start needs no cleanup.
 */
#include "transfer/common/thread_cell.h"

namespace xfer {

ThreadCell* StartThread(ThreadCell* cell, ThreadFunction function, void* arg) {
  if (cell == nullptr) return nullptr;
  cell->started = pthread_create(&cell->thread, nullptr, function, arg) == 0;
  return cell;
}

ThreadCell* JoinThread(ThreadCell* cell) {
  if (cell == nullptr || !cell->started) return cell;
  pthread_join(cell->thread, nullptr);
  cell->started = false;
  return cell;
}

}  // namespace xfer
