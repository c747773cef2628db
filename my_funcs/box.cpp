#include "pc/dos.h"
#include "my_funcs/text_box.h"

namespace dos {

namespace {

constexpr int horizontal = 0xC4;
constexpr int vertical = 0xB3;
constexpr int top_left = 0xDA;
constexpr int top_right = 0xBF;
constexpr int bottom_left = 0xC0;
constexpr int bottom_right = 0xD9;

void put_at(int x, int y, int c) {
    gotoxy(x, y);
    putch(c);
}

}  // namespace

void box(int left, int top, int right, int bottom) {
    save_cur_window();
    restore_box_colors();
    window(left + 1, top + 1, right - 1, bottom - 1);
    text_color_clrscr();
    // The frame is written at absolute places. The corner at (80, 25) scrolls
    // the screen, as any write to the last cell does.
    window(1, 1, 80, 25);
    for (int x = left + 1; x <= right - 1; ++x) {
        put_at(x, top, horizontal);
        put_at(x, bottom, horizontal);
    }
    for (int y = top + 1; y <= bottom - 1; ++y) {
        put_at(left, y, vertical);
        put_at(right, y, vertical);
    }
    put_at(left, top, top_left);
    put_at(right, top, top_right);
    put_at(left, bottom, bottom_left);
    put_at(right, bottom, bottom_right);
    restore_text_colors();
    restore_cur_window();
}

}  // namespace dos
