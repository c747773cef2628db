// A screen frame as plain UTF-8 text: what stays on the terminal after the
// display has gone.
#pragma once

#include <string>

#include "pc/frame.h"

namespace terminal {

using pc::screen_cols;
using pc::screen_frame;
using pc::screen_rows;

// The frame's rows down to its last non-blank one, trailing blanks cut, each
// ended by CR LF; empty for a blank frame. Attributes are dropped.
std::string frame_text(const screen_frame& frame);

// Appends code point cp as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace terminal
