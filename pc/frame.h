// One picture of the PC's text screen: what the presenter shows.
#pragma once

#include <cstdint>

namespace pc {

inline constexpr int screen_cols = 80;
inline constexpr int screen_rows = 25;

struct screen_frame {
    // cells[row][col] = {code page 437 character, attribute}, rows and columns from 0
    std::uint8_t cells[screen_rows][screen_cols][2];
    std::uint8_t cursor_col;  // 0-based screen position of the console cursor
    std::uint8_t cursor_row;
};

}  // namespace pc
