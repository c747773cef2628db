// What every fuzz target demands of the console whatever it was fed: the
// window on the screen, the cursor in the window, and no cell changed where
// the operation had no business writing. A broken rule aborts with a message,
// which libFuzzer reports as a crash and keeps the input for.
#pragma once

#include <cstdint>
#include <vector>

#include "pc/dos.h"
#include "pc/test_seams.h"

namespace fuzz {

[[noreturn]] void fail(const char* what);
inline void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

// The window inside the screen, the cursor inside the window, and wherex and
// wherey in agreement with gettextinfo. Returns the record checked.
dos::text_info check_console();

// The whole screen, two bytes a cell, row by row.
std::vector<std::uint8_t> screen_image();

// Every cell outside the screen rectangle (l, t, r, b) is as in before.
void require_unchanged_outside(const std::vector<std::uint8_t>& before, int l, int t, int r, int b,
                               const char* what);

// Every traced cell write lies inside the screen rectangle (l, t, r, b).
void require_writes_inside(const std::vector<pc::test::cell_write>& writes, int l, int t, int r, int b,
                           const char* what);

}  // namespace fuzz
