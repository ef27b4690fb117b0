#include "transfer/ftp/testing/ftp_caller.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varno_testing {
namespace {

// F is deduced from the field, and dlsym yields only an address, so the field's declared signature
// must match the export.
template <typename F>
void Bind(void* lib, const char* name, F* out) {
  void* symbol = dlsym(lib, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "%s: no export %s\n", VARNO_TORSAVEL_PATH, name);
    std::abort();
  }
  *out = reinterpret_cast<F>(symbol);
}

// Zero-filling and copying at most N - 1 characters keeps the field terminated; longer text is
// cut, so "tester" in a 4-byte field becomes "tes".
template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::strncpy(field, text.c_str(), N - 1);
}

FtpTarget Target(const varno_testing::FtpServer& server, const std::string& path) {
  FtpTarget t;
  std::memset(&t, 0, sizeof(t));
  CopyText(t.host, "127.0.0.1");
  t.port = server.port();
  CopyText(t.user, server.user());
  CopyText(t.password, server.password());
  CopyText(t.path, path);
  return t;
}

}  // namespace

const Library& Library::Get() {
  static const Library library = [] {
    // RTLD_NOW makes unresolved functions fail here rather than in the middle of a test.
    void* lib = dlopen(VARNO_TORSAVEL_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      std::abort();
    }
    Library l{};
    Bind(lib, "A01", &l.A01);
    Bind(lib, "B01", &l.B01);
    Bind(lib, "A02", &l.A02);
    Bind(lib, "B02", &l.B02);
    Bind(lib, "C01", &l.C01);
    Bind(lib, "C02", &l.C02);
    Bind(lib, "C03", &l.C03);
    return l;  // the library stays loaded for the process
  }();
  return library;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t Recorder::OnEvent(void* user, int32_t code, void* payload) {
  auto* self = static_cast<Recorder*>(user);
  int32_t reason = -1;
  if (code == FTP_EVENT_UPLOAD_STOPPED || code == FTP_EVENT_DOWNLOAD_STOPPED) {
    std::memcpy(&reason, payload, sizeof(reason));
  }
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->events_.push_back({code, reason, std::this_thread::get_id(), SteadyMs()});
  }
  self->event_came_.notify_all();
  return 0;
}

int32_t Recorder::OnReport(void* user, int64_t bytes, int64_t size, int32_t interval_ms) {
  auto* self = static_cast<Recorder*>(user);
  const pid_t peer = self->watched_peer_;
  varno_testing::RunQueueReading run_queue;
  // Read before taking the lock, so the measurement never holds up other users of the recorder.
  // Peer 0 still takes a reading; -1 skips it.
  if (peer >= 0) run_queue = varno_testing::ReadRunQueue(peer);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->reports_.push_back(
      {bytes, size, interval_ms, std::this_thread::get_id(), SteadyMs(), run_queue});
  return 0;
}

std::vector<Event> Recorder::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<Report> Recorder::reports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reports_;
}

std::vector<int32_t> Recorder::OwnCodes() const {
  std::vector<int32_t> codes;
  for (const Event& e : events()) {
    if (e.code >= FTP_EVENT_FIRST_DATA && e.code <= FTP_EVENT_DOWNLOAD_STOPPED) {
      codes.push_back(e.code);
    }
  }
  return codes;
}

int Recorder::Count(int32_t code) const {
  int n = 0;
  for (const Event& e : events()) n += e.code == code;
  return n;
}

bool Recorder::Find(int32_t code, Event* out) const {
  for (const Event& e : events()) {
    if (e.code == code) {
      *out = e;
      return true;
    }
  }
  return false;
}

bool Recorder::WaitFor(int32_t code, int64_t limit_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return event_came_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] {
    for (const Event& e : events_) {
      if (e.code == code) return true;
    }
    return false;
  });
}

FtpDownloadParams DownloadParams(const varno_testing::FtpServer& server, const std::string& path,
                                 int32_t threadcount) {
  FtpDownloadParams p;
  std::memset(&p, 0, sizeof(p));
  p.target = Target(server, path);
  p.threadcount = threadcount;
  // Longer than RunC01's default limit of 30000 ms, so a test that needs the full duration must
  // shorten it or raise that limit.
  p.timeout = 60;
  p.duration = 60;
  return p;
}

FtpUploadParams UploadParams(const varno_testing::FtpServer& server, const std::string& dir,
                             const std::string& filename, int32_t mode, int32_t threadcount) {
  FtpUploadParams p;
  // Zero leaves the bandwidth uncapped and the size 0 until the test sets them.
  std::memset(&p, 0, sizeof(p));
  p.target = Target(server, dir);
  CopyText(p.target.filename, filename);
  p.mode = mode;
  p.threadcount = threadcount;
  p.timeout = 60;
  p.duration = 60;
  return p;
}

RunOutcome RunC01(FtpTestContext* context, int64_t limit_ms) {
  const Library& lib = Library::Get();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RunOutcome outcome;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers a run that ends before this wait begins: done is already true, so the
    // watchdog leaves at once.
    if (!cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return done; })) {
      outcome.watchdog_fired = true;
      // Released before C02, so the calling thread can set done even while the stop call is still
      // running.
      lock.unlock();
      lib.C02(context, FTP_STOP_REASON_SILENT);
    }
  });
  const int64_t start = SteadyMs();
  outcome.result = lib.C01(context);
  outcome.elapsed_ms = SteadyMs() - start;
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  // The thread uses these locals and the context by reference or pointer, so it must end before
  // the outcome is returned and the caller releases the context.
  watchdog.join();
  return outcome;
}

}  // namespace varno_testing
