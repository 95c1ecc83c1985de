/*
 * Checks UniqueFd against real pipe descriptors: the holder closes its descriptor when it goes, a
 * move assignment closes the descriptor it replaces, a reset of an empty holder closes nothing,
 * and release hands the descriptor back still open.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace varnel::platform {
namespace {

// F_GETFD fails on a descriptor number that is not open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each end of a fresh pipe; both still open.
std::pair<int, int> freshPipe() {
  int ends[2] = {-1, -1};
  // A failed pipe is recorded but not fatal, so the test carries on with -1 ends.
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {ends[0], ends[1]};
}

TEST(UniqueFd, TheHolderClosesItsDescriptorOnceWhenItGoes) {
  const auto [read_end, write_end] = freshPipe();
  {
    UniqueFd held(read_end);
    EXPECT_TRUE(held.valid());
    EXPECT_EQ(held.get(), read_end);
  }
  EXPECT_FALSE(isOpen(read_end));
  ::close(write_end);
}

TEST(UniqueFd, AMoveHandsTheDescriptorOverAndTheOneItReplacesIsClosed) {
  const auto [first, first_other] = freshPipe();
  const auto [second, second_other] = freshPipe();
  UniqueFd from(first);
  UniqueFd to(second);
  to = std::move(from);
  EXPECT_FALSE(from.valid());
  EXPECT_EQ(to.get(), first);
  EXPECT_FALSE(isOpen(second));
  EXPECT_TRUE(isOpen(first));
  UniqueFd moved(std::move(to));
  EXPECT_FALSE(to.valid());
  moved.reset();
  EXPECT_FALSE(isOpen(first));
  // Nothing left to close, and a reset of nothing closes nothing (a
  // descriptor opened meanwhile keeps its number).
  const int reused = ::dup(first_other);
  moved.reset();
  EXPECT_TRUE(isOpen(reused));
  for (int fd : {reused, first_other, second_other}) ::close(fd);
}

TEST(UniqueFd, AReleasedDescriptorStaysOpen) {
  const auto [read_end, write_end] = freshPipe();
  int released = -1;
  {
    UniqueFd held(read_end);
    released = held.release();
    EXPECT_FALSE(held.valid());
  }
  EXPECT_EQ(released, read_end);
  EXPECT_TRUE(isOpen(read_end));
  ::close(read_end);
  ::close(write_end);
}

}  // namespace
}  // namespace varnel::platform
