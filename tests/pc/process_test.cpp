// Exit functions and exit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <string>

#include "pc/dos.h"
#include "pc/test_seams.h"

namespace {

// Registers functions that each append a letter here, ends the program through exit and compares
// the letters with the expected order. Exit throws instead of ending the process, so exit_status
// can catch the request and return its status. The fixture resets the machine and clears the
// string for each test, since leftover functions or letters would spoil the next result.
std::string order;

class process : public ::testing::Test {
protected:
    void SetUp() override {
        pc::test::reset();
        order.clear();
    }
    void TearDown() override { pc::test::reset(); }
};

int exit_status(int status) {
    try {
        dos::exit(status);
    } catch (const pc::exit_request& e) {
        return e.status;
    }
    // Reached only if exit returns normally; no test expects -1000, so that would show as a
    // failure.
    return -1000;
}

void fa() { order += 'a'; }
void fb() { order += 'b'; }
void fc() { order += 'c'; }
void noop() {}

TEST_F(process, exit_runs_functions_last_registered_first_then_throws_the_status) {
    ASSERT_EQ(dos::atexit(fa), 0);
    ASSERT_EQ(dos::atexit(fb), 0);
    ASSERT_EQ(dos::atexit(fc), 0);
    ASSERT_EQ(dos::atexit(fa), 0);  // registered twice: runs twice
    EXPECT_EQ(exit_status(3), 3);
    EXPECT_EQ(order, "acba");
    // They ran once: a later exit has none.
    EXPECT_EQ(exit_status(0), 0);
    EXPECT_EQ(order, "acba");
}

TEST_F(process, at_most_32_functions) {
    for (int i = 0; i < 32; ++i) ASSERT_EQ(dos::atexit(noop), 0) << i;
    // The 33rd is refused and must not run either, which is why order stays empty below.
    EXPECT_NE(dos::atexit(fa), 0);
    EXPECT_EQ(exit_status(1), 1);
    EXPECT_EQ(order, "");
}

void exits_again() {
    order += 'x';
    dos::exit(7);
}

TEST_F(process, exit_from_an_exit_function_runs_the_rest_once) {
    ASSERT_EQ(dos::atexit(fa), 0);
    ASSERT_EQ(dos::atexit(exits_again), 0);
    ASSERT_EQ(dos::atexit(fb), 0);
    // fb runs, then exits_again, whose own exit runs the remaining fa and throws 7. That status
    // replaces the 1, and no function runs twice.
    EXPECT_EQ(exit_status(1), 7);
    EXPECT_EQ(order, "bxa");
}

TEST_F(process, exit_closes_open_files) {
    char name[] = "/tmp/vexmon-exit-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    // One byte in the file makes the last read meaningful: a handle still open would return 1, not
    // -1.
    ASSERT_EQ(::write(fd, "z", 1), 1);
    ::close(fd);
    int h = dos::open(name, O_RDONLY);
    ::unlink(name);
    // Unlinking an open file removes its name, while the handle keeps working until it is closed.
    ASSERT_GE(h, 0);
    EXPECT_EQ(exit_status(0), 0);
    char c;
    EXPECT_EQ(dos::read(h, &c, 1), -1);
}

}  // namespace
