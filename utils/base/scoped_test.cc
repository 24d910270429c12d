/*
 * Checks when the owning wrappers let go of what they hold, by asking the kernel whether a
 * descriptor number is still open and by counting calls of a free function.
 */
#include "utils/base/scoped.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace utils {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ScopedFdTest, ClosesOnceWhenItGoesAwayOrIsReset) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    ScopedFd owner(fd);
    ScopedFd moved = std::move(owner);
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), fd);
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));

  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ScopedFd owner(second);
  owner.reset();
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(owner.valid());

  int third = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ScopedFd kept(third);
  EXPECT_EQ(kept.release(), third);
  EXPECT_TRUE(IsOpen(third));
  ::close(third);
}

int frees = 0;
void CountingFree(int* p) {
  ++frees;
  delete p;
}

TEST(CHandleTest, FreesWithTheGivenFunction) {
  // The counter is global, so a repeated run in the same process would otherwise start from the
  // old count.
  frees = 0;
  { CHandle<int, CountingFree> handle(new int(7)); }
  { CHandle<int, CountingFree> empty; }
  // One, not two: unique_ptr skips its deleter for a null pointer.
  EXPECT_EQ(frees, 1);
}

}  // namespace
}  // namespace utils
