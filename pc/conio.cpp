// The text-screen operations of the PC's console library, over the video
// memory.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "pc/display.h"
#include "pc/dos.h"
#include "host/loop.h"
#include "pc/format.h"
#include "pc/video.h"

namespace {

// Starts the display on first use; returns the screen.
pc::video_memory& screen() {
    pc::display::ensure_started();
    return pc::video();
}

// Everything that changes what is on the screen is activity the idle
// keyboard poll must not sleep through.
struct output_scope {
    // Declared ahead of the generation count, which is read through it: members are initialised in
    // declaration order.
    pc::video_memory& v = screen();
    std::uint64_t before = v.generation();
    ~output_scope() {
        // An operation that leaves the generation unchanged is not activity, so a program that
        // changes nothing on the screen does not keep the keyboard poll awake.
        if (v.generation() != before) host::note_activity();
    }
};

void put_byte(pc::video_memory& v, std::uint8_t c) {
    if (!v.put(c)) pc::display::beep();
}

void put_bytes(pc::video_memory& v, const std::uint8_t* s, std::size_t n) {
    // put_run returns the number of bells in the run, so they sound only after the whole run has
    // been handled.
    for (int bells = v.put_run(s, n); bells > 0; --bells) pc::display::beep();
}

}  // namespace

void dos::window(int left, int top, int right, int bottom) {
    output_scope out;
    out.v.set_window({left, top, right, bottom});
}

void dos::gotoxy(int x, int y) {
    output_scope out;
    out.v.gotoxy(x, y);
}

int dos::wherex() { return screen().wherex(); }

int dos::wherey() { return screen().wherey(); }

int dos::putch(int c) {
    output_scope out;
    put_byte(out.v, static_cast<std::uint8_t>(c));
    // The byte comes back unsigned: putch(-1) returns 255, not -1.
    return static_cast<std::uint8_t>(c);
}

int dos::cputs(const char* s) {
    output_scope out;
    const std::size_t n = std::strlen(s);
    put_bytes(out.v, reinterpret_cast<const std::uint8_t*>(s), n);
    // The last byte written, unsigned; an empty string has no last byte and gives 0.
    return n ? static_cast<std::uint8_t>(s[n - 1]) : 0;
}

int dos::cprintf(const char* format, ...) {
    output_scope out;
    std::string text;
    std::va_list args;
    va_start(args, format);
    const bool ok = pc::vformat(text, format, args);
    va_end(args);
    // The text is formatted in full before any of it is drawn, so a failed format leaves the
    // screen untouched.
    if (!ok) return -1;
    put_bytes(out.v, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return static_cast<int>(text.size());
}

void dos::clrscr() {
    output_scope out;
    out.v.clear_window();
}

void dos::textattr(int attribute) { screen().set_attribute(static_cast<std::uint8_t>(attribute)); }

void dos::textcolor(int color) {
    auto& v = screen();
    // Keeps the background in bits 4 to 6 and takes the foreground and bit 7 from color: attribute
    // 0x1F with color 0x8C becomes 0x9C.
    v.set_attribute(static_cast<std::uint8_t>((v.attribute() & 0x70) | (color & 0x8F)));
}

void dos::textbackground(int color) {
    auto& v = screen();
    // Keeps the foreground and bit 7; only the low three bits of color count, so attribute 0x07
    // becomes 0x17 with color 1 and with color 9 alike.
    v.set_attribute(static_cast<std::uint8_t>((v.attribute() & 0x8F) | ((color & 0x07) << 4)));
}

int dos::gettext(int left, int top, int right, int bottom, void* buffer) {
    // Reading the screen needs no output_scope, since it is not output.
    return screen().get_text({left, top, right, bottom}, static_cast<std::uint8_t*>(buffer)) ? 1 : 0;
}

int dos::puttext(int left, int top, int right, int bottom, const void* buffer) {
    output_scope out;
    return out.v.put_text({left, top, right, bottom}, static_cast<const std::uint8_t*>(buffer)) ? 1 : 0;
}

void dos::gettextinfo(text_info* info) {
    const auto& v = screen();
    const auto& w = v.window();
    info->winleft = static_cast<std::uint8_t>(w.left);
    info->wintop = static_cast<std::uint8_t>(w.top);
    info->winright = static_cast<std::uint8_t>(w.right);
    info->winbottom = static_cast<std::uint8_t>(w.bottom);
    info->attribute = v.attribute();
    info->normattr = pc::video_memory::start_attribute;
    info->currmode = 3;  // 80-column colour text
    info->screenheight = pc::screen_rows;
    info->screenwidth = pc::screen_cols;
    info->curx = static_cast<std::uint8_t>(v.wherex());
    info->cury = static_cast<std::uint8_t>(v.wherey());
}
