/*
 * Checks how the speed file is loaded, looked up and converted to bytes per second, using real
 * files in a temporary storage directory. Each test writes config.json there, calls SpeedConfig or
 * maxSpeedBytes, and compares the return values with what the log file received. The log matters
 * as much as the values: several failures share a return code or a 0 result and differ only in
 * their message. Tests that need a clean log or path must clear it themselves between cases.
 */
#include "engine/config/speed_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/testing/temp_storage_dir.h"

namespace {

using engine::maxSpeedBytes;
using engine::SpeedConfig;

// Each entry exercises a different reading rule: odd key case, a number beyond 32 bits, a
// fraction, a missing key, an entry that is no object, a string, a boolean and a negative number.
constexpr const char kConfig[] = R"({
  "lTe": {"maxUpSpeed": 20000, "maxDownSpeed": 100000},
  "wifi": {"maxUpSpeed": 3000000000, "maxDownSpeed": 50000.9},
  "2G": {"maxDownSpeed": 200},
  "3G": 7,
  "5g": {"MAXUPSPEED": 900000, "maxDownSpeed": "fast"},
  "CA": {"maxUpSpeed": true, "maxDownSpeed": -5}
}
)";

// A temporary storage directory per test; the log lands there too.
class SpeedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would make ConfigPath a relative name in the working directory, so the test
    // stops here.
    ASSERT_FALSE(storage_.path().empty());
    dir_ = storage_.path();
  }
  std::string ConfigPath() const { return dir_ + "config.json"; }
  void WriteConfig(const std::string& content) {
    std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good());
  }
  std::string Log() { return storage_.Read("tsxxx.txt"); }
  // Removes the log so that a later match can only come from the current case.
  void ClearLog() { unlink((dir_ + "tsxxx.txt").c_str()); }
  varno_testing::TempStorageDir storage_;
  std::string dir_;
};

