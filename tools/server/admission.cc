/*
 * Two pairs of calls keep the counts. Connect charges a peer's address and prefix and Disconnect
 * gives them back; StartTest charges a test and the connection total and EndTest gives those back.
 * A refusal counts nothing, so the releasing call belongs only after a "" from its partner. The
 * rate buckets stand apart: a spent token returns with time, not with Disconnect, and Prune only
 * removes buckets whose loss changes nothing.
 */
#include "tools/server/admission.h"

#include <algorithm>
#include <cstring>

namespace server {
namespace {

void Decrement(std::unordered_map<std::string, int>* counts, const std::string& key) {
  auto it = counts->find(key);
  // Erasing at zero is what makes tests_.size() the number of running tests, which StartTest
  // compares with its limit. An unknown key is ignored.
  if (it != counts->end() && --it->second <= 0) counts->erase(it);
}

}  // namespace

PeerKey KeyOf(const sockaddr_storage& peer) {
  PeerKey key;
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    const char* bytes = reinterpret_cast<const char*>(&in6.sin6_addr);
    // An IPv4 client on a dual-stack socket counts as that IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      // A mapped address keeps its IPv4 part in the last 4 of 16 bytes, in the same network order
      // as sin_addr, so both branches give equal keys.
      key.address.assign(bytes + 12, 4);
    } else {
      key.address.assign(bytes, 16);
    }
  } else {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    key.address.assign(reinterpret_cast<const char*>(&in.sin_addr), 4);
  }
  key.prefix = key.address.substr(0, key.address.size() == 4 ? 3 : 7);  // /24, /56
  return key;
}

std::string Admission::Connect(const PeerKey& key, int64_t now_ms) {
  ts::MutexLock lock(&mutex_);
  if (limits_.connectRate > 0) {
    // emplace leaves a known prefix's bucket alone and starts a new one full: at connectRate 5,
    // ten connections pass at once, then one every 200 ms.
    auto placed = buckets_.emplace(key.prefix, Bucket{Burst(), now_ms});
    Bucket& b = placed.first->second;
    b.tokens = std::min(
        Burst(), b.tokens + static_cast<double>(now_ms - b.lastMs) / 1000.0 * limits_.connectRate);
    b.lastMs = now_ms;
    if (b.tokens < 1) return "connect-rate";
    // The token is spent before the count limits are checked, so a connection refused below has
    // still used it.
    b.tokens -= 1;
  }
  auto address = per_address_.find(key.address);
  if (limits_.perAddress > 0 && address != per_address_.end() &&
      address->second >= limits_.perAddress)
    return "max-per-ip";
  auto prefix = per_prefix_.find(key.prefix);
  if (limits_.perPrefix > 0 && prefix != per_prefix_.end() && prefix->second >= limits_.perPrefix)
    return "max-per-prefix";
  ++per_address_[key.address];
  ++per_prefix_[key.prefix];
  return "";
}

void Admission::Disconnect(const PeerKey& key) {
  ts::MutexLock lock(&mutex_);
  Decrement(&per_address_, key.address);
  Decrement(&per_prefix_, key.prefix);
}

std::string Admission::TestKey(const PeerKey& key, uint32_t client_id) {
  std::string k = key.address;
  k.append(reinterpret_cast<const char*>(&client_id), sizeof(client_id));
  return k;
}

std::string Admission::StartTest(const PeerKey& key, uint32_t client_id) {
  ts::MutexLock lock(&mutex_);
  if (limits_.connections > 0 && connections_ >= limits_.connections) return "max-connections";
  const std::string k = TestKey(key, client_id);
  auto it = tests_.find(k);
  if (it == tests_.end()) {
    // Only a new test meets this limit; a further connection of a running one just raises its
    // count.
    if (limits_.tests > 0 && static_cast<int>(tests_.size()) >= limits_.tests)
      return "max-sessions";
    it = tests_.emplace(k, 0).first;
  }
  ++it->second;
  ++connections_;
  return "";
}

void Admission::EndTest(const PeerKey& key, uint32_t client_id) {
  ts::MutexLock lock(&mutex_);
  Decrement(&tests_, TestKey(key, client_id));
  --connections_;
}

void Admission::Prune(int64_t now_ms) {
  ts::MutexLock lock(&mutex_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    const double tokens = it->second.tokens + static_cast<double>(now_ms - it->second.lastMs) /
                                                  1000.0 * limits_.connectRate;
    // Connect would create a missing bucket full, so dropping a full one does not change what it
    // answers.
    it = tokens >= Burst() ? buckets_.erase(it) : std::next(it);
  }
}

int Admission::tests() const {
  ts::MutexLock lock(&mutex_);
  return static_cast<int>(tests_.size());
}

int Admission::connections() const {
  ts::MutexLock lock(&mutex_);
  return connections_;
}

}  // namespace server
