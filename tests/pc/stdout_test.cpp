// Standard output without a display: unbuffered, straight to descriptor 1.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "pc/dos.h"
#include "pc/test_seams.h"

namespace {

// Checks the text that printf and puts send out, once through the capture seam and twice on the
// real descriptor 1. Those two tests redirect or close that descriptor, so they save a duplicate
// first and put it back before they check results: the test framework reports on the same
// descriptor.
class standard_output : public ::testing::Test {
protected:
    void SetUp() override { pc::test::reset(); }
    void TearDown() override { pc::test::reset(); }
};

TEST_F(standard_output, capture_holds_printf_and_puts_in_order) {
    pc::test::capture_stdout(true);
    // The result is the length of the formatted text, 50 characters with 20 in place of %d.
    EXPECT_EQ(dos::printf("Error:  Out of buffers (%d) in function %s.", 20, "save_text"), 50);
    EXPECT_GE(dos::puts("\nError in restore_window"), 0);
    EXPECT_EQ(pc::test::take_stdout(),
              "Error:  Out of buffers (20) in function save_text.\nError in restore_window\n");
    // Taking the text also empties the capture.
    EXPECT_EQ(pc::test::take_stdout(), "");
    // The screen is not where standard output goes.
    EXPECT_EQ(pc::test::row_text(1), std::string(80, ' '));
}

TEST_F(standard_output, goes_to_descriptor_1_before_the_call_returns) {
    int pipe_fds[2];
    // Non-blocking, so that output held back in a buffer gives a failed read instead of a test
    // that hangs.
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
    int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    int n = dos::printf("Format is '%s x'", "vexmon");
    char buf[64];
    ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);  // no flush in between
    dos::puts("");
    // A failed first read is -1 and must not be used as an offset, hence the fall back to 0.
    ssize_t got2 = ::read(pipe_fds[0], buf + (got > 0 ? got : 0), 8);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(n, 20);
    ASSERT_EQ(got, 20);
    EXPECT_EQ(std::string(buf, 20), "Format is 'vexmon x'");
    // puts of an empty string still writes its newline, one byte.
    EXPECT_EQ(got2, 1);
    EXPECT_EQ(buf[20], '\n');
}

TEST_F(standard_output, a_closed_descriptor_is_reported_as_failure) {
    int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ::close(STDOUT_FILENO);
    int n = dos::printf("lost");
    int p = dos::puts("lost");
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_LT(n, 0);
    EXPECT_LT(p, 0);
}

}  // namespace
