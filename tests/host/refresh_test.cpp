// The display's refresh: when a change may be shown, when the tick comes, and
// that it keeps coming only while a line waits for it.
#include "host/refresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "host/loop.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
namespace refresh = host::refresh;

class refresh_tick : public ::testing::Test {
protected:
    void SetUp() override { host::reset_loop(); }
    void TearDown() override { host::reset_loop(); }

    // Runs the loop until pred holds or a second has gone by.
    static bool run_until(const std::function<bool()>& pred) {
        const auto give_up = clock_type::now() + 1s;
        while (!pred()) {
            if (clock_type::now() > give_up) return false;
            host::run_once(100);
        }
        return true;
    }
};

TEST_F(refresh_tick, a_change_after_a_quiet_spell_is_shown_at_once_and_the_next_at_the_tick) {
    EXPECT_TRUE(refresh::may_present());  // nothing shown yet
    EXPECT_FALSE(refresh::ticking());
    refresh::presented();
    const auto shown_at = clock_type::now();
    EXPECT_FALSE(refresh::may_present());
    EXPECT_FALSE(refresh::ticking());  // nothing owed: no timer at all

    refresh::owe();
    EXPECT_TRUE(refresh::ticking());
    EXPECT_FALSE(refresh::may_present());
    ASSERT_TRUE(run_until([] { return refresh::may_present(); }));
    EXPECT_GE(clock_type::now() - shown_at, refresh::period);
    // Nobody waited at that tick: it was the last.
    EXPECT_FALSE(refresh::ticking());
    refresh::presented();
    EXPECT_FALSE(refresh::may_present());
    EXPECT_EQ(host::run_once(0), 0);
}

TEST_F(refresh_tick, owing_again_before_the_tick_adds_no_second_tick) {
    refresh::presented();
    refresh::owe();
    refresh::owe();
    refresh::owe();
    int ticks = 0;
    const auto give_up = clock_type::now() + 200ms;
    while (clock_type::now() < give_up) ticks += host::run_once(20);
    EXPECT_EQ(ticks, 1);
}

TEST_F(refresh_tick, a_waiting_line_keeps_the_ticks_coming_on_their_grid) {
    const auto start = clock_type::now();
    std::vector<clock_type::time_point> at;
    std::function<void()> wait_again = [&] {
        at.push_back(clock_type::now());
        if (at.size() < 5) refresh::at_next_tick(wait_again);
    };
    refresh::at_next_tick(wait_again);
    ASSERT_TRUE(refresh::ticking());
    ASSERT_TRUE(run_until([&] { return at.size() == 5; }));
    // Never before its place on the grid, whatever the wake-ups' lateness.
    for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_GE(at[i] - start, refresh::period * static_cast<int>(i + 1)) << "tick " << i;
    }
    // The fifth waited no more: one tick follows it, with nobody waiting, and
    // then there is none.
    EXPECT_TRUE(refresh::ticking());
    ASSERT_TRUE(run_until([] { return !refresh::ticking(); }));
    EXPECT_EQ(host::run_once(0), 0);
}

TEST_F(refresh_tick, a_cancelled_wait_is_not_run_and_keeps_nothing_going) {
    bool ran = false;
    bool other = false;
    const refresh::waiter_id id = refresh::at_next_tick([&] { ran = true; });
    refresh::at_next_tick([&] { other = true; });
    refresh::cancel(id);
    ASSERT_TRUE(run_until([&] { return other; }));
    EXPECT_FALSE(ran);
    // The tick had a waiter: one more comes, then none.
    ASSERT_TRUE(run_until([] { return !refresh::ticking(); }));
    EXPECT_FALSE(ran);

    const refresh::waiter_id alone = refresh::at_next_tick([&] { ran = true; });
    refresh::cancel(alone);
    ASSERT_TRUE(run_until([] { return !refresh::ticking(); }));
    EXPECT_FALSE(ran);
}

TEST_F(refresh_tick, reset_forgets_the_tick_and_its_waiters) {
    bool ran = false;
    refresh::presented();
    refresh::owe();
    refresh::at_next_tick([&] { ran = true; });
    host::reset_loop();
    EXPECT_FALSE(refresh::ticking());
    EXPECT_TRUE(refresh::may_present());
    EXPECT_EQ(host::run_once(50), 0);
    EXPECT_FALSE(ran);
}

}  // namespace
