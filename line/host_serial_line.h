// The termios settings a COM port's device is given: raw at open, then the
// line the UART is programmed for.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "line/host_line.h"

namespace line {

// The Bnnn constant of a rate, if it has one.
std::optional<speed_t> standard_code(std::uint32_t baud);

// The flags of a line's frame: word length, parity, stop bits.
tcflag_t frame_flags(const line_settings& settings);
constexpr tcflag_t frame_mask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// current with the frame and, when the rate has a constant, the speed of
// settings. A rate without one is left to the arbitrary-rate interface; a
// rate of 0 leaves the speed alone (B0 would hang the line up).
termios line_termios(const termios& current, const line_settings& settings);

// Raw, no flow control of the kernel's own, errors marked in the stream.
termios raw_termios(const termios& saved);

// Whether a rate read back from the device is the one asked for, within
// what a UART receives correctly.
bool rate_close_enough(std::uint32_t got, std::uint32_t wanted);

// The line as an operator reads it: "9600 8N1", "1200 7E2", "110 5N1.5".
std::string line_text(const line_settings& settings);

// One character on the wire: start, data, parity and stop bits at the rate.
std::chrono::nanoseconds byte_time(const line_settings& settings);

}  // namespace line
