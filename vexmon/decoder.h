// The controller's status stream, decoded one byte at a time onto the panel
// of lamps and the DTMF ticker.
#pragma once

namespace dos {

struct four_leds_type {
    int x_offset;
    int y_offset;
    const char* label[4];
};

extern const four_leds_type led_info[14];
extern const char dtmf_ascii[16];

void process_sci_in(char c);
void display_tickertape(char c);

}  // namespace dos
