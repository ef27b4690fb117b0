// SIGINT and SIGTERM as an order to stop: the running test is stopped the
// way its own library stops it (the stopper its backend sets), and the
// runner goes on to print and write what it has, then exits 130. A second
// signal ends the runner at once. The handler only sets a flag and wakes a
// watcher thread, which calls the stopper; the stopper is set and cleared
// by the thread that runs the test.
#ifndef VARNO_TOOLS_RUNNER_INTERRUPT_H_
#define VARNO_TOOLS_RUNNER_INTERRUPT_H_

#include <functional>
#include <thread>

namespace runner {

// Installs the handlers and runs the watcher thread for its lifetime; one,
// made before any test by main.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();  // wakes and joins the watcher; the handlers stay
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  std::thread watcher_;
};
// True once SIGINT or SIGTERM came.
bool Interrupted();

// While alive, an interrupt calls `stop` (on the watcher thread), at once
// when one came before.
class StopOnInterrupt {
 public:
  explicit StopOnInterrupt(std::function<void()> stop);
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;
};

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_INTERRUPT_H_
