// Calendar days in local time, as TZ says: 23 or 25 hours long on the days
// summer time starts or ends.
#pragma once

#include <chrono>

namespace status {

struct day_span {
    std::chrono::system_clock::time_point begin;  // local midnight
    std::chrono::system_clock::time_point end;    // the next local midnight
};

// The local day that holds t.
day_span local_day(std::chrono::system_clock::time_point t);

}  // namespace status
