// A moment as the caller saw it: the wall clock for what people read, the
// steady clock for lengths. Nothing in status reads a clock itself.
#pragma once

#include <chrono>

namespace status {

struct stamp {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point mono;
};

}  // namespace status
