/*
 * Turns line settings into termios values, operator text and timing. raw_termios makes a device's
 * saved settings raw, and line_termios lays frame and speed over a current set, keeping its input
 * flags and control characters. Both work on a copy and touch no device, so the caller has to
 * apply the result.
 */
#include "line/host_serial_line.h"

#include <algorithm>

namespace line {
namespace {

struct standard_rate {
    std::uint32_t baud;
    speed_t code;
};

constexpr standard_rate standard_rates[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

tcflag_t word_length(std::uint8_t bits) {
    switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    // Any count outside 5 to 7 is taken as 8.
    default: return CS8;
    }
}

tcflag_t parity_flags(parity_mode p) {
    switch (p) {
    case parity_mode::none: return 0;
    case parity_mode::odd: return PARENB | PARODD;
    case parity_mode::even: return PARENB;
    // CMSPAR makes the parity bit constant: 1 with PARODD (mark), 0 without it (space).
    case parity_mode::mark: return PARENB | CMSPAR | PARODD;
    case parity_mode::space: return PARENB | CMSPAR;
    }
    return 0;
}

char parity_letter(parity_mode p) {
    switch (p) {
    case parity_mode::none: return 'N';
    case parity_mode::odd: return 'O';
    case parity_mode::even: return 'E';
    case parity_mode::mark: return 'M';
    case parity_mode::space: return 'S';
    }
    return '?';
}

}  // namespace

std::string line_text(const line_settings& settings) {
    // With 5 data bits the longer stop is 1.5 bits; frame_flags sets the same CSTOPB for both.
    std::string stops = settings.stop_bits != 2 ? "1" : settings.data_bits == 5 ? "1.5" : "2";
    return std::to_string(settings.baud) + ' ' + std::to_string(settings.data_bits) +
           parity_letter(settings.parity) + stops;
}

std::optional<speed_t> standard_code(std::uint32_t baud) {
    for (const auto& r : standard_rates)
        if (r.baud == baud) return r.code;
    return std::nullopt;
}

tcflag_t frame_flags(const line_settings& settings) {
    return word_length(settings.data_bits) | parity_flags(settings.parity) | (settings.stop_bits == 2 ? CSTOPB : 0);
}

termios line_termios(const termios& current, const line_settings& settings) {
    termios t = current;
    // CIBAUD cleared: the input rate follows the output rate.
    t.c_cflag &= ~(frame_mask | CIBAUD | CRTSCTS);
    t.c_cflag |= frame_flags(settings) | CLOCAL | CREAD;
    // A rate missing from the table, such as 31250, keeps the output speed found in current.
    if (std::optional<speed_t> code = standard_code(settings.baud)) {
        ::cfsetispeed(&t, *code);
        ::cfsetospeed(&t, *code);
    }
    return t;
}

termios raw_termios(const termios& saved) {
    termios t = saved;
    ::cfmakeraw(&t);
    // cfmakeraw leaves these: the kernel would send XON/XOFF or take RTS
    // away from the port's MCR.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cflag &= ~CRTSCTS;
    // Errors and breaks marked in the stream, where the port can report them.
    t.c_iflag &= ~(IGNPAR | ISTRIP | IGNBRK | BRKINT);
    // A bad byte then arrives behind 0xFF 0x00, a break as 0xFF 0x00 0x00, and, with ISTRIP off, a
    // genuine 0xFF doubled; whoever reads the device must undo this.
    t.c_iflag |= INPCK | PARMRK;
    t.c_cflag |= CLOCAL | CREAD;
    // With both at 0 a read returns at once, and 0 bytes can simply mean that nothing has arrived.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return t;
}

// A UART receives within about 3 % of its rate; an adapter that rounds
// further than that has not applied what was asked.
bool rate_close_enough(std::uint32_t got, std::uint32_t wanted) {
    // The smaller is taken from the larger because the unsigned difference would wrap. For 115200
    // the limit is 3456: 118656 passes, 118657 does not.
    std::uint64_t diff = got > wanted ? got - wanted : wanted - got;
    return diff * 100 <= std::uint64_t{wanted} * 3;
}

std::chrono::nanoseconds byte_time(const line_settings& settings) {
    const std::int64_t bits = 1 + settings.data_bits + (settings.parity != parity_mode::none ? 1 : 0) + settings.stop_bits;
    // 9600 8N1 is 10 bits, so 1041666 ns, rounded down. A rate of 0 is divided as 1.
    return std::chrono::nanoseconds(bits * 1'000'000'000 / std::max<std::uint32_t>(settings.baud, 1));
}

}  // namespace line
