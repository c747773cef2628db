/*
 * Splits an instant into a calendar day and the time since its midnight, then prints both in
 * fixed-width fields.
 */
#include "status/utc_time.h"

#include <cstdio>

namespace status {

std::string utc_millis(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Floor rounds towards the past, so one microsecond before 1970 gives 23:59:59.999 on
    // 1969-12-31, not a negative time.
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> hms{ms - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
    return buf;
}

}  // namespace status
