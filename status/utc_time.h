// Wall-clock times as the logs write them.
#pragma once

#include <chrono>
#include <string>

namespace status {

// UTC to the millisecond: "2026-12-24T14:02:11.123Z".
std::string utc_millis(std::chrono::system_clock::time_point t);

}  // namespace status
