#include "transfer/common/file_size.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "testing/temp_dir.h"

namespace xfer {
namespace {

using varno_testing::TempDir;

// A sparse file of `size` bytes: no disk space used. The 64-bit calls, so
// that a 32-bit build (off_t of 32 bits) can make files above 2 GiB too.
bool MakeSparse(const std::string& path, int64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate64(fd, static_cast<off64_t>(size)) == 0;
  close(fd);
  return ok;
}

TEST(FileSizeTest, SizesOfFiles) {
  TempDir dir("filesize");
  ASSERT_TRUE(varno_testing::WriteFile(dir.File("empty"), ""));
  ASSERT_TRUE(varno_testing::WriteFile(dir.File("small"), std::string(1234, 'z')));
  EXPECT_EQ(FileSize(dir.File("empty")), 0);
  EXPECT_EQ(FileSize(dir.File("small")), 1234);
  EXPECT_EQ(FileSize(dir.File("missing")), -1);
  EXPECT_EQ(FileSize(dir.path()), -1);
  EXPECT_EQ(FileSize(static_cast<const char*>(nullptr)), -1);
}

TEST(FileSizeTest, TwoGibibytesDoNotFitThePosition) {
  TempDir dir("filesize");
  ASSERT_TRUE(MakeSparse(dir.File("largest"), 2147483647LL));
  ASSERT_TRUE(MakeSparse(dir.File("too_large"), 2147483648LL));
  EXPECT_EQ(FileSize(dir.File("largest")), 2147483647LL);
  EXPECT_EQ(FileSize(dir.File("too_large")), -1);
}

}  // namespace
}  // namespace xfer
