/*
 * Reads the console back through its own calls and aborts on the first broken rule. A caller keeps
 * a screen_image from before an operation, and require_unchanged_outside takes a second one to
 * compare with it. require_writes_inside works from a list of writes instead, so it also catches a
 * stray write that left a cell's value as it was.
 */
#include "fuzz/console_check.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

dos::text_info check_console() {
    dos::text_info ti{};
    dos::gettextinfo(&ti);
    require(ti.screenwidth == 80 && ti.screenheight == 25, "screen is 80x25");
    require(ti.winleft >= 1 && ti.winleft <= ti.winright && ti.winright <= 80, "window columns on the screen");
    require(ti.wintop >= 1 && ti.wintop <= ti.winbottom && ti.winbottom <= 25, "window rows on the screen");
    const int width = ti.winright - ti.winleft + 1;
    const int height = ti.winbottom - ti.wintop + 1;
    // Read through the int functions too: a position outside the window
    // could wrap into range in the record's 8-bit fields.
    const int x = dos::wherex();
    const int y = dos::wherey();
    require(x >= 1 && x <= width && y >= 1 && y <= height, "cursor inside the window");
    require(x == ti.curx && y == ti.cury, "wherex/wherey agree with gettextinfo");
    return ti;
}

std::vector<std::uint8_t> screen_image() {
    std::vector<std::uint8_t> image(80 * 25 * 2);
    require(dos::gettext(1, 1, 80, 25, image.data()) == 1, "whole screen readable");
    return image;
}

void require_unchanged_outside(const std::vector<std::uint8_t>& before, int l, int t, int r, int b,
                               const char* what) {
    const std::vector<std::uint8_t> after = screen_image();
    for (int row = 1; row <= 25; ++row) {
        for (int col = 1; col <= 80; ++col) {
            // An empty rectangle such as (0, 0, -1, -1) skips no cell, so the whole screen is
            // compared.
            if (col >= l && col <= r && row >= t && row <= b) continue;
            // Column 3 of row 2 is at (80 + 2) * 2 = 164: character there, attribute at 165.
            const std::size_t at = static_cast<std::size_t>((row - 1) * 80 + (col - 1)) * 2;
            if (after[at] != before[at] || after[at + 1] != before[at + 1]) fail(what);
        }
    }
}

void require_writes_inside(const std::vector<pc::test::cell_write>& writes, int l, int t, int r, int b,
                           const char* what) {
    for (const auto& w : writes) require(w.col >= l && w.col <= r && w.row >= t && w.row <= b, what);
}

}  // namespace fuzz
