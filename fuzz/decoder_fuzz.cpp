// Any byte stream on the line, fed to the decoder on the display's window.
// The decoder's own state carries over from the previous input: every state
// is one the line can leave it in.
#include <cstddef>
#include <cstdint>

#include "pc/dos.h"
#include "pc/test_seams.h"
#include "fuzz/console_check.h"
#include "vexmon/decoder.h"

namespace {

// The title row and the frame's bottom row, which the panel, the ticker and
// the messages must leave alone: a scroll of the window moves the first.
constexpr char title_marker[] = "title row";
constexpr int title_row = 2;
constexpr int frame_bottom = 24;

void mark_rows() {
    std::uint8_t row[80 * 2];
    for (int col = 0; col < 80; ++col) {
        row[2 * col] = static_cast<std::uint8_t>(col < 9 ? title_marker[col] : '=');
        row[2 * col + 1] = 0x1E;
    }
    dos::puttext(1, title_row, 80, title_row, row);
    dos::puttext(1, frame_bottom, 80, frame_bottom, row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pc::test::reset();
    mark_rows();
    dos::window(2, 2, 80, 24);
    const std::vector<std::uint8_t> before = fuzz::screen_image();
    pc::test::trace_writes(true);

    for (std::size_t i = 0; i < size; ++i) {
        dos::process_sci_in(static_cast<char>(data[i]));
        const dos::text_info ti = fuzz::check_console();
        fuzz::require(ti.winleft == 2 && ti.wintop == 2 && ti.winright == 80 && ti.winbottom == 24,
                      "the decoder leaves the window as it found it");
        // Inside the window, and clear of its right column and bottom row.
        fuzz::require_writes_inside(pc::test::take_writes(), 2, 3, 79, 23,
                                    "decoder writes only inside the panel area");
    }
    fuzz::require_unchanged_outside(before, 2, 3, 79, 23, "title, frame and screen edges untouched");
    pc::test::trace_writes(false);
    return 0;
}
