// Test helper: a real varno-server on 127.0.0.2 with its metrics endpoint,
// started with the options of a test, and descriptors closed at the end of
// a test.
#ifndef VARNO_TOOLS_SERVER_TESTING_LIMITED_SERVER_H_
#define VARNO_TOOLS_SERVER_TESTING_LIMITED_SERVER_H_

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/testing/e2e_support.h"
#include "tools/server/testing/session_client.h"

namespace varno_testing {

constexpr const char* kServer = "127.0.0.2";

// The server with `extra` options and its metrics endpoint on 127.0.0.2.
struct LimitedServer : ServerProcess {
  explicit LimitedServer(std::vector<std::string> extra)
      : ServerProcess(SERVER_PATH, kServer, WithMetrics(std::move(extra))) {
    Line l = process->WaitForLine([](const std::string& t) { return t.rfind("metrics ", 0) == 0; },
                                  10000);
    if (!l.text.empty()) metricsPort = atoi(l.text.c_str() + l.text.rfind(':') + 1);
  }
  static std::vector<std::string> WithMetrics(std::vector<std::string> extra) {
    extra.push_back("--metrics");
    extra.push_back(std::string(kServer) + ":0");
    return extra;
  }
  long long Metric(const std::string& sample) {
    return MetricValue(HttpGet(kServer, metricsPort), sample);
  }
  int metricsPort = 0;
};

}  // namespace varno_testing

#endif  // VARNO_TOOLS_SERVER_TESTING_LIMITED_SERVER_H_
