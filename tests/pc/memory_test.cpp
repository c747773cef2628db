// The heaps and their failure seam.
#include <gtest/gtest.h>

#include <cstring>

#include "pc/dos.h"
#include "pc/test_seams.h"

namespace {

// Allocates and frees on the near and far heaps and checks the results through a count of live
// blocks and a counter that makes allocations fail. Both heaps share that count and that counter,
// so a test may mix them freely. The fixture resets before and after each test, which frees
// leftover blocks and disarms the failure counter; without it one test's setting would make the
// next one fail.
class memory : public ::testing::Test {
protected:
    void SetUp() override { pc::test::reset(); }
    void TearDown() override { pc::test::reset(); }
};

TEST_F(memory, blocks_are_usable_and_counted_until_freed) {
    // 65535 is the largest size 16 bits can hold; the far block of 200000 is well beyond it.
    auto* near = static_cast<char*>(dos::malloc(65535));
    auto* far = static_cast<char*>(dos::farmalloc(200000));
    ASSERT_NE(near, nullptr);
    ASSERT_NE(far, nullptr);
    // Filling both blocks to the last byte touches their whole size, not just the pointers.
    std::memset(near, 1, 65535);
    std::memset(far, 2, 200000);
    EXPECT_EQ(pc::test::live_blocks(), 2);
    dos::free(near);
    EXPECT_EQ(pc::test::live_blocks(), 1);
    dos::farfree(far);
    EXPECT_EQ(pc::test::live_blocks(), 0);
}

TEST_F(memory, fail_after_n_fails_that_one_and_all_after_near_and_far) {
    pc::test::fail_allocations_after(2);
    void* a = dos::malloc(16);
    void* b = dos::farmalloc(16);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(dos::malloc(16), nullptr);
    EXPECT_EQ(dos::farmalloc(16), nullptr);
    // Even one byte is refused: once the count has run out, failing goes on until the seam is set
    // again.
    EXPECT_EQ(dos::malloc(1), nullptr);
    EXPECT_EQ(pc::test::live_blocks(), 2);
    // A negative count turns the failures off.
    pc::test::fail_allocations_after(-1);
    void* c = dos::malloc(16);
    EXPECT_NE(c, nullptr);
    dos::free(a);
    dos::farfree(b);
    dos::free(c);
}

TEST_F(memory, fail_after_zero_fails_the_next_allocation) {
    pc::test::fail_allocations_after(0);
    EXPECT_EQ(dos::farmalloc(1), nullptr);
    EXPECT_EQ(pc::test::live_blocks(), 0);
}

TEST_F(memory, zero_bytes_is_a_block_of_its_own_and_null_frees_nothing) {
    void* a = dos::malloc(0);
    void* b = dos::malloc(0);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(pc::test::live_blocks(), 2);
    dos::free(nullptr);
    dos::farfree(nullptr);
    dos::free(a);
    dos::free(b);
    EXPECT_EQ(pc::test::live_blocks(), 0);
}

TEST_F(memory, a_block_freed_twice_is_not_given_to_the_host_again) {
    void* a = dos::malloc(8);
    void* b = dos::malloc(8);
    dos::free(a);
    // The first free has already dropped the block from the live count, so the second must leave
    // the count at 1 for b.
    dos::free(a);  // the host heap would abort or corrupt here
    EXPECT_EQ(pc::test::live_blocks(), 1);
    dos::free(b);
    EXPECT_EQ(pc::test::live_blocks(), 0);
}

TEST_F(memory, reset_gives_back_every_block_left_allocated) {
    dos::malloc(32);
    dos::farmalloc(32);
    // Left armed on purpose: the allocation after the reset succeeds only if reset disarms the
    // seam as well as freeing the blocks.
    pc::test::fail_allocations_after(0);
    pc::test::reset();
    EXPECT_EQ(pc::test::live_blocks(), 0);
    void* a = dos::malloc(4);
    EXPECT_NE(a, nullptr);
    dos::free(a);
}

}  // namespace
