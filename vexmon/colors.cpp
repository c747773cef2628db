/*
 * Loads the display's colour scheme and hands it to the text box routines as four foreground and
 * background pairs. The bytes of COLOR.DEF are decoded over the built-in scheme, so a short file
 * changes only its leading fields. When the file is absent or can't be opened or read, the
 * built-in scheme is applied whole.
 */
#include "vexmon/colors.h"

#include <cstdio>

#include "pc/dos.h"
#include "my_funcs/text_box.h"

namespace dos {

char junk_string[80];

namespace {

constexpr colorstruct_type default_colors = {15, 0, 15, 0, 3, 0, 0, 15};
constexpr int colorstruct_size = 16;

// Decoded byte by byte, so the result does not depend on the host's byte
// order or padding. A field the file does not wholly cover keeps its default.
colorstruct_type decode(const unsigned char* image, int got) {
    colorstruct_type c = default_colors;
    std::int16_t* fields[] = {&c.text_for, &c.text_back, &c.title_for, &c.title_back,
                              &c.box_for,  &c.box_back,  &c.highlight_for, &c.highlight_back};
    // Field i needs bytes 2i and 2i+1: with 5 bytes read, fields 0 and 1 are set and the odd fifth
    // byte is ignored. Bytes 0x0E 0x00 give 14.
    for (int i = 0; i < 8 && 2 * i + 2 <= got; ++i) {
        *fields[i] = static_cast<std::int16_t>(image[2 * i] | (image[2 * i + 1] << 8));
    }
    return c;
}

void apply(const colorstruct_type& c) {
    set_text_colors(c.text_for, c.text_back);
    set_title_colors(c.title_for, c.title_back);
    set_box_colors(c.box_for, c.box_back);
    set_highlight_colors(c.highlight_for, c.highlight_back);
}

}  // namespace

void set_colors() {
    int filenum;
    // Cleared only after a successful read, so every failure ends in the defaults below.
    int use_defaults = 1;
    unsigned char colorstruct_image[colorstruct_size];
    void* colorstruct_ptr = colorstruct_image;
    colorstruct_type colorstruct;

    if (access("COLOR.DEF", 0) == 0) {
        filenum = open("COLOR.DEF", O_RDONLY | O_BINARY);
        if (filenum < 0) {
            std::snprintf(junk_string, sizeof junk_string, "Error opening color definition file %s",
                          "COLOR.DEF");
            center_temp_message_box(junk_string, 0, 0);
        } else {
            int got = read(filenum, colorstruct_ptr, colorstruct_size);
            // Closed before the result is checked, so a failed read doesn't leak the handle.
            close(filenum);
            if (got == -1) {
                std::snprintf(junk_string, sizeof junk_string,
                              "Error reading color definition file %s", "COLOR.DEF");
                center_temp_message_box(junk_string, 0, 0);
            } else {
                use_defaults = 0;
                colorstruct = decode(colorstruct_image, got);
                apply(colorstruct);
            }
        }
    }
    if (use_defaults == 1) apply(default_colors);
}

}  // namespace dos
