// Who may connect and be served: connections counted per address and per
// prefix (a /24 of IPv4, a /56 of IPv6: what one client network usually
// holds), new connections per prefix paced by a token bucket, and the
// tests and connections served at once. A test is the connections of one
// client id from one address (an engine test opens one per stream), so
// --max-sessions counts tests as its help says. With the defaults, 64
// addresses each holding all they may hold (16 connections, 16 tests)
// fill 1024 of the 1200 connections: a new client still finds room.
//
// Every count lives only while something counts in it: the maps hold an
// entry per address, prefix and test being served, and a rate bucket per
// prefix until it is full again (Prune), so they grow with what is served,
// never with what clients send.
//
// Threads: every method from any thread (one mutex).
#ifndef VARNO_TOOLS_SERVER_ADMISSION_H_
#define VARNO_TOOLS_SERVER_ADMISSION_H_

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace server {

// The address (4 or 16 bytes) and its prefix (3 or 7 bytes) as map keys.
struct PeerKey {
  std::string address;
  std::string prefix;
};
PeerKey KeyOf(const sockaddr_storage& peer);

class Admission {
 public:
  struct Limits {
    int perAddress = 0;  // connections; 0 = no limit
    int perPrefix = 0;
    double connectRate = 0;  // new connections a second per prefix; 0 = no limit
    int tests = 0;           // tests served at once
    int connections = 0;     // connections served at once
  };
  explicit Admission(const Limits& limits) : limits_(limits) {}

  // A new connection: "" when it is taken (and counted until Disconnect),
  // else the refusal: "max-per-ip", "max-per-prefix", "connect-rate".
  std::string Connect(const PeerKey& key, int64_t now_ms);
  void Disconnect(const PeerKey& key);
  // A connection with its hello becomes part of test (address, client id):
  // "" when it is served (until EndTest), else "max-sessions" or
  // "max-connections".
  std::string StartTest(const PeerKey& key, uint32_t client_id);
  void EndTest(const PeerKey& key, uint32_t client_id);
  // Drops the rate buckets that have filled up again.
  void Prune(int64_t now_ms);
  int tests() const;
  int connections() const;

 private:
  struct Bucket {
    double tokens = 0;
    int64_t lastMs = 0;
  };
  double Burst() const { return limits_.connectRate * 2; }
  static std::string TestKey(const PeerKey& key, uint32_t client_id);

  const Limits limits_;
  mutable ts::Mutex mutex_;
  std::unordered_map<std::string, int> per_address_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, int> per_prefix_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mutex_);  // by prefix
  std::unordered_map<std::string, int> tests_ GUARDED_BY(mutex_);       // connections by test
  int connections_ GUARDED_BY(mutex_) = 0;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_ADMISSION_H_
