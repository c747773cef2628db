/*
 * Gives a wall time that follows the monotonic clock, and formats times as UTC text.
 */
#include "host/clock.h"

#include <cstdio>

namespace host {

std::chrono::sys_time<std::chrono::microseconds> steady_wall_now() {
    using namespace std::chrono;
    // Both starts are set once, on the first call; later calls add only the monotonic time since.
    static const auto wall_start = system_clock::now();
    static const auto mono_start = steady_clock::now();
    return floor<microseconds>(wall_start + duration_cast<system_clock::duration>(steady_clock::now() - mono_start));
}

std::string utc_text(std::chrono::system_clock::time_point t, int decimals) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(t);
    // Rounds down, so a time before 1970 still gets a time of day that isn't negative.
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> hms{us - day};
    // Milliseconds are cut, not rounded: 123999 microseconds give 123.
    const long long fraction = decimals == 6 ? hms.subseconds().count() : hms.subseconds().count() / 1000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%0*lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), decimals == 6 ? 6 : 3, fraction);
    return buf;
}

}  // namespace host
