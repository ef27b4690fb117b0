// varno-linkemu: an emulated link (delay, jitter, loss, rate and rate
// steps, per direction) between two network namespaces it creates, with a
// per-packet log; and "truth", which reads such a log. See link_options.cc
// for the command line.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/linkemu/link_options.h"
#include "tools/linkemu/log_truth.h"
#include "tools/linkemu/namespaces.h"
#include "tools/linkemu/pump.h"

namespace {

// Takes the log's path first, then options as name and value pairs. Returns 2 for a bad command
// line and 1 for a log that cannot be read.
int RunTruth(const std::vector<std::string>& args) {
  if (args.empty()) {
    fprintf(stderr, "%s", linkemu::kLinkUsage);
    return 2;
  }
  linkemu::TruthFilter filter;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--proto") {
      filter.proto = args[i + 1] == "tcp"   ? 6
                     : args[i + 1] == "udp" ? 17
                                            : atoi(args[i + 1].c_str());
    } else if (args[i] == "--port") {
      filter.port = atoi(args[i + 1].c_str());
    } else if (args[i] == "--min-payload") {
      filter.minPayload = atoi(args[i + 1].c_str());
    } else {
      fprintf(stderr, "error: unknown truth option %s\n", args[i].c_str());
      return 2;
    }
  }
  linkemu::Truth truth;
  if (!linkemu::ReadTruth(args[0], filter, &truth)) {
    fprintf(stderr, "error: cannot read %s\n", args[0].c_str());
    return 1;
  }
  printf("%s\n", linkemu::TruthJson(truth).c_str());
  return 0;
}

// Prints one direction's totals on a single line. tunDrops is counted by the kernel, apart from
// the pump's own figures, and is -1 when it could not be read.
void PrintStats(const char* dir, const linkemu::PumpStats& s, long long tunDrops) {
  printf(
      "%s: offered %lld passed %lld lost %lld queue_drops %lld unsent %lld bytes %lld "
      "lateness_ms_mean %.3f lateness_ms_max %.3f tun_drops %lld\n",
      dir, static_cast<long long>(s.offered), static_cast<long long>(s.passed),
      static_cast<long long>(s.lost), static_cast<long long>(s.queueDrops),
      static_cast<long long>(s.unsent), static_cast<long long>(s.bytesPassed),
      s.passed > 0 ? s.latenessSumNs / 1e6 / s.passed : 0.0, s.latenessMaxNs / 1e6, tunDrops);
}

