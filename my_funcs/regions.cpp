// Saved screen regions. Like the window and cursor stacks, a save is refused
// with one slot still free, and the message names the array's size.
#include <cstdint>

#include "pc/dos.h"
#include "my_funcs/text_box.h"

namespace dos {

char* buffers[region_buffers] = {};
int save_l[region_buffers] = {};
int save_t[region_buffers] = {};
int save_r[region_buffers] = {};
int save_b[region_buffers] = {};
int current_buffer = 0;

namespace {

[[noreturn]] void save_failure(const char* message) {
    printf("%s", message);
    getch();
    exit(1);
}

[[noreturn]] void restore_failure(const char* message) {
    error_box(message, 0, 0);
    exit(1);
}

}  // namespace

void save_text(int l, int t, int r, int b) {
    save_cur_window();
    if (current_buffer >= region_buffers - 1) {
        printf("\nError:  Out of buffers (%d) in function save_text.", region_buffers);
        getch();
        exit(1);
    }
    // The near heap's sizes are 16 bits wide: a size that wraps to zero or
    // into the sign bit is refused rather than allocated short.
    const auto size = static_cast<std::uint16_t>((r - l + 1) * (b - t + 1) * 2);
    if (static_cast<std::int16_t>(size) <= 0) {
        save_failure("\nError in malloc for function save_text: size of block <= 0\n");
    }
    char* block = static_cast<char*>(malloc(size));
    buffers[current_buffer] = block;
    if (block == nullptr) save_failure("\nError in malloc for function save_text: out of memory?\n");
    gettext(l, t, r, b, block);
    save_l[current_buffer] = l;
    save_t[current_buffer] = t;
    save_r[current_buffer] = r;
    save_b[current_buffer] = b;
    ++current_buffer;
}

void restore_text() {
    if (current_buffer <= 0) restore_failure("Error in restore_text:  no more buffers to restore.");
    --current_buffer;
    char*& block = buffers[current_buffer];
    if (block == nullptr) restore_failure("Error in restore_text:  buffer -> NULL");
    puttext(save_l[current_buffer], save_t[current_buffer], save_r[current_buffer],
            save_b[current_buffer], block);
    free(block);
    block = nullptr;
    restore_cur_window();
}

void save_box(int l, int t, int r, int b) {
    save_text(l, t, r, b);
    box(l, t, r, b);
}

void save_box_window(int l, int t, int r, int b) {
    save_text(l, t, r, b);
    box(l, t, r, b);
    window(l + 1, t + 1, r - 1, b - 1);
}

void restore_box() { restore_text(); }

}  // namespace dos
