/*
 * Builds a test's short name from its kind and direction, and decides whether a result counts as
 * failed.
 */
#include "tools/runner/run_types.h"

namespace runner {

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kTcp: return "tcp";
    case Kind::kUdp: return "udp";
    case Kind::kPulse: return "pulse";
    case Kind::kMulti: return "multi";
    case Kind::kHttp: return "http";
    case Kind::kFtp: return "ftp";
  }
  return "?";
}

std::string DirectionName(Direction direction) {
  return direction == Direction::kDown ? "down" : "up";
}

std::string TestName(const TestPlan& plan) {
  // HTTP tests carry no direction in their name.
  if (plan.kind == Kind::kHttp) return "http";
  return KindName(plan.kind) + "-" + DirectionName(plan.direction);
}

// The remark in `note` does not count as failure.
bool Failed(const TestResult& r) { return !r.error.empty() || !r.notes.empty(); }

}  // namespace runner
