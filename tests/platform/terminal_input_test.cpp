// Keys read from the terminal's descriptor on the main flow.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "host/loop.h"
#include "platform/site_state.h"
#include "platform/display.h"
#include "pc/dos.h"
#include "pc/test_seams.h"

namespace {

class terminal_input : public ::testing::Test {
protected:
    void SetUp() override {
        pc::test::reset();
        ASSERT_EQ(::pipe(fds), 0);
        shown = std::make_unique<platform::terminal_display>(site, fds[0]);
    }
    void TearDown() override {
        shown.reset();
        pc::test::reset();
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
    platform::site_state site;
    std::unique_ptr<platform::terminal_display> shown;
};

TEST_F(terminal_input, bytes_already_received_are_keys_at_the_next_poll) {
    ASSERT_EQ(::write(fds[1], "q\r", 2), 2);
    EXPECT_NE(dos::kbhit(), 0);
    EXPECT_EQ(pc::test::codes_waiting(), 2);
    EXPECT_EQ(dos::getch(), 'q');
    EXPECT_EQ(dos::getch(), '\r');
    // Nothing more comes: the idle poll sleeps until the loop has something.
    host::add_timer(std::chrono::steady_clock::now() + std::chrono::milliseconds(1), [] {});
    EXPECT_EQ(dos::kbhit(), 0);
}

TEST_F(terminal_input, getch_waits_for_a_key_that_comes_later) {
    std::thread typist([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        [[maybe_unused]] ssize_t n = ::write(fds[1], "k", 1);
    });
    int code = dos::getch();
    typist.join();
    EXPECT_EQ(code, 'k');
}

// Only the loop reads the terminal: a program that never catches up, and so
// never waits, still sees a key within a few polls' time.
TEST_F(terminal_input, a_key_comes_through_while_the_program_never_waits) {
    EXPECT_EQ(dos::kbhit(), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int seen = 0;
    while (seen == 0 && std::chrono::steady_clock::now() < give_up) {
        host::note_activity();  // something always happened: no poll sleeps
        seen = dos::kbhit();
    }
    ASSERT_NE(seen, 0);
    EXPECT_EQ(dos::getch(), 'x');
}

TEST_F(terminal_input, a_hung_up_terminal_ends_the_program_as_sighup) {
    ::close(fds[1]);
    fds[1] = -1;
    try {
        dos::kbhit();
        FAIL() << "kbhit returned";
    } catch (const pc::exit_request& e) {
        EXPECT_EQ(e.status, 128 + SIGHUP);
    }
}

}  // namespace
