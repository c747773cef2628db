#include "term/colors.h"

namespace terminal {

term_style style_for(std::uint8_t attr, int colors) {
    const int fg = attr & 0x0F;
    const int bg = (attr >> 4) & 0x07;
    term_style s;
    s.blink = (attr & 0x80) != 0;
    if (colors >= 16) {
        s.fg = pc_to_ansi(fg);
        s.bg = pc_to_ansi(bg);
    } else if (colors >= 8) {
        s.fg = pc_to_ansi(fg & 7);
        s.bg = pc_to_ansi(bg);
        s.bold = (fg & 8) != 0;
    } else {
        // As a monochrome adapter shows colour text: a lit background reverses.
        s.fg = 7;
        s.bg = 0;
        s.bold = (fg & 8) != 0;
        s.reverse = bg != 0 && (fg & 7) == 0;
    }
    return s;
}

}  // namespace terminal
