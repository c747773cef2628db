// PC text attributes as terminal colours. The PC numbers its colours blue=1,
// red=4; terminals (ANSI) number them red=1, blue=4.
#pragma once

#include <cstdint>

namespace terminal {

// ANSI colour index of PC colour c (0-15): bits 0 and 2 swap, bit 3 (bright)
// stays.
constexpr int pc_to_ansi(int c) { return (c & 0x0A) | ((c & 1) << 2) | ((c & 4) >> 2); }

// What a terminal with `colors` colours shows for a PC attribute byte.
struct term_style {
    int fg = 7;  // ANSI index: 0-15 with 16 colours or more, else 0-7
    int bg = 0;  // ANSI index 0-7 (the PC's background has no bright bit)
    bool bold = false;   // a bright foreground where only 8 colours exist
    bool blink = false;
    bool reverse = false;  // monochrome terminals: a lit background
    friend bool operator==(const term_style&, const term_style&) = default;
};

term_style style_for(std::uint8_t attr, int colors);

}  // namespace terminal
