// The error box: drawn over the screen without saving it, and left there.
#include <cstring>

#include "pc/dos.h"
#include "my_funcs/center_string.h"
#include "my_funcs/prompt.h"
#include "my_funcs/text_box.h"

namespace dos {

void center_box_w(int size_x, int size_y, int delta_x, int delta_y, int win) {
    int top, bottom, left, right;
    const int top0 = 12 - (size_y - 2) / 2 + delta_y;
    const int bottom0 = top0 + size_y - 1;
    if (top0 <= 1) {
        top = 1;
        bottom = size_y;
    } else if (bottom0 > 25) {
        bottom = 25;
        top = 26 - size_y;
    } else {
        top = top0;
        bottom = bottom0;
    }
    if (bottom > 25) bottom = 25;
    if (top < 1) top = 1;

    // Two columns of margin on each side of size_x.
    const int left0 = 38 - size_x / 2 + delta_x;
    const int right0 = left0 + size_x + 3;
    if (left0 < 1) {
        left = 1;
        right = size_x + 4;
    } else if (right0 > 80) {
        right = 80;
        left = 77 - size_x;
    } else {
        left = left0;
        right = right0;
    }
    if (right > 80) right = 80;
    if (left < 1) left = 1;

    box(left, top, right, bottom);
    if (win == 1) window(left + 1, top + 1, right - 1, bottom - 1);
}

void center_box(int size_x, int size_y, int delta_x, int delta_y) {
    center_box_w(size_x, size_y, delta_x, delta_y, 0);
}

// The text goes into the window of the call, not into the box: that is where
// a warning raised in the middle of drawing another box puts it.
void error_box(const char* string, int delta_x, int delta_y) {
    char press[press_size];
    std::memcpy(press, press_prompt, press_size);
    const int length = static_cast<int>(std::strlen(string));
    const int size_x = (length > press_size - 1 ? length : press_size - 1) + 2;
    center_box(size_x, 5, delta_x, delta_y);
    putch('\n');
    center_string(string);
    cputs("\n\n\r");
    center_string(press);
    getch();
}

}  // namespace dos
