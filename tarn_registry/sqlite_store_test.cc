#include "tarn_registry/sqlite_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tarn_registry/registry.h"
#include "tests/util/test_util.h"

namespace tarn::registry {
namespace {

using testing::ScratchDir;

unsigned ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::unique_ptr<Store> OpenOrFail(const std::string& path, OpenMode mode) {
  auto store = OpenSqliteStore(path, mode);
  EXPECT_TRUE(store.has_value()) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

TEST(SqliteStoreTest, CreatedPrivateOnFirstWriteOnly) {
  ScratchDir scratch;
  const std::string path = scratch.path() + "/a/b/machines.db";
  {
    auto store = OpenOrFail(path, OpenMode::kRead);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Empty(), true);
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.path() + "/a"));

  ::umask(0);  // what the tool asks for, not what the umask leaves
  auto store = OpenOrFail(path, OpenMode::kWrite);
  ::umask(022);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(ModeOf(scratch.path() + "/a"), 0700u);
  EXPECT_EQ(ModeOf(scratch.path() + "/a/b"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(SqliteStoreTest, RowsComeBackByteForByte) {
  ScratchDir scratch;
  const std::string path = scratch.path() + "/machines.db";
  auto store = OpenOrFail(path, OpenMode::kWrite);
  ASSERT_NE(store, nullptr);

  const Identity odd{std::string("ab\0\xff", 4), std::nullopt};
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value()) << write.error().message;
  auto a =
      store->InsertMachine(MachineRow{0, "a", odd, "2026-01-01T00:00:00Z"});
  auto b = store->InsertMachine(
      MachineRow{0, "b", {std::nullopt, "00:1a:2b:3c:4d:5e"}, "t"});
  ASSERT_TRUE(a && b);
  ObservationRow observation{
      0,
      *a,
      "t1",
      "new",
      "code",
      {std::string("ab\0\xff", 4), "", "10.0.0.2", std::string("x\0y", 3)},
      "k",
      "w1,w2",
      ""};
  auto o = store->InsertObservation(observation);
  ASSERT_TRUE(o.has_value()) << o.error().message;
  ASSERT_TRUE(write->Commit().has_value());

  // Another connection sees the same bytes.
  auto reader = OpenOrFail(path, OpenMode::kRead);
  ASSERT_NE(reader, nullptr);
  auto found = reader->FindSharing(odd);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].identity, odd);
  EXPECT_EQ((*found)[0].label, "a");
  observation.id = *o;
  EXPECT_EQ(reader->LastObservation(*a).value(), observation);
  // An empty element is no NULL: it matches nothing.
  EXPECT_EQ(reader->FindSharing(Identity{"", std::nullopt})->size(), 0u);
  EXPECT_EQ(reader->FindSharing(Identity{std::nullopt, "00:1a:2b:3c:4d:5e"})
                ->at(0)
                .label,
            "b");
}

TEST(SqliteStoreTest, ForgettingRemovesTheObservationsToo) {
  ScratchDir scratch;
  auto store = OpenOrFail(scratch.path() + "/machines.db", OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  Received received{"code",
                    {"4c4c4544-0042-3510-8053-b7c04f4e3232",
                     "00:1a:2b:3c:4d:5e", "10.0.0.2", "203.0.113.7"},
                    "k",
                    ""};
  {
    auto write = Transaction::Write(*store);
    ASSERT_TRUE(write.has_value());
    auto first = Enroll(*store, "a", received, {}, "t1");
    received.elements.internal_address = "10.0.0.3";
    auto again = Enroll(*store, "a", received, {}, "t2");
    ASSERT_TRUE(first && again);
    EXPECT_EQ(again->decision.verdict, Verdict::kSeen);
    EXPECT_EQ(again->changed, kInternalAddress);
    ASSERT_TRUE(write->Commit().has_value());
  }
  {
    // Undone when the transaction goes without a commit.
    auto write = Transaction::Write(*store);
    ASSERT_TRUE(write.has_value());
    ASSERT_TRUE(store->ForgetLabel("a").value());
  }
  EXPECT_FALSE(store->Empty().value());
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value());
  EXPECT_TRUE(store->ForgetLabel("a").value());
  EXPECT_FALSE(store->ForgetLabel("a").value());
  ASSERT_TRUE(write->Commit().has_value());
  EXPECT_TRUE(store->Empty().value());
}

}  // namespace
}  // namespace tarn::registry
