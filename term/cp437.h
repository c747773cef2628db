// The PC's character set as glyphs: every byte the program can put on the
// screen has a printable Unicode code point, so nothing it writes can reach
// the terminal as a control byte.
#pragma once

#include <cstdint>

namespace terminal {

// The glyph shown for a code page 437 byte. 0x00 shows as a blank (U+0020).
char32_t cp437_to_unicode(std::uint8_t code);

// The code page 437 byte whose glyph is cp, or -1 when the PC has none.
// U+0020 gives 0x20 (never the blank-looking 0x00).
int unicode_to_cp437(char32_t cp);

}  // namespace terminal
