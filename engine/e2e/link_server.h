// What the engine's tests through an emulated link share: the reference
// server in the link's server namespace, and the pulse rates those runs
// configure.
#pragma once

#include <fstream>
#include <string>

#include "engine/config/engine_extras.h"
#include "engine/testing/reference_server.h"
#include "tools/linkemu/testing/emulated_link.h"

namespace varno_testing {

// One port of the reference server, on the link's server side.
class LinkServer : public ReferenceServer {
 public:
  explicit LinkServer(const EmulatedLink& link)
      : ReferenceServer(SERVER_PATH, 1, "", EmulatedLink::serverAddress(),
                        NetnsPair::In(link.server(), {})) {}
};

// Pulse windows at `kbit` kbit/s both ways: the configuration file in the
// storage directory `dir` (ends in '/') and the LTE network type that makes
// the engine read it.
inline void UseLtePulseRates(const std::string& dir, int kbit) {
  std::ofstream(dir + "config.json")
      << "{\"lte\": {\"maxUpSpeed\": " << kbit << ", \"maxDownSpeed\": " << kbit << "}}";
  engine::EngineExtras extras;
  extras.nettype = 3;  // "LTE": the configuration's rates apply
  engine::SetEngineExtras(extras);
}

}  // namespace varno_testing
