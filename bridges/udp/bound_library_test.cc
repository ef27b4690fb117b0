/*
 * Loads real shared objects and checks both the outcome and the log. Each test logs into its own
 * temporary directory, and /proc/self/maps shows whether a library is still in the process.
 */
#include "bridges/udp/bound_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace bridge::udp {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The maps file lists resolved paths, so links in `path` are resolved before the search. A file
// that does not exist counts as not mapped.
bool Mapped(const std::string& path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return false;
  return ReadFile("/proc/self/maps").find(real) != std::string::npos;
}

class LauncherLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/varno-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    platform::SetStorageDirForTesting(dir_ + "/");
  }
  void TearDown() override {
    // The log goes first: rmdir removes only an empty directory.
    unlink((dir_ + "/libudpjni.log").c_str());
    rmdir(dir_.c_str());
  }
  std::string Log() const { return ReadFile(dir_ + "/libudpjni.log"); }

  std::string dir_;
};

TEST_F(LauncherLibraryTest, BindsTheFourEntryPoints) {
  auto lib = LauncherLibrary::Load(MOLBRAST_PATH);
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(lib->pUP301, nullptr);
  EXPECT_NE(lib->pUP302, nullptr);
  EXPECT_NE(lib->pUP401, nullptr);
  EXPECT_NE(lib->pUP501, nullptr);
  EXPECT_EQ(lib->pUP302(), 0);  // no run: nothing to stop
  std::string log = Log();
  EXPECT_NE(log.find("PUP301......"), std::string::npos);
  EXPECT_NE(log.find("PUP501......"), std::string::npos);
  EXPECT_EQ(log.find("so err"), std::string::npos);
  EXPECT_TRUE(Mapped(MOLBRAST_PATH));
  // This was the last owner, so the destructor closes the library.
  lib.reset();
  EXPECT_FALSE(Mapped(MOLBRAST_PATH));
}

TEST_F(LauncherLibraryTest, MissingFileIsRefused) {
  EXPECT_EQ(LauncherLibrary::Load((dir_ + "/none.so").c_str()), nullptr);
  // A null path returns before anything is logged; the line checked below comes from the missing
  // file.
  EXPECT_EQ(LauncherLibrary::Load(nullptr), nullptr);
  EXPECT_NE(Log().find("init lib...fullPathName=[" + dir_ + "/none.so],error=["),
            std::string::npos);
}

TEST_F(LauncherLibraryTest, LibraryWithoutUP501IsRefusedAndUnloaded) {
  EXPECT_EQ(LauncherLibrary::Load(PARTIAL_LAUNCHER_PATH), nullptr);
  std::string log = Log();
  size_t last = log.find("PUP501......");
  ASSERT_NE(last, std::string::npos);
  // Searching from the last name's position also proves the order: the failure is logged after
  // UP501 was tried.
  EXPECT_NE(log.find("so err......", last), std::string::npos);
  EXPECT_FALSE(Mapped(PARTIAL_LAUNCHER_PATH));
}

}  // namespace
}  // namespace bridge::udp
