// Window and cursor stacks. A save is refused with one slot still free, and
// the message names the array's size rather than the number held.
#include "pc/dos.h"
#include "my_funcs/text_box.h"

namespace dos {

int cursor_x[cursor_buffers] = {};
int cursor_y[cursor_buffers] = {};
int current_cursor_buffer = 0;
text_info windowinfo[window_buffers] = {};
int current_window_buffer = 0;

void save_cursor_position() {
    if (current_cursor_buffer >= cursor_buffers - 1) {
        printf("\nError:  Out of buffers (%d) in function save_cursor_position.", cursor_buffers);
        getch();
        exit(1);
    }
    cursor_x[current_cursor_buffer] = wherex();
    cursor_y[current_cursor_buffer] = wherey();
    ++current_cursor_buffer;
}

void restore_cursor_position() {
    if (current_cursor_buffer <= 0) {
        puts("\nError in restore_cursor_position - no more buffers to restore.");
        exit(1);
    }
    --current_cursor_buffer;
    gotoxy(cursor_x[current_cursor_buffer], cursor_y[current_cursor_buffer]);
}

void save_window() {
    if (current_window_buffer >= window_buffers - 1) {
        printf("\nError:  Out of buffers (%d) in function save_window.", window_buffers);
        getch();
        exit(1);
    }
    gettextinfo(&windowinfo[current_window_buffer]);
    ++current_window_buffer;
}

void restore_window() {
    if (current_window_buffer <= 0) {
        puts("\nError in restore_window - no more buffers to restore.");
        exit(1);
    }
    --current_window_buffer;
    const text_info& w = windowinfo[current_window_buffer];
    window(w.winleft, w.wintop, w.winright, w.winbottom);
}

void save_cur_window() {
    save_cursor_position();
    save_window();
}

// The window first: setting it homes the cursor, and the saved position is
// relative to that window.
void restore_cur_window() {
    restore_window();
    restore_cursor_position();
}

}  // namespace dos
