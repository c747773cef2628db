// The keyboard buffer through kbhit and getch, and the signals acted on at
// the keyboard.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

#include "pc/dos.h"
#include "host/loop.h"
#include "host/signals.h"
#include "pc/test_seams.h"

namespace {

using namespace std::chrono_literals;

// An idle poll sleeps until something happens: this is something.
void wake_soon() {
    host::add_timer(std::chrono::steady_clock::now() + 1ms, [] {});
}

class keyboard : public ::testing::Test {
protected:
    void SetUp() override { pc::test::reset(); }
    void TearDown() override { pc::test::reset(); }
};

TEST_F(keyboard, extended_keys_give_zero_then_their_scan_code) {
    pc::test::push_key('a');
    pc::test::push_key(0, 0x3B);  // F1
    pc::test::push_key(0x1B);
    pc::test::push_key(0, 0x48);  // cursor up
    EXPECT_EQ(pc::test::codes_waiting(), 6);
    const int expected[] = {'a', 0, 0x3B, 0x1B, 0, 0x48};
    for (int code : expected) {
        ASSERT_NE(dos::kbhit(), 0);
        EXPECT_EQ(dos::getch(), code);
    }
    EXPECT_EQ(pc::test::codes_waiting(), 0);
    wake_soon();
    EXPECT_EQ(dos::kbhit(), 0);
}

TEST_F(keyboard, codes_from_128_up_are_not_negative) {
    pc::test::push_key(0xE9);
    EXPECT_EQ(dos::getch(), 0xE9);
}

TEST_F(keyboard, getch_without_a_key_in_a_test_fails_instead_of_hanging) {
    EXPECT_THROW(dos::getch(), std::logic_error);
}

TEST_F(keyboard, a_pushed_key_is_activity) {
    const auto before = host::activity();
    pc::test::push_key('k');
    EXPECT_NE(host::activity(), before);
}

// Nothing but what the loop watches can end the sleep of an idle poll: no
// bound of its own brings it back early.
TEST_F(keyboard, an_idle_poll_sleeps_until_something_happens) {
    EXPECT_EQ(dos::kbhit(), 0);  // activity moved since the reset: no sleep yet
    bool woken = false;
    host::add_timer(std::chrono::steady_clock::now() + 400ms, [&] { woken = true; });
    EXPECT_EQ(dos::kbhit(), 0);
    EXPECT_TRUE(woken);
}

TEST_F(keyboard, kbhit_does_not_consume) {
    pc::test::push_key('z');
    EXPECT_NE(dos::kbhit(), 0);
    EXPECT_NE(dos::kbhit(), 0);
    EXPECT_EQ(pc::test::codes_waiting(), 1);
}

int ran = 0;
void count_exit() { ++ran; }

TEST_F(keyboard, an_ending_signal_exits_with_128_plus_its_number) {
    ran = 0;
    ASSERT_EQ(dos::atexit(count_exit), 0);
    host::note_ending_signal(SIGTERM);
    try {
        dos::kbhit();
        FAIL() << "kbhit returned";
    } catch (const pc::exit_request& e) {
        EXPECT_EQ(e.status, 128 + SIGTERM);
    }
    EXPECT_EQ(ran, 1);
    // Acted on once: the next poll carries on.
    EXPECT_EQ(dos::kbhit(), 0);
}

TEST_F(keyboard, getch_acts_on_a_signal_before_a_waiting_key) {
    pc::test::push_key('x');
    host::note_ending_signal(SIGHUP);
    try {
        dos::getch();
        FAIL() << "getch returned";
    } catch (const pc::exit_request& e) {
        EXPECT_EQ(e.status, 128 + SIGHUP);
    }
}

}  // namespace
