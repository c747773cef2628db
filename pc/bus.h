// The PC's I/O-port address space. Devices claim ranges of ports; a port that
// no device claims reads 0xFF (nothing drives the data bus) and ignores writes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace pc {

// offset counts from the first port of the device's range
using port_reader = std::function<std::uint8_t(std::uint16_t offset)>;
using port_writer = std::function<void(std::uint16_t offset, std::uint8_t value)>;

class io_bus {
public:
    // A range claimed twice goes to the device that claimed it first.
    void map(std::uint16_t first, std::uint16_t count, port_reader reader, port_writer writer);
    std::uint8_t read(std::uint16_t port) const;
    void write(std::uint16_t port, std::uint8_t value) const;

private:
    struct range {
        std::uint16_t first;
        std::uint16_t count;
        port_reader reader;
        port_writer writer;
    };
    const range* find(std::uint16_t port) const;
    std::vector<range> ranges_;
};

// The machine's bus behind inp and outp, wired with its devices (machine.cpp).
io_bus& board_bus();

// One inp or outp, as tests that check register sequences see it.
struct bus_access {
    bool write;
    std::uint16_t port;
    std::uint8_t value;  // read or written
    friend bool operator==(const bus_access&, const bus_access&) = default;
};
// Records every inp and outp while on; turning it off drops the record.
void trace_bus(bool on);
std::vector<bus_access> take_bus_trace();

}  // namespace pc
