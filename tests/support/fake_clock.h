// Time as a test says: a backend's pacing is seen without sleeping.
#pragma once

#include <chrono>

#include "host/clock.h"

namespace pc::test {

struct fake_clock {
    std::chrono::steady_clock::time_point mono{std::chrono::hours(1)};
    std::chrono::system_clock::time_point wall{std::chrono::seconds(1700000000)};

    host::clocks clock() {
        return {[this] { return mono; }, [this] { return wall; }};
    }
    void advance(std::chrono::milliseconds d) {
        mono += d;
        wall += d;
    }
};

}  // namespace pc::test
