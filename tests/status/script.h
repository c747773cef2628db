// A scripted controller for the status tests: frames built from the lamps
// they light, fed to a model at a time the test moves on by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "status/lamps.h"
#include "status/model.h"
#include "status/stamp.h"

namespace status_test {

using namespace std::chrono_literals;

// A full status frame lighting exactly these lamps.
inline std::string frame_of(const status::lamp_set& lit) {
    std::string f = "[";
    for (int g = 0; g < status::group_count; ++g) {
        int nibble = 0;
        for (int b = 0; b < 4; ++b)
            if (lit.test(static_cast<std::size_t>(status::lamp_of(g, b)))) nibble |= 1 << b;
        f += "0123456789ABCDEF"[nibble];
    }
    return f + "]";
}

inline status::lamp_set lamps(std::initializer_list<std::string_view> labels) {
    status::lamp_set s;
    for (auto l : labels) {
        const int i = status::lamp_index(l);
        if (i < 0) throw std::invalid_argument(std::string(l));
        s.set(static_cast<std::size_t>(i));
    }
    return s;
}

struct script {
    status::model model;
    // 2026-06-01T10:00:00Z, an arbitrary steady origin.
    status::stamp now{std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + 10h,
                      std::chrono::steady_clock::time_point{1000h}};

    void advance(std::chrono::milliseconds d) {
        now.wall += d;
        now.mono += d;
    }
    void bytes(std::string_view s) {
        for (char c : s) model.feed(static_cast<std::uint8_t>(c), now);
    }
    void frame(std::initializer_list<std::string_view> lit) { bytes(frame_of(lamps(lit))); }
};

}  // namespace status_test
