/*
 * Returns the machine to power-on state between tests and lets them inspect the screen and type
 * keys. Apart from the reset, the functions pass straight to the video and keyboard modules, so no
 * state is held here.
 */
#include "pc/test_seams.h"

#include "pc/display.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "host/reasons.h"
#include "host/signals.h"
#include "pc/video.h"

namespace pc {

// The power-on state of each console module, kept in its own file.
void reset_files();
void reset_memory();
void reset_process();
void reset_stdout();

void test::reset() {
    display::reset();
    video().reset();
    keyboard::reset();
    // Registered exit functions are dropped without being run.
    reset_process();
    reset_files();
    // Frees every block still allocated, so pointers kept from before the reset dangle afterwards.
    reset_memory();
    reset_stdout();
    host::reset_signals();
    host::take_reasons();
    reset_hardware();
}

std::uint8_t test::char_at(int col, int row) { return video().char_at(col, row); }

std::uint8_t test::attr_at(int col, int row) { return video().attr_at(col, row); }

std::string test::row_text(int row) {
    std::string text;
    for (int col = 1; col <= screen_cols; ++col) text += static_cast<char>(video().char_at(col, row));
    return text;
}

void test::trace_writes(bool on) { video().trace(on); }

std::vector<test::cell_write> test::take_writes() { return video().take_trace(); }

void test::push_key(std::uint8_t ascii, std::uint8_t scan) { keyboard::push({ascii, scan}); }

int test::codes_waiting() { return keyboard::codes_waiting(); }

}  // namespace pc
