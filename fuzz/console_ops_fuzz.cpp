// The input as a program of console calls with their arguments, coordinates
// as signed bytes so that 0, negatives and places past the screen come up.
// After every call the window is on the screen and the cursor in it; what a
// call may change is checked against a small model of the console.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pc/dos.h"
#include "pc/test_seams.h"
#include "fuzz/console_check.h"
#include "fuzz/input.h"

namespace {

class program : public fuzz::input {
public:
    using input::input;
    // The cast gives -128 to 127: byte 0x50 is column 80, 0x51 is just past the screen and 0xFF is
    // -1.
    int coord() { return static_cast<std::int8_t>(byte()); }
    int word() {
        // Low byte first, read in a statement of its own so that the order of the two reads is
        // fixed: 0x34 then 0x12 gives 0x1234, and 0xFF twice gives -1.
        const int low = byte();
        return static_cast<std::int16_t>(low | (byte() << 8));
    }
    std::string text() {
        std::string s;
        // At most 47 bytes are taken, fewer when the input runs out. Zero bytes are consumed but
        // dropped, since the text is passed on as a C string and would end there.
        for (int n = byte() % 48; n > 0 && !done(); --n) {
            const char c = static_cast<char>(byte());
            if (c != '\0') s += c;
        }
        return s;
    }
};

struct rect {
    int l, t, r, b;
    // Edges are inclusive and count from 1, so a single cell has l == r and t == b. Reversed edges
    // count as off the screen.
    bool on_screen() const { return l >= 1 && l <= r && r <= 80 && t >= 1 && t <= b && b <= 25; }
    // Valid only after on_screen() holds: with reversed edges a negative product would turn into a
    // huge size. The whole screen gives 80 * 25 * 2 = 4000.
    std::size_t bytes() const { return static_cast<std::size_t>((r - l + 1) * (b - t + 1)) * 2; }
};

// What the console must show after each call, as far as the calls decide it.
struct model {
    // These starting values have to match the console as pc::test::reset() leaves it, because the
    // first check_against compares them before any call may have set them.
    rect win{1, 1, 80, 25};
    std::uint8_t attr = 0x07;
};

void check_against(const model& m) {
    const dos::text_info ti = fuzz::check_console();
    fuzz::require(ti.winleft == m.win.l && ti.wintop == m.win.t && ti.winright == m.win.r &&
                      ti.winbottom == m.win.b,
                  "window as the accepted calls left it");
    fuzz::require(ti.attribute == m.attr, "attribute as textattr/textcolor/textbackground left it");
}

void require_cursor_home() {
    fuzz::require(dos::wherex() == 1 && dos::wherey() == 1, "cursor at the window's top-left");
}

// Output at the cursor: written cells and any scroll stay inside the window.
template <class Write>
void output(const model& m, Write write) {
    // The image has to be taken before write() runs. The trace then shows where cells were
    // written, even with unchanged values, while the image shows any change, however it was made.
    const std::vector<std::uint8_t> before = fuzz::screen_image();
    write();
    fuzz::require_writes_inside(pc::test::take_writes(), m.win.l, m.win.t, m.win.r, m.win.b,
                                "output written inside the window");
    fuzz::require_unchanged_outside(before, m.win.l, m.win.t, m.win.r, m.win.b,
                                    "nothing outside the window changed");
}

void get_text(const rect& q) {
    if (!q.on_screen()) {
        std::uint8_t guard[16];
        // A non-zero pattern, so that even zeros copied into the buffer would show.
        std::memset(guard, 0xA5, sizeof guard);
        fuzz::require(dos::gettext(q.l, q.t, q.r, q.b, guard) == 0, "gettext refuses a rectangle off the screen");
        for (std::uint8_t g : guard) fuzz::require(g == 0xA5, "a refused gettext copies nothing");
        return;
    }
    // Exactly the size the rectangle needs, so a byte more is an overflow.
    std::vector<std::uint8_t> buf(q.bytes());
    fuzz::require(dos::gettext(q.l, q.t, q.r, q.b, buf.data()) == 1, "gettext accepts a rectangle on the screen");
    std::size_t i = 0;
    for (int row = q.t; row <= q.b; ++row) {
        for (int col = q.l; col <= q.r; ++col, i += 2) {
            fuzz::require(buf[i] == pc::test::char_at(col, row) && buf[i + 1] == pc::test::attr_at(col, row),
                          "gettext copies the cells row by row");
        }
    }
}

void put_text(const rect& q, std::uint8_t seed) {
    const std::vector<std::uint8_t> before = fuzz::screen_image();
    const int x = dos::wherex(), y = dos::wherey();
    if (!q.on_screen()) {
        const std::uint8_t block[16] = {};
        fuzz::require(dos::puttext(q.l, q.t, q.r, q.b, block) == 0, "puttext refuses a rectangle off the screen");
        fuzz::require_unchanged_outside(before, 0, 0, -1, -1, "a refused puttext changes nothing");
        return;
    }
    std::vector<std::uint8_t> buf(q.bytes());
    // Neighbouring bytes differ, so a swapped character and attribute or a cell shifted by one is
    // noticed. The value wraps at 256: seed 254 gives 254, 255, 0, 1.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(seed + i);
    fuzz::require(dos::puttext(q.l, q.t, q.r, q.b, buf.data()) == 1, "puttext accepts a rectangle on the screen");
    fuzz::require_unchanged_outside(before, q.l, q.t, q.r, q.b, "puttext writes only its rectangle");
    std::size_t i = 0;
    for (int row = q.t; row <= q.b; ++row) {
        for (int col = q.l; col <= q.r; ++col, i += 2) {
            fuzz::require(pc::test::char_at(col, row) == buf[i] && pc::test::attr_at(col, row) == buf[i + 1],
                          "puttext writes the buffer row by row");
        }
    }
    fuzz::require(dos::wherex() == x && dos::wherey() == y, "puttext leaves the cursor");
}

void step(program& p, model& m) {
    // The remainder picks the call, and 11 falls to default. Adding or reordering cases changes
    // what existing corpus inputs do.
    switch (p.byte() % 12) {
    case 0: {
        // Braces evaluate their items left to right, so the four bytes are read as l, t, r, b;
        // arguments in parentheses would have no fixed order.
        const rect w{p.coord(), p.coord(), p.coord(), p.coord()};
        dos::window(w.l, w.t, w.r, w.b);
        // When the rectangle is refused the model keeps its old window, so the check after this
        // step demands that the console kept it too.
        if (w.on_screen()) {
            m.win = w;
            require_cursor_home();
        }
        break;
    }
    case 1: {
        const int x0 = dos::wherex(), y0 = dos::wherey();
        const int x = p.coord(), y = p.coord();
        dos::gotoxy(x, y);
        // Positions are relative to the window: with columns 10 to 20 the accepted x runs from 1
        // to 20 - 10 + 1 = 11.
        const bool inside = x >= 1 && y >= 1 && x <= m.win.r - m.win.l + 1 && y <= m.win.b - m.win.t + 1;
        fuzz::require(inside ? dos::wherex() == x && dos::wherey() == y
                             : dos::wherex() == x0 && dos::wherey() == y0,
                      "gotoxy moves inside the window and ignores any other place");
        break;
    }
    case 2: {
        const int c = p.byte();
        output(m, [&] { dos::putch(c); });
        break;
    }
    case 3: {
        const std::string s = p.text();
        output(m, [&] { dos::cputs(s.c_str()); });
        break;
    }
    case 4: {
        const std::string s = p.text();
        // The text goes in as an argument, not as the format, so a percent sign in it is plain
        // output.
        output(m, [&] { dos::cprintf("%s", s.c_str()); });
        break;
    }
    case 5:
        output(m, [] { dos::clrscr(); });
        require_cursor_home();
        for (int row = m.win.t; row <= m.win.b; ++row) {
            for (int col = m.win.l; col <= m.win.r; ++col) {
                fuzz::require(pc::test::char_at(col, row) == ' ' && pc::test::attr_at(col, row) == m.attr,
                              "clrscr blanks the window in the current attribute");
            }
        }
        break;
    case 6: {
        const int a = p.word();
        dos::textattr(a);
        // Only the low byte counts: 0x1234 leaves 0x34.
        m.attr = static_cast<std::uint8_t>(a);
        break;
    }
    case 7: {
        const int c = p.word();
        dos::textcolor(c);
        // Replaces the foreground and bit 7 and keeps the background in bits 4 to 6: 0x1E with
        // colour 0x84 becomes 0x10 | 0x84 = 0x94.
        m.attr = static_cast<std::uint8_t>((m.attr & 0x70) | (c & 0x8F));
        break;
    }
    case 8: {
        const int c = p.word();
        dos::textbackground(c);
        // Replaces bits 4 to 6 and keeps the rest: 0x1E with colour 4 becomes 0x0E | 0x40 = 0x4E.
        // Higher bits of the colour are dropped, so 9 acts as 1.
        m.attr = static_cast<std::uint8_t>((m.attr & 0x8F) | ((c & 0x07) << 4));
        break;
    }
    case 9:
        get_text({p.coord(), p.coord(), p.coord(), p.coord()});
        break;
    case 10: {
        const rect q{p.coord(), p.coord(), p.coord(), p.coord()};
        put_text(q, p.byte());
        break;
    }
    default: {
        // A save and restore of the same rectangle puts back what was there.
        const rect q{p.coord(), p.coord(), p.coord(), p.coord()};
        // Refused rectangles are covered by get_text and put_text; here one would give bytes() no
        // usable size.
        if (!q.on_screen()) break;
        std::vector<std::uint8_t> buf(q.bytes());
        const std::vector<std::uint8_t> before = fuzz::screen_image();
        dos::gettext(q.l, q.t, q.r, q.b, buf.data());
        dos::puttext(q.l, q.t, q.r, q.b, buf.data());
        fuzz::require(fuzz::screen_image() == before, "gettext then puttext changes nothing");
        break;
    }
    }
}

}  // namespace

// Console and model both start afresh for each input, so a failure can be reproduced from that
// input alone. Tracing has to be on before the first step, since output() judges calls by the
// recorded writes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pc::test::reset();
    pc::test::trace_writes(true);
    program p(data, size);
    model m;
    while (!p.done()) {
        step(p, m);
        check_against(m);
    }
    pc::test::trace_writes(false);
    return 0;
}
