// The text-screen toolkit: colour state, window and cursor stacks, frames,
// saved screen regions, and the message and error boxes built from them.
#pragma once

#include "pc/dos.h"

namespace dos {

// ---- colour state ----------------------------------------------------------

extern char normattr;       // attribute byte of ordinary text
extern int text_colors_set;
extern char titlenormattr;  // attribute byte of titles
extern int title_colors_set;
extern int for_highlight_color;
extern int back_highlight_color;
extern int highlight_colors_set;
extern int for_box_color;
extern int back_box_color;
extern int box_colors_set;
extern text_info textinfo;  // one record: each save_colors overwrites it

void set_text_colors(int forcolor, int backcolor);
void restore_text_colors();
void set_title_colors(int forcolor, int backcolor);
void restore_title_colors();
void set_highlight_colors(int forcolor, int backcolor);
void set_box_colors(int forcolor, int backcolor);
void restore_box_colors();
void save_colors();
void restore_colors();
void text_color_clrscr();

// ---- window and cursor stacks ------------------------------------------------

constexpr int cursor_buffers = 10;
constexpr int window_buffers = 10;

extern int cursor_x[cursor_buffers];  // relative to the window of the save
extern int cursor_y[cursor_buffers];
extern int current_cursor_buffer;
extern text_info windowinfo[window_buffers];
extern int current_window_buffer;

void save_cursor_position();
void restore_cursor_position();
void save_window();
void restore_window();
void save_cur_window();
void restore_cur_window();

// ---- frames ----------------------------------------------------------------

// Screen coordinates, whatever window is current; leaves the window and
// cursor of the call, and the text attribute current.
void box(int left, int top, int right, int bottom);

// ---- saved screen regions ----------------------------------------------------

constexpr int region_buffers = 20;

extern char* buffers[region_buffers];
extern int save_l[region_buffers];
extern int save_t[region_buffers];
extern int save_r[region_buffers];
extern int save_b[region_buffers];
extern int current_buffer;

void save_text(int l, int t, int r, int b);
void restore_text();
void save_box(int l, int t, int r, int b);
void save_box_window(int l, int t, int r, int b);
void restore_box();

// ---- message and error boxes -------------------------------------------------

void center_save_box_w(int size_x, int size_y, int delta_x, int delta_y, int win);
void center_save_box_window(int size_x, int size_y, int delta_x, int delta_y);
void center_temp_message_box(const char* string, int delta_x, int delta_y);

void center_box_w(int size_x, int size_y, int delta_x, int delta_y, int win);
void center_box(int size_x, int size_y, int delta_x, int delta_y);
void error_box(const char* string, int delta_x, int delta_y);

}  // namespace dos
