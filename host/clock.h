// The program's clocks. Those a line reads: the monotonic one paces
// reopening a lost device, the wall clock dates what the link status shows;
// tests give their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace host {

struct clocks {
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

// Wall-clock time that never steps back while the program runs: the clock at
// the first call, advanced by the monotonic clock since. Recordings and the
// status model date bytes by it, so a clock set back mid-run cannot reorder them.
std::chrono::sys_time<std::chrono::microseconds> steady_wall_now();

// UTC as logs, payloads and recordings write it, with 3 (milliseconds) or 6
// (microseconds) digits of the second: "2026-12-24T14:02:11.123Z".
std::string utc_text(std::chrono::system_clock::time_point t, int decimals);

}  // namespace host