TEST_F(SpeedConfigTest, LoadFailuresAreLoggedAndLeaveEveryLookupZero) {
  enum Setup { kMissing, kContent, kDirectory, kHuge };
  struct Case {
    const char* what;
    Setup setup;
    std::string content;
    int rc;
    const char* log;
  } cases[] = {
      {"missing file", kMissing, "", -1, "json size is 0\n"},
      {"empty file", kContent, "", -1, "json size is 0\n"},
      {"directory at the path", kDirectory, "", -1, "json size is 0\n"},
      {"file above 1 MiB", kHuge, "", -2, "malloc fail\n"},
      {"not JSON", kContent, "LTE=20000\n", -3, "Json Parse Fail\n"},
      {"truncated", kContent, "{\"LTE\": {\"maxUpSpeed\": 20000", -3, "Json Parse Fail\n"},
      {"trailing comma", kContent, "{\"LTE\": {\"maxUpSpeed\": 20000,}}", -3, "Json Parse Fail\n"},
      {"deeply nested", kContent, std::string(200000, '[') + std::string(200000, ']'), -3,
       "Json Parse Fail\n"},
      {"deeply nested objects", kContent,
       [] {
         // Balanced, well-formed text of 800001 bytes: 100000 times 7 for the openings, 1 for the
         // value, 100000 for the closings. That is below the 1 MiB bound, so the case reaches the
         // parser instead of ending with -2.
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"LTE\":";
         return s + "1" + std::string(100000, '}');
       }(),
       -3, "Json Parse Fail\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case left either a file or a directory, or nothing. Whichever call does not fit
    // simply fails, and its result is ignored.
    unlink(ConfigPath().c_str());
    rmdir(ConfigPath().c_str());
    ClearLog();
    switch (c.setup) {
      case kMissing: break;
      case kContent: WriteConfig(c.content); break;
      case kDirectory: ASSERT_EQ(mkdir(ConfigPath().c_str(), 0755), 0); break;
      case kHuge:
        // truncate needs an existing file, which it then extends with zero bytes to 2 MiB, twice
        // the accepted size.
        WriteConfig("{}");
        ASSERT_EQ(truncate(ConfigPath().c_str(), 2 << 20), 0);
        break;
    }
    // The default constructor is used so that the check below also covers how the storage path is
    // put together.
    SpeedConfig config;
    EXPECT_EQ(config.path(), ConfigPath());
    EXPECT_EQ(config.load(), c.rc);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    for (int type = 0; type <= 5; ++type) {
      EXPECT_EQ(config.GetMaxUpSpeed(type), 0);
      EXPECT_EQ(config.GetMaxDownSpeed(type), 0);
    }
    // After a failed load the tree is null, so the lookups log this line and still log their value
    // line.
    EXPECT_NE(Log().find("Json null\n"), std::string::npos);
    EXPECT_NE(Log().find("GetMaxDownSpeed type:5, value:0\n"), std::string::npos);
    EXPECT_EQ(maxSpeedBytes(3, 1), 0);
    EXPECT_EQ(maxSpeedBytes(3, 0), 0);
  }
}

TEST_F(SpeedConfigTest, LoadLogsTheTextAndLookupsFollowTheFile) {
  WriteConfig(kConfig);
  SpeedConfig config(ConfigPath());
  ASSERT_EQ(config.load(), 0);
  EXPECT_NE(Log().find(std::string("Json Buffer:\n") + kConfig + "\n"), std::string::npos);

  struct Case {
    int type;
    int32_t up, down;
  } cases[] = {
      {0, 2147483647, 50000},  // 3e9 is a large number: the 32-bit value is clamped
      {1, 0, 200},             // missing speed key
      {2, 0, 0},               // entry is not an object
      {3, 20000, 100000},      // "lTe" matches "LTE"
      {4, 1, -5},              // true reads as 1; negatives are kept
      {5, 900000, 0},          // speed key case-insensitive; a string reads as 0
      {6, 0, 0},               // unknown network types
      {-1, 0, 0},
      {1000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(config.GetMaxUpSpeed(c.type), c.up);
    EXPECT_EQ(config.GetMaxDownSpeed(c.type), c.down);
  }
  std::string log = Log();
  EXPECT_NE(log.find("GetMaxUpSpeed type:3, value:20000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GetMaxDownSpeed type:4, value:-5\n"), std::string::npos) << log;
  // Unknown types are answered before the tree is looked at.
  EXPECT_EQ(log.find("type:6"), std::string::npos);
  // The range check in Lookup returns before either of its log calls, so no line may mention these
  // types.
  EXPECT_EQ(log.find("type:-1"), std::string::npos);
  EXPECT_EQ(log.find("Json null"), std::string::npos);
}

TEST_F(SpeedConfigTest, MaxSpeedBytesReadsTheStorageFile) {
  // No file has been written yet, so the load inside maxSpeedBytes fails and the speed is 0.
  EXPECT_EQ(maxSpeedBytes(3, 1), 0);
  EXPECT_NE(Log().find("json size is 0\n"), std::string::npos);

  WriteConfig(kConfig);
  struct Case {
    int type, direction;
    int64_t bytes;
  } cases[] = {
      {3, 1, 2500000},             // 20000 kbit/s up
      {3, 0, 12500000},            // 100000 kbit/s down
      {3, 2, 12500000},            // any direction but 1 is download
      {0, 1, 2147483647LL * 125},  // no 32-bit overflow on the way to bytes
      {4, 0, -625},
      {2, 1, 0},
      {6, 1, 0},
  };
  // Every call builds its own SpeedConfig and reads the file again, so the rows do not depend on
  // each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << c.direction);
    EXPECT_EQ(maxSpeedBytes(c.type, c.direction), c.bytes);
  }
}

TEST_F(SpeedConfigTest, ALoadedTreeIsKeptUntilTheNextSuccessfulLoad) {
  WriteConfig(kConfig);
  SpeedConfig config(ConfigPath());
  ASSERT_EQ(config.load(), 0);
  WriteConfig("{\"LTE\":{\"maxUpSpeed\":1}}");
  ASSERT_EQ(config.load(), 0);
  EXPECT_EQ(config.GetMaxUpSpeed(3), 1);
  // The second file has no maxDownSpeed. A result of 0 rather than 100000 shows that a load
  // replaces the whole tree and does not merge into it.
  EXPECT_EQ(config.GetMaxDownSpeed(3), 0);
  WriteConfig("{");
  // load() assigns the tree only after a successful parse, so this failure leaves the value 1 from
  // the second file in place.
  EXPECT_EQ(config.load(), -3);
  EXPECT_EQ(config.GetMaxUpSpeed(3), 1);
}

}  // namespace
