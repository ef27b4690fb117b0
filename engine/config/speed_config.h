// The maximum-speed configuration file, "<storage>/config.json" ("/sdcard/
// config.json" on the device): per network type, the maximum upload and
// download speed in kilobits per second that the pulse test sends at.
//
//   { "LTE": { "maxUpSpeed": 20000, "maxDownSpeed": 100000 }, "WIFI": {...} }
//
// Network types: 0 "WIFI", 1 "2G", 2 "3G", 3 "LTE", 4 "CA", 5 "5G"; keys are
// matched ignoring case. A SpeedConfig is used by one thread at a time.
#ifndef VARNO_ENGINE_CONFIG_SPEED_CONFIG_H_
#define VARNO_ENGINE_CONFIG_SPEED_CONFIG_H_

#include <cstdint>
#include <string>

#include "engine/config/json_reader.h"

namespace engine {

class SpeedConfig {
 public:
  // The device's file: platform::StorageDir() + "config.json".
  SpeedConfig();
  explicit SpeedConfig(std::string path);

  SpeedConfig(const SpeedConfig&) = delete;
  SpeedConfig& operator=(const SpeedConfig&) = delete;

  // Reads and parses the file. 0 on success; -1 when the file is missing,
  // empty or cannot be opened; -2 when no buffer for it could be had; -3
  // when it is not JSON the reader accepts. Each failure is logged.
  int load();

  // Kilobits per second for `networkType`; 0 for an unknown type, when
  // nothing is loaded, or when the entry or the key is missing.
  int32_t GetMaxUpSpeed(int networkType) const;
  int32_t GetMaxDownSpeed(int networkType) const;

  const std::string& path() const { return path_; }

 private:
  int32_t Lookup(const char* function, const char* speedKey, int networkType) const;

  std::string path_;
  json::NodePtr root_;  // null until load() succeeded
};

// Direction 1: upload; any other: download.
constexpr int kSpeedDirectionUp = 1;

// Bytes per second for the pulse test: loads the device's file and returns
// the maximum upload (direction 1) or download speed × 125; 0 when the file
// could not be loaded or holds no entry.
int64_t maxSpeedBytes(int networkType, int direction);

}  // namespace engine

#endif  // VARNO_ENGINE_CONFIG_SPEED_CONFIG_H_
