/*
 * Checks the two code page 437 conversions against each other and against a table written out by
 * hand. The first test covers all 256 codes for printable, distinct glyphs, the table pins
 * individual ones, and the last two cover the way back, including characters that must give -1.
 */
#include "term/cp437.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using terminal::cp437_to_unicode;
using terminal::unicode_to_cp437;

TEST(cp437, every_code_has_a_printable_glyph_of_its_own) {
    std::set<char32_t> seen;
    for (int c = 0; c < 256; ++c) {
        const char32_t u = cp437_to_unicode(static_cast<std::uint8_t>(c));
        EXPECT_FALSE(u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0)) << "code " << c << " is a control";
        EXPECT_FALSE(u >= 0xD800 && u <= 0xDFFF) << "code " << c;
        EXPECT_FALSE(u >= 0xFE00 && u <= 0xFE0F) << "code " << c << " is a variation selector";
        // Code 0 is left out because it reads as a space, the same glyph as 0x20; any other repeat
        // would make the way back ambiguous.
        if (c != 0x00) {
            EXPECT_TRUE(seen.insert(u).second) << "code " << c << " shares its glyph";
        }
    }
}

TEST(cp437, known_glyphs) {
    struct known {
        std::uint8_t code;
        char32_t glyph;
    };
    const known table[] = {
        {0x00, U' '},      {0x01, U'\u263A'}, {0x07, U'\u2022'}, {0x08, U'\u25D8'}, {0x0A, U'\u25D9'},
        {0x0D, U'\u266A'}, {0x1A, U'\u2192'}, {0x1B, U'\u2190'}, {0x1F, U'\u25BC'}, {0x20, U' '},
        {'A', U'A'},       {'~', U'~'},       {0x7F, U'\u2302'}, {0x80, U'\u00C7'}, {0x9B, U'\u00A2'},
        {0x9E, U'\u20A7'}, {0xE1, U'\u00DF'}, {0xE3, U'\u03C0'}, {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'},
        // The frame's single and double lines, corners, tees and blocks.
        {0xB3, U'\u2502'}, {0xC4, U'\u2500'}, {0xDA, U'\u250C'}, {0xBF, U'\u2510'}, {0xC0, U'\u2514'},
        {0xD9, U'\u2518'}, {0xC3, U'\u251C'}, {0xB4, U'\u2524'}, {0xC2, U'\u252C'}, {0xC1, U'\u2534'},
        {0xC5, U'\u253C'}, {0xBA, U'\u2551'}, {0xCD, U'\u2550'}, {0xC9, U'\u2554'}, {0xBB, U'\u2557'},
        {0xC8, U'\u255A'}, {0xBC, U'\u255D'}, {0xCC, U'\u2560'}, {0xB9, U'\u2563'}, {0xCB, U'\u2566'},
        {0xCA, U'\u2569'}, {0xCE, U'\u256C'}, {0xD5, U'\u2552'}, {0xB8, U'\u2555'}, {0xD6, U'\u2553'},
        {0xB7, U'\u2556'}, {0xB0, U'\u2591'}, {0xB1, U'\u2592'}, {0xB2, U'\u2593'}, {0xDB, U'\u2588'},
        {0xDC, U'\u2584'}, {0xDD, U'\u258C'}, {0xDE, U'\u2590'}, {0xDF, U'\u2580'},
    };
    for (const auto& k : table) {
        EXPECT_EQ(cp437_to_unicode(k.code), k.glyph) << "code " << int(k.code);
    }
}

TEST(cp437, glyphs_map_back_to_their_codes) {
    // Starts at 1 for the same reason: code 0 becomes a space, and a space goes back to 0x20.
    for (int c = 1; c < 256; ++c) {
        EXPECT_EQ(unicode_to_cp437(cp437_to_unicode(static_cast<std::uint8_t>(c))), c) << "code " << c;
    }
    EXPECT_EQ(unicode_to_cp437(U' '), 0x20);  // not the blank-looking 0x00
}

TEST(cp437, characters_the_pc_lacks_have_no_code) {
    // 0x0A and 0x9B are valid codes but control characters in Unicode, so a lookup that passed
    // small values straight through would fail here; 0x110000 lies just past the last code point.
    for (char32_t u : {U'\u20AC', U'\u00C0', U'\u4E2D', U'\U0001F600', char32_t{0x0A}, char32_t{0x9B}, char32_t{0x110000}}) {
        EXPECT_EQ(unicode_to_cp437(u), -1) << "U+" << std::hex << static_cast<unsigned>(u);
    }
}

}  // namespace
