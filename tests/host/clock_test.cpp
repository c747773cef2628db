/*
 * Checks the text form of a UTC time against fixed instants, and takes a thousand further readings
 * of the steady wall clock to see that it never goes back.
 */
#include "host/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(utc_text, writes_utc_to_the_millisecond_or_the_microsecond) {
    // Surplus digits are cut, not rounded: 123999us at three decimals gives .123. Times before the
    // epoch belong to the earlier second, so 1ms before it reads 59.999 and not a negative
    // fraction.
    const struct {
        system_clock::time_point t;
        int decimals;
        const char* text;
    } cases[] = {
        {system_clock::time_point{}, 3, "1970-01-01T00:00:00.000Z"},
        {sys_days{year{2026} / 12 / 24} + 14h + 2min + 11s + 123ms, 3, "2026-12-24T14:02:11.123Z"},
        {sys_days{year{2026} / 12 / 24} + 14h + 2min + 11s + 123999us, 3, "2026-12-24T14:02:11.123Z"},
        {sys_days{year{2000} / 2 / 29} + 23h + 59min + 59s + 999ms, 3, "2000-02-29T23:59:59.999Z"},
        {system_clock::time_point{} - 1ms, 3, "1969-12-31T23:59:59.999Z"},
        {sys_days{year{2025} / 3 / 1} + 10h + 12345us, 6, "2025-03-01T10:00:00.012345Z"},
        {sys_days{year{2026} / 12 / 24} + 14h + 2min + 11s + 123999us + 999ns, 6, "2026-12-24T14:02:11.123999Z"},
        {system_clock::time_point{} - 1us, 6, "1969-12-31T23:59:59.999999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(host::utc_text(c.t, c.decimals), c.text);
}

// It never steps back, and stays within a moment of the system's wall clock
// while nobody sets that.
TEST(steady_wall_now, goes_forward_from_the_wall_clock) {
    const auto first = host::steady_wall_now();
    EXPECT_LT(abs(system_clock::now() - first), 60s);
    auto last = first;
    for (int i = 0; i < 1000; ++i) {
        const auto now = host::steady_wall_now();
        // Equal is allowed, since two readings may fall on the same tick.
        EXPECT_GE(now, last);
        last = now;
    }
}

}  // namespace
