/*
 * Lets tests see a program's terminal output as a user would, by joining libvterm to a
 * pseudo-terminal. drain_into reads the pty's master and feeds the bytes to a vterm_screen,
 * libvterm parses them, and cell and row_text read the resulting grid back. Cursor visibility, the
 * alternate screen and bells arrive through static callbacks that get the object as their user
 * pointer. The pty and the emulator hold separate sizes, so a test that resizes one has to resize
 * the other too.
 */
#include "vterm_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include <vterm.h>

#include "term/frame_text.h"

namespace e2e {
namespace {

// The default flag is tested first because libvterm sets it on top of an indexed or RGB value,
// which would otherwise be reported instead.
int color_index(const VTermColor& c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return default_color;
    if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
    return rgb_color;
}

int settermprop(VTermProp prop, VTermValue* val, void* user) {
    return vterm_screen::on_prop(static_cast<int>(prop), val, user);
}

const VTermScreenCallbacks callbacks = {
    nullptr, nullptr, nullptr, settermprop, vterm_screen::on_bell, nullptr, nullptr, nullptr,
};

}  // namespace

int vterm_screen::on_prop(int prop, const void* value, void* self) {
    auto* s = static_cast<vterm_screen*>(self);
    const auto* v = static_cast<const VTermValue*>(value);
    switch (prop) {
        case VTERM_PROP_CURSORVISIBLE: s->cursor_visible_ = v->boolean != 0; break;
        case VTERM_PROP_ALTSCREEN: s->alt_screen_ = v->boolean != 0; break;
        default: break;
    }
    // 1 tells libvterm that the property was handled.
    return 1;
}

int vterm_screen::on_bell(void* self) {
    ++static_cast<vterm_screen*>(self)->bells_;
    return 1;
}

vterm_screen::vterm_screen(int rows, int cols) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // Without an alternate buffer libvterm refuses the switch, and alt_screen_ would stay false.
    vterm_screen_enable_altscreen(screen_, 1);
    // Set before the reset, so that the properties the reset sets already reach on_prop.
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_reset(screen_, 1);
}

vterm_screen::~vterm_screen() { vterm_free(vt_); }

void vterm_screen::feed(std::string_view bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen_);
}

void vterm_screen::resize(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
}

vt_cell vterm_screen::cell(int row, int col) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    vt_cell out;
    out.ch = c.chars[0] != 0 ? static_cast<char32_t>(c.chars[0]) : U' ';
    out.fg = color_index(c.fg, true);
    out.bg = color_index(c.bg, false);
    out.bold = c.attrs.bold != 0;
    out.blink = c.attrs.blink != 0;
    out.reverse = c.attrs.reverse != 0;
    return out;
}

std::string vterm_screen::row_text(int row) const {
    std::string out;
    // Length in bytes up to the last character that is not a space: for "A │" and two blanks out
    // grows 1, 2, 5, 6, 7 and kept stays 5.
    std::size_t kept = 0;
    for (int col = 0; col < cols_; ++col) {
        const char32_t ch = cell(row, col).ch;
        put_utf8(out, ch);
        if (ch != U' ') kept = out.size();
    }
    out.resize(kept);
    return out;
}

int vterm_screen::cursor_row() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row;
}

int vterm_screen::cursor_col() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col;
}

pty_pair::pty_pair(int rows, int cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

pty_pair::~pty_pair() {
    close_master();
    if (slave_ >= 0) ::close(slave_);
}

void pty_pair::resize(int rows, int cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(master_, TIOCSWINSZ, &ws);
}

void pty_pair::close_master() {
    if (master_ >= 0) ::close(master_);
    // Marks it closed, so the destructor does not close a number that may since belong to another
    // file.
    master_ = -1;
}

bool resize_terminal_of(int pid, int rows, int cols) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/1";
    // Opening the /proc entry gives a descriptor of our own for that terminal; O_NOCTTY keeps it
    // from becoming this process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    const bool ok = ::ioctl(fd, TIOCSWINSZ, &ws) == 0;
    ::close(fd);
    return ok;
}

std::string drain_into(int master, vterm_screen& screen, int quiet_ms, int max_ms) {
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + std::chrono::milliseconds(max_ms);
    std::string all;
    char buf[65536];
    while (clock::now() < give_up) {
        pollfd p{master, POLLIN, 0};
        // Each wait starts anew, so quiet_ms measures silence since the last read; a hangup with
        // nothing left to read ends the loop too.
        if (::poll(&p, 1, quiet_ms) <= 0 || (p.revents & POLLIN) == 0) break;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        screen.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
}

void put_utf8(std::string& out, char32_t cp) { terminal::append_utf8(out, cp); }

}  // namespace e2e
