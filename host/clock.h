// The clocks the host serial device reads: the monotonic one paces reopening
// a lost device, the wall clock dates what the link status shows. Tests give
// their own.
#pragma once

#include <chrono>
#include <functional>

namespace host {

struct clocks {
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

}  // namespace host
