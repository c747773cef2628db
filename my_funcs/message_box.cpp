// The centred message box that saves the screen under it and gives it back.
#include <cstring>

#include "pc/dos.h"
#include "my_funcs/center_string.h"
#include "my_funcs/prompt.h"
#include "my_funcs/text_box.h"

namespace dos {

// Not the error box's rule: no columns are added, the box sits a row higher,
// and the row test moves boxes ending on row 23 or 24 down to row 25.
void center_save_box_w(int size_x, int size_y, int delta_x, int delta_y, int win) {
    int top, bottom, left, right;
    const int top0 = 12 - size_y / 2 + delta_y;
    if (top0 <= 1) {
        top = 1;
        bottom = size_y;
    } else if (size_y / 2 + delta_y + 14 > 25) {
        bottom = 25;
        top = 26 - size_y;
    } else {
        top = top0;
        bottom = top0 + size_y - 1;
    }
    if (bottom > 25) bottom = 25;
    if (top < 1) top = 1;

    const int left0 = 40 - size_x / 2 + delta_x;
    const int right0 = left0 + size_x - 1;
    if (left0 < 1) {
        left = 1;
        right = size_x;
    } else if (right0 > 80) {
        right = 80;
        left = 81 - size_x;
    } else {
        left = left0;
        right = right0;
    }
    if (right > 80) right = 80;
    if (left < 1) left = 1;

    if (win == 1) {
        save_box_window(left, top, right, bottom);
    } else {
        save_box(left, top, right, bottom);
    }
}

void center_save_box_window(int size_x, int size_y, int delta_x, int delta_y) {
    center_save_box_w(size_x, size_y, delta_x, delta_y, 1);
}

void center_temp_message_box(const char* string, int delta_x, int delta_y) {
    char press[press_size];
    std::memcpy(press, press_prompt, press_size);
    const int length = static_cast<int>(std::strlen(string));
    const int size_x = (length > press_size - 1 ? length : press_size - 1) + 2;
    save_cur_window();
    center_save_box_window(size_x + 4, 7, delta_x, delta_y);
    putch('\n');
    center_string(string);
    cputs("\n\n\r");
    center_string(press);
    getch();
    restore_box();
    restore_cur_window();
}

}  // namespace dos
