#include "status/local_day.h"

#include <ctime>

namespace status {
namespace {

// Midnight starting the local date in tm, days_ahead days on; -1 if the C
// library cannot place it.
std::time_t midnight(std::tm date, int days_ahead) {
    date.tm_mday += days_ahead;
    date.tm_hour = date.tm_min = date.tm_sec = 0;
    date.tm_isdst = -1;  // whichever offset is in force then
    return std::mktime(&date);
}

}  // namespace

day_span local_day(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(t);
    const std::time_t s = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm date{};
    const std::time_t begin = localtime_r(&s, &date) ? midnight(date, 0) : -1;
    const std::time_t end = begin != -1 ? midnight(date, 1) : -1;
    if (begin == -1 || end == -1 || end <= begin) {
        // No usable zone: UTC days keep the counters going.
        const auto day = floor<days>(t);
        return {day, day + days(1)};
    }
    return {system_clock::time_point(seconds(begin)), system_clock::time_point(seconds(end))};
}

}  // namespace status