// Sets up the namespaces and devices, runs one pump thread per direction until a signal, the time
// limit or a stop from a pump, then joins the threads and prints the totals.
int RunLink(const linkemu::LinkOptions& opts) {
  // Signals are taken by sigtimedwait below, on this thread only.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&signals, s);
  // Has to come before the threads start, since they inherit this mask. An unblocked SIGTERM would
  // end the process without running the destructor that deletes the namespaces.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // If the reader of stdout goes away, a print then fails instead of killing the process before
  // its cleanup.
  signal(SIGPIPE, SIG_IGN);

  const std::string prefix = opts.name.empty() ? "vlink" + std::to_string(getpid()) : opts.name;
  // Its destructor deletes the namespaces it created on every return below, so the error paths
  // need no step for that.
  linkemu::LinkNamespaces namespaces(prefix);
  linkemu::SetupError error;
  int clientFd = -1, serverFd = -1;
  if (namespaces.Create(&error))
    clientFd = linkemu::OpenTunIn(namespaces.client(), linkemu::kClientAddress,
                                  linkemu::kServerAddress, &error);
  // Each setup step runs only while no error is set, so the first failure is the one reported and
  // its refused flag picks the exit status.
  if (error.text.empty())
    serverFd = linkemu::OpenTunIn(namespaces.server(), linkemu::kServerAddress,
                                  linkemu::kClientAddress, &error);
  linkemu::PumpShared shared;
  shared.wake.Open();
  shared.originNs = linkemu::MonotonicNs();
  timeval wall;
  gettimeofday(&wall, nullptr);
  const int64_t wallUs = static_cast<int64_t>(wall.tv_sec) * 1000000 + wall.tv_usec;
  linkemu::PacketLog upLog, downLog;
  if (error.text.empty() && !opts.logDir.empty() &&
      (!upLog.Open(opts.logDir + "/up.log", "up", wallUs) ||
       !downLog.Open(opts.logDir + "/down.log", "down", wallUs)))
    error = {"cannot write the logs in " + opts.logDir, false};
  if (!error.text.empty()) {
    fprintf(stderr, "error: %s\n", error.text.c_str());
    // A descriptor is still -1 if its device was not opened.
    for (int fd : {clientFd, serverFd})
      if (fd >= 0) close(fd);
    return error.refused ? linkemu::kExitRefused : 1;
  }

  // The two directions use the same descriptors in opposite order. Seed 1 gives the generators 2
  // and 3, seed 2 gives 4 and 5, so neither the directions nor neighbouring seeds share one.
  linkemu::Pump up(clientFd, serverFd, opts.up, opts.seed * 2, &upLog, &shared);
  linkemu::Pump down(serverFd, clientFd, opts.down, opts.seed * 2 + 1, &downLog, &shared);
  std::thread upThread([&] { up.Run(opts.realtime); });
  std::thread downThread([&] { down.Run(opts.realtime); });
  printf("ready client=%s %s server=%s %s\n", namespaces.client().c_str(), linkemu::kClientAddress,
         namespaces.server().c_str(), linkemu::kServerAddress);
  // Stdout is fully buffered when it is a pipe, so without the flush a waiting script would not
  // see the ready line.
  fflush(stdout);

  // Counted from originNs, not from the ready line. The cast comes first because 30 seconds in
  // nanoseconds already overflows an int.
  const int64_t endNs =
      opts.exitAfterSecs > 0
          ? shared.originNs + static_cast<int64_t>(opts.exitAfterSecs) * 1000000000
          : INT64_MAX;
  while (!shared.stop.load() && linkemu::MonotonicNs() < endNs) {
    // A wait of at most 100 ms bounds how late the loop notices shared.stop or the end time. A
    // timeout returns -1 and matches neither branch.
    timespec wait{0, 100000000};
    const int s = sigtimedwait(&signals, nullptr, &wait);
    // SIGUSR1 stores the present time, relative to originNs, as the schedule's epoch and the link
    // keeps running; the other three signals end it.
    if (s == SIGUSR1) {
      shared.scheduleEpochNs.store(linkemu::MonotonicNs() - shared.originNs);
    } else if (s > 0) {
      break;
    }
  }
  // Set before the notify, so that a thread woken by it finds the flag already true.
  shared.stop.store(true);
  if (!shared.wake.Notify()) perror("eventfd");
  upThread.join();
  downThread.join();
  // The logs are closed and the totals read only after both joins, as the pump threads use them
  // until then.
  upLog.Close();
  downLog.Close();
  if (opts.realtime && !up.realtime()) printf("note: real-time priority refused\n");
  // TunDrops reads the device's counters inside its namespace, so it must run before the
  // descriptors are closed: a TUN device that was not made persistent vanishes with its last
  // descriptor.
  PrintStats("up", up.stats(), linkemu::TunDrops(namespaces.client()));
  PrintStats("down", down.stats(), linkemu::TunDrops(namespaces.server()));
  for (const linkemu::Pump* p : {&up, &down})
    if (!p->error().empty()) fprintf(stderr, "error: %s\n", p->error().c_str());
  fflush(stdout);
  close(clientFd);
  close(serverFd);
  return shared.failed.load() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Looked for in any position and before parsing, so it works beside words that would otherwise
  // be errors.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version") {
      printf("%s %s\n", "varno-linkemu", VARNO_VERSION);
      return 0;
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // The command counts only as the first word, and is removed so that the log's path becomes
  // args[0].
  if (!args.empty() && args[0] == "truth") return RunTruth({args.begin() + 1, args.end()});
  linkemu::LinkOptions opts;
  const std::string error = linkemu::ParseLinkOptions(args, &opts);
  if (!error.empty()) {
    fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  if (opts.help) {
    printf("%s", linkemu::kLinkUsage);
    for (const linkemu::LinkPreset& p : linkemu::LinkPresets())
      printf("  preset %-11s %s\n", p.name, p.summary);
    return 0;
  }
  return RunLink(opts);
}
