// Colour attribute state, and the one-time warning of a restorer used before
// its setter.
#include "pc/dos.h"
#include "my_funcs/text_box.h"

namespace dos {

char normattr = 0x07;
int text_colors_set = 0;
char titlenormattr = 0x0F;
int title_colors_set = 0;
int for_highlight_color = 0;
int back_highlight_color = 15;
int highlight_colors_set = 0;
int for_box_color = 3;
int back_box_color = 0;
int box_colors_set = 0;
text_info textinfo = {};

namespace {

// The flag is set before the box is shown: the box's own frame comes through
// these restorers, which must then not warn again for this kind.
void warn_if_unset(int colors_set, int& already_displayed, const char* message) {
    if (colors_set != 0 || already_displayed != 0) return;
    already_displayed = 1;
    error_box(message, 0, 0);
    window(1, 1, 80, 25);
}

// Unmasked on purpose: a background above 7 sets the blink bit and a
// foreground above 15 carries into the background.
char compose(int forcolor, int backcolor) { return static_cast<char>(backcolor * 16 + forcolor); }

}  // namespace

void set_text_colors(int forcolor, int backcolor) {
    text_colors_set = 1;
    normattr = compose(forcolor, backcolor);
    restore_text_colors();
}

void restore_text_colors() {
    static int already_displayed = 0;
    warn_if_unset(text_colors_set, already_displayed,
                  "Set_text_colors has not been called - using default colors");
    textattr(static_cast<unsigned char>(normattr));
}

void set_title_colors(int forcolor, int backcolor) {
    title_colors_set = 1;
    titlenormattr = compose(forcolor, backcolor);
    restore_title_colors();
}

void restore_title_colors() {
    static int already_displayed = 0;
    warn_if_unset(title_colors_set, already_displayed,
                  "Set_title_colors has not been called - using default colors");
    textattr(static_cast<unsigned char>(titlenormattr));
}

void set_highlight_colors(int forcolor, int backcolor) {
    for_highlight_color = forcolor;
    back_highlight_color = backcolor;
    highlight_colors_set = 1;
}

void set_box_colors(int forcolor, int backcolor) {
    for_box_color = forcolor;
    back_box_color = backcolor;
    box_colors_set = 1;
}

void restore_box_colors() {
    static int already_displayed = 0;
    warn_if_unset(box_colors_set, already_displayed,
                  "Set_box_colors has not been called - using default colors");
    textcolor(for_box_color);
    textbackground(back_box_color);
}

void save_colors() { gettextinfo(&textinfo); }

void restore_colors() { textattr(textinfo.attribute); }

void text_color_clrscr() {
    save_colors();
    restore_text_colors();
    clrscr();
    restore_colors();
}

}  // namespace dos
