#include "engine/config/speed_config.h"

#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "logging/ts_print.h"
#include "platform/platform.h"

namespace engine {
namespace {

constexpr const char kFileName[] = "config.json";

// Larger files are refused like a failed allocation. The real file holds a
// few hundred bytes; the bound keeps size + 1 from overflowing (a directory
// at the path measures as 2^63 - 1 bytes) and keeps a 32-bit device from
// trying to allocate its whole address space.
constexpr int64_t kMaxFileBytes = 1 << 20;

// Indexed by network type.
constexpr const char* kNetworkKeys[] = {"WIFI", "2G", "3G", "LTE", "CA", "5G"};
constexpr int kNetworkTypes = sizeof(kNetworkKeys) / sizeof(kNetworkKeys[0]);

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

SpeedConfig::SpeedConfig() : SpeedConfig(platform::StorageDir() + kFileName) {}

SpeedConfig::SpeedConfig(std::string path) : path_(std::move(path)) {}

int SpeedConfig::load() {
  int64_t size = getFileSize(path_.c_str());
  if (size <= 0) {
    TSPrint("json size is 0\n");
    return -1;
  }
  std::unique_ptr<FILE, FileCloser> file(fopen(path_.c_str(), "rb"));
  if (!file) {
    TSPrint("fopen fail\n");
    return -1;
  }
  std::unique_ptr<char[]> text;
  if (size <= kMaxFileBytes) text.reset(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
  if (!text) {
    TSPrint("malloc fail\n");
    return -2;
  }
  // The file may have changed since it was measured: read at most what the
  // buffer holds and parse what was read.
  size_t length = 0;
  while (length < static_cast<size_t>(size)) {
    size_t n = fread(text.get() + length, 1, static_cast<size_t>(size) - length, file.get());
    if (n == 0) break;
    length += n;
  }
  file.reset();
  text[length] = '\0';
  TSPrint("Json Buffer:\n%s\n", text.get());
  json::NodePtr root = json::parse(text.get(), length);
  text.reset();
  if (!root) {
    TSPrint("Json Parse Fail\n");
    return -3;
  }
  root_ = std::move(root);
  return 0;
}

int32_t SpeedConfig::GetMaxUpSpeed(int networkType) const {
  return Lookup("GetMaxUpSpeed", "maxUpSpeed", networkType);
}

int32_t SpeedConfig::GetMaxDownSpeed(int networkType) const {
  return Lookup("GetMaxDownSpeed", "maxDownSpeed", networkType);
}

int32_t SpeedConfig::Lookup(const char* function, const char* speedKey, int networkType) const {
  if (networkType < 0 || networkType >= kNetworkTypes) return 0;
  int32_t value = 0;
  if (!root_) {
    TSPrint("Json null\n");
  } else {
    const json::Node* entry = json::getObjectItem(root_.get(), kNetworkKeys[networkType]);
    const json::Node* speed = json::getObjectItem(entry, speedKey);
    if (speed != nullptr) value = speed->int_value;
  }
  TSPrint("%s type:%d, value:%d\n", function, networkType, value);
  return value;
}

int64_t maxSpeedBytes(int networkType, int direction) {
  SpeedConfig config;
  if (config.load() != 0) return 0;
  int32_t kbps = direction == kSpeedDirectionUp ? config.GetMaxUpSpeed(networkType)
                                                : config.GetMaxDownSpeed(networkType);
  return static_cast<int64_t>(kbps) * 125;
}

}  // namespace engine
