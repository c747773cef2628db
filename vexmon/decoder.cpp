// The status stream decoder: one static state, fed a byte at a time; lamps and
// the ticker are drawn the moment their byte arrives.
#include "vexmon/decoder.h"

#include <cstdint>

#include "pc/dos.h"

namespace dos {

const four_leds_type led_info[14] = {
    {51, 4, {"DTMF Link 1", "DTMF Link 2", "DTMF Patch", "DTMF Control"}},
    {51, 0, {"PTT Main", "PTT Link 1", "PTT Link 2", "DTMF Main"}},
    {34, 4, {"PL Link 2", "COR Link 2", "Control RX", "DTMF Act."}},
    {34, 0, {"PL Main", "COR Main", "PL Link 1", "COR Link 1"}},
    {17, 4, {"Output 5", "Output 6", "Output 7", "Output 8"}},
    {17, 0, {"Output 1", "Output 2", "Output 3", "Output 4"}},
    {0, 4, {"Analog 1", "Analog 2", "Analog 3", "Analog 4"}},
    {0, 0, {"Input 1", "Input 2", "Input 3", "Input 4"}},
    {51, 13, {"Voice", "Main Access", "Link 1 Access", "Link 2 Access"}},
    {51, 9, {"Phone Ring", "Phone Off Hook", "Serial Log-On", "CW Tone"}},
    {34, 13, {"Serial 5", "Serial 6", "Serial 7", "Serial 8"}},
    {34, 9, {"Serial 1", "Serial 2", "Serial 3", "Serial 4"}},
    {17, 13, {"Link 1 Hang", "Link 2 Hang", "1 Second", "DVR Active"}},
    {17, 9, {"Main TOT", "Link 1 TOT", "Link 2 TOT", "Main Hang"}},
};

// No terminator: exactly one character per DTMF digit code.
const char dtmf_ascii[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                             '8', '9', 'A', 'B', 'C', 'D', '*', '#'};

namespace {

constexpr std::int16_t idle = 0;
constexpr std::int16_t status_start = 1;
constexpr std::int16_t first_digit = 2;
constexpr std::int16_t status_close = 16;
constexpr std::int16_t dtmf_start = 20;
constexpr std::int16_t dtmf_ignored = 21;
constexpr std::int16_t dtmf_digit = 22;
constexpr std::int16_t dtmf_close = 23;

constexpr int tape_length = 60;
constexpr int ticker_column = 2;
constexpr int ticker_row = 21;

// Shown for a digit byte that has no DTMF character, so that no byte on the
// line can index past the table.
constexpr char unknown_digit = '?';

void draw_group(int group, std::int16_t c_in_hex) {
    const four_leds_type temp_led_info = led_info[group];
    for (std::int16_t temp_int = 0; temp_int < 4; ++temp_int) {
        gotoxy(temp_led_info.x_offset + 4, temp_led_info.y_offset + temp_int + 3);
        cputs((c_in_hex >> temp_int) & 1 ? "X " : ". ");
        cputs(temp_led_info.label[temp_int]);
    }
}

}  // namespace

void process_sci_in(char c) {
    static std::int16_t state = idle;
    // The PC's char is signed: bytes from 0x80 give negative digit values.
    const std::int8_t sc = static_cast<std::int8_t>(c);

    if (sc == '[') state = status_start;
    if (sc == ']') state = idle;
    if (sc == '{') state = dtmf_start;
    if (sc == '}') state = idle;

    std::int16_t c_in_hex;
    if (sc >= '0' && sc <= '9') {
        c_in_hex = static_cast<std::int16_t>(sc - 48);
    } else {
        c_in_hex = static_cast<std::int16_t>(sc - 55);
    }

    switch (state) {
        case idle:
            break;
        case status_start:
            state = first_digit;
            break;
        case dtmf_start:
            state = dtmf_ignored;
            break;
        case dtmf_ignored:
            state = dtmf_digit;
            break;
        case dtmf_digit:
            gotoxy(ticker_column, ticker_row);
            display_tickertape(c_in_hex >= 0 && c_in_hex <= 15 ? dtmf_ascii[c_in_hex]
                                                               : unknown_digit);
            state = dtmf_close;
            break;
        case status_close:
            cprintf("\n\rError:  expected ']'");
            state = idle;
            break;
        case dtmf_close:
            cprintf("\n\rError:  expected '}'");
            state = idle;
            break;
        default:  // first_digit to 15: one indicator group per digit
            draw_group(state - first_digit, c_in_hex);
            ++state;
            break;
    }
}

void display_tickertape(char c) {
    static int initialized = 0;
    static char tape[62];
    if (!initialized) {
        for (int i = 0; i < tape_length; ++i) tape[i] = ' ';
        tape[tape_length] = '\0';
        initialized = 1;
    }
    for (int i = 0; i < tape_length - 1; ++i) tape[i] = tape[i + 1];
    tape[tape_length - 1] = c;
    cputs(tape);
}

}  // namespace dos
