/*
 * Turns a grid of character cells into text: it walks up from the bottom to the last filled row,
 * then encodes each row up to its last visible cell. Blank rows in between survive as bare line
 * ends.
 */
#include "term/frame_text.h"

#include "term/cp437.h"

namespace terminal {
namespace {

// 0x00 and 0xFF look like the space on the PC's screen.
bool blank(std::uint8_t c) { return c == 0x00 || c == 0x20 || c == 0xFF; }

// Counts back from the right edge, so inner blanks stay; 0 means the row is blank.
int row_length(const screen_frame& f, int row) {
    int n = screen_cols;
    while (n > 0 && blank(f.cells[row][n - 1][0])) --n;
    return n;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Three bytes: U+2588 goes out as E2 96 88.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string frame_text(const screen_frame& frame) {
    int last = screen_rows - 1;
    while (last >= 0 && row_length(frame, last) == 0) --last;
    std::string out;
    for (int r = 0; r <= last; ++r) {
        const int n = row_length(frame, r);
        for (int c = 0; c < n; ++c) {
            const std::uint8_t ch = frame.cells[r][c][0];
            // 0x00 and 0xFF inside a row become plain spaces, keeping later characters in their
            // columns.
            append_utf8(out, blank(ch) ? U' ' : cp437_to_unicode(ch));
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace terminal
