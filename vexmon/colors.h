// The colour scheme, from "COLOR.DEF" or built in.
#pragma once

#include <cstdint>

namespace dos {

// The file is the 16-byte image of this record: signed 16-bit little-endian
// colour numbers in this order.
struct colorstruct_type {
    std::int16_t text_for;
    std::int16_t text_back;
    std::int16_t title_for;
    std::int16_t title_back;
    std::int16_t box_for;
    std::int16_t box_back;
    std::int16_t highlight_for;
    std::int16_t highlight_back;
};

extern char junk_string[80];

void set_colors();

}  // namespace dos
