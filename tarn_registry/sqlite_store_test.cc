/*
 * Checks on a real file system that opening for reading creates nothing, while the first open for
 * writing makes the missing folders and the file with owner-only modes.
 */
#include "tarn_registry/sqlite_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tarn_registry/registry.h"
#include "tarn_registry/test_stores.h"
#include "tests/util/test_util.h"

namespace tarn::registry {
namespace {

using testing::ScratchDir;

unsigned ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type bits, so folders and files compare by permissions alone.
  return info.st_mode & 07777;
}

TEST(SqliteStoreTest, CreatedPrivateOnFirstWriteOnly) {
  ScratchDir scratch;
  const std::string path = scratch.path() + "/a/b/machines.db";
  {
    auto store = OpenOrFail(path, OpenMode::kRead);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Empty(), true);
  }
  // The outermost missing folder is enough to check: without it neither b nor the file can exist.
  EXPECT_FALSE(std::filesystem::exists(scratch.path() + "/a"));

  ::umask(0);  // what the tool asks for, not what the umask leaves
  auto store = OpenOrFail(path, OpenMode::kWrite);
  ::umask(022);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(ModeOf(scratch.path() + "/a"), 0700u);
  EXPECT_EQ(ModeOf(scratch.path() + "/a/b"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
}

}  // namespace
}  // namespace tarn::registry
