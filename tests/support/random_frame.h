// Screens of noise: every cell a random character and attribute, the cursor
// anywhere on the screen.
#pragma once

#include <cstdint>
#include <random>

#include "pc/frame.h"

namespace e2e {

inline pc::screen_frame random_frame(std::mt19937& rng) {
    pc::screen_frame f{};
    for (auto& row : f.cells)
        for (auto& cell : row) {
            cell[0] = static_cast<std::uint8_t>(rng());
            cell[1] = static_cast<std::uint8_t>(rng());
        }
    f.cursor_row = static_cast<std::uint8_t>(rng() % pc::screen_rows);
    f.cursor_col = static_cast<std::uint8_t>(rng() % pc::screen_cols);
    return f;
}

}  // namespace e2e
