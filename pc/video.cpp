/*
 * Keeps the text screen as an array of character and attribute pairs and moves one cursor over it
 * by the console's rules. put and put_teletype both go through emit, differing only in the area
 * they wrap and scroll in and in what a line feed does; put_run writes plain runs straight into
 * the cells and falls back to put for the rest. Window, cursor and attribute are shared by these
 * paths and use 1-based screen coordinates, so cell indexes subtract one. A change to cells or
 * cursor also moves generation_, which tells a reader that there may be something new to present.
 */
#include "pc/video.h"

#include <algorithm>
#include <cstring>

namespace pc {
namespace {

constexpr std::uint8_t blank = ' ';
constexpr std::uint8_t bel = 7;
constexpr std::uint8_t bs = 8;
constexpr std::uint8_t lf = 10;
constexpr std::uint8_t cr = 13;

constexpr screen_rect whole_screen{1, 1, screen_cols, screen_rows};

}  // namespace

bool on_screen(const screen_rect& r) {
    return r.left >= 1 && r.left <= r.right && r.right <= screen_cols &&
           r.top >= 1 && r.top <= r.bottom && r.bottom <= screen_rows;
}

void video_memory::reset() {
    for (auto& row : cells_) {
        for (auto& cell : row) {
            cell[0] = blank;
            cell[1] = start_attribute;
        }
    }
    win_ = whole_screen;
    col_ = 1;
    row_ = 1;
    attr_ = start_attribute;
    tracing_ = false;
    writes_.clear();
    // Moved on rather than zeroed, so a reader that kept an earlier number still notices the
    // reset.
    ++generation_;
}

bool video_memory::set_window(const screen_rect& r) {
    if (!on_screen(r)) return false;
    win_ = r;
    col_ = r.left;
    row_ = r.top;
    ++generation_;
    return true;
}

bool video_memory::gotoxy(int x, int y) {
    // Compared with the window's size before any sum: a huge x must not wrap
    // around into the window.
    if (x < 1 || y < 1 || x > win_.right - win_.left + 1 || y > win_.bottom - win_.top + 1) return false;
    // With a window from column 10 to 20, x = 11 is the last one accepted and gives column 20.
    col_ = win_.left + x - 1;
    row_ = win_.top + y - 1;
    ++generation_;
    return true;
}

bool video_memory::put(std::uint8_t c) { return emit(c, win_, false); }

bool video_memory::put_teletype(std::uint8_t c) { return emit(c, whole_screen, true); }

int video_memory::put_run(const std::uint8_t* s, std::size_t n) {
    constexpr std::uint32_t special = 1u << bel | 1u << bs | 1u << lf | 1u << cr;
    // Testing c > cr first keeps the shift count at 13 or less. Byte 9 has no bit in the mask, so
    // it is written as a character, just as emit does.
    auto ordinary = [](std::uint8_t c) { return c > cr || !(special >> c & 1u); };
    int bells = 0;
    std::size_t i = 0;
    while (i < n) {
        // The last column, a control byte, a cursor outside the window and the
        // write trace all need the byte-by-byte rules.
        const bool fast = !tracing_ && ordinary(s[i]) && col_ >= win_.left && col_ < win_.right &&
                          row_ >= win_.top && row_ <= win_.bottom;
        if (!fast) {
            if (!put(s[i])) ++bells;
            ++i;
            continue;
        }
        // Up to the column before the last: writing that one wraps.
        const std::size_t room = static_cast<std::size_t>(win_.right - col_);
        // At column 78 of a window ending at 80, room is 2: columns 78 and 79 are filled here, and
        // the byte for column 80 goes through put, which wraps.
        const std::size_t end = i + std::min(room, n - i);
        std::uint8_t* cell = cells_[row_ - 1][col_ - 1];
        const std::size_t from = i;
        const std::uint8_t a = attr_;
        // The first byte was already found ordinary, so the body may run before the test, and i
        // moves on at least once in each pass of the outer loop.
        do {
            cell[0] = s[i];
            cell[1] = a;
            cell += 2;
        } while (++i < end && ordinary(s[i]));
        col_ += static_cast<int>(i - from);
        ++generation_;
    }
    return bells;
}

bool video_memory::emit(std::uint8_t c, const screen_rect& area, bool lf_returns) {
    // Leaves before the clamp, so a BEL does not move even a cursor that is outside the area.
    if (c == bel) return false;
    // Standard output can leave the cursor outside a smaller window; console
    // output then starts from the nearest cell inside it.
    col_ = std::clamp(col_, area.left, area.right);
    row_ = std::clamp(row_, area.top, area.bottom);
    switch (c) {
    case cr:
        col_ = area.left;
        break;
    case lf:
        ++row_;
        if (lf_returns) col_ = area.left;
        break;
    case bs:
        // Steps back without erasing, and stops at the left edge instead of going up a row.
        if (col_ > area.left) --col_;
        break;
    default:
        write_cell(col_, row_, c);
        ++col_;
        break;
    }
    // The wrap happens as soon as the last column is written, and before the scroll test because
    // it can push the row past the bottom. A character at column 80, row 25 of the whole screen
    // scrolls at once and leaves the cursor at column 1, row 25.
    if (col_ > area.right) {
        col_ = area.left;
        ++row_;
    }
    if (row_ > area.bottom) {
        scroll_up(area);
        row_ = area.bottom;
    }
    ++generation_;
    return true;
}

void video_memory::write_cell(int col, int row, std::uint8_t ch) {
    cells_[row - 1][col - 1][0] = ch;
    cells_[row - 1][col - 1][1] = attr_;
    if (tracing_) writes_.push_back({col, row, ch, attr_});
}

void video_memory::scroll_up(const screen_rect& area) {
    const std::size_t width = static_cast<std::size_t>(area.right - area.left + 1) * 2;
    // Going from the top down, each row is read before it is overwritten. A one-row area skips
    // this loop and is only blanked.
    for (int row = area.top; row < area.bottom; ++row) {
        std::memcpy(cells_[row - 1][area.left - 1], cells_[row][area.left - 1], width);
    }
    for (int col = area.left; col <= area.right; ++col) {
        cells_[area.bottom - 1][col - 1][0] = blank;
        cells_[area.bottom - 1][col - 1][1] = attr_;
    }
}

void video_memory::clear_window() {
    for (int row = win_.top; row <= win_.bottom; ++row) {
        for (int col = win_.left; col <= win_.right; ++col) {
            cells_[row - 1][col - 1][0] = blank;
            cells_[row - 1][col - 1][1] = attr_;
        }
    }
    col_ = win_.left;
    row_ = win_.top;
    ++generation_;
}

bool video_memory::get_text(const screen_rect& r, std::uint8_t* out) const {
    if (!on_screen(r)) return false;
    const std::size_t width = static_cast<std::size_t>(r.right - r.left + 1) * 2;
    // The caller's buffer needs two bytes for each cell of the rectangle: 4000 for the full 80x25
    // screen.
    for (int row = r.top; row <= r.bottom; ++row, out += width) {
        std::memcpy(out, cells_[row - 1][r.left - 1], width);
    }
    return true;
}

bool video_memory::put_text(const screen_rect& r, const std::uint8_t* in) {
    if (!on_screen(r)) return false;
    const std::size_t width = static_cast<std::size_t>(r.right - r.left + 1) * 2;
    for (int row = r.top; row <= r.bottom; ++row, in += width) {
        std::memcpy(cells_[row - 1][r.left - 1], in, width);
    }
    ++generation_;
    return true;
}

void video_memory::snapshot(screen_frame& out) const {
    std::memcpy(out.cells, cells_, sizeof cells_);
    // The frame counts the cursor from 0, so column 80 becomes 79.
    out.cursor_col = static_cast<std::uint8_t>(col_ - 1);
    out.cursor_row = static_cast<std::uint8_t>(row_ - 1);
}

std::vector<test::cell_write> video_memory::take_trace() {
    std::vector<test::cell_write> out;
    out.swap(writes_);
    return out;
}


}  // namespace pc
