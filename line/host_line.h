// The host side of one COM port, as the 8250 model sees it. The model never
// makes a system call; everything it asks of the host goes through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace line {

struct link_status;

enum class parity_mode : std::uint8_t { none, odd, even, mark, space };

struct line_settings {
    std::uint32_t baud = 9600;       // 115200 / divisor, divisor 0 counting as 65536
    std::uint8_t data_bits = 8;      // 5 to 8
    parity_mode parity = parity_mode::none;
    std::uint8_t stop_bits = 1;      // 1 or 2 (2 with 5 data bits is 1.5 on the wire)
    friend bool operator==(const line_settings&, const line_settings&) = default;
};

struct modem_inputs {
    bool cts = false;
    bool dsr = false;
    bool ri = false;
    bool dcd = false;
    friend bool operator==(const modem_inputs&, const modem_inputs&) = default;
};

struct received_byte {
    std::uint8_t value = 0;
    bool parity_error = false;
    bool framing_error = false;
    bool break_received = false;  // value is then 0
    bool overrun = false;         // bytes were lost before this one
};

class host_line {
public:
    virtual ~host_line() = default;
    virtual void apply_line(const line_settings& settings) = 0;
    virtual void set_modem_outputs(bool dtr, bool rts) = 0;
    // nullopt when the device cannot report its modem lines
    virtual std::optional<modem_inputs> modem_status() = 0;
    virtual void set_break(bool on) = 0;
    virtual void write_byte(std::uint8_t value) = 0;
    // The next received byte, without waiting; false when none is ready.
    virtual bool take_byte(received_byte& out) = 0;
    // How the line is doing, for the status line; nullptr when it cannot say.
    // A backend that wraps another forwards this.
    virtual const link_status* link() const { return nullptr; }
    // When the byte the last take_byte delivered arrived (the monotonic
    // clock), for a line whose bytes may wait a while before they are taken;
    // nullopt: as it was taken. A backend that wraps another forwards this.
    virtual std::optional<std::chrono::steady_clock::time_point> arrived() const { return std::nullopt; }
};

}  // namespace line
