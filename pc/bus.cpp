/*
 * Routes each port access to the device range that holds the port and hands the device an offset
 * in place of the port number. inp and outp go through the machine's bus and, while tracing is on,
 * also append the access to one shared record, which take_bus_trace hands over and leaves empty.
 */
#include "pc/bus.h"

#include <utility>

#include "pc/dos.h"

namespace pc {

void io_bus::map(std::uint16_t first, std::uint16_t count, port_reader reader, port_writer writer) {
    ranges_.push_back({first, count, std::move(reader), std::move(writer)});
}

const io_bus::range* io_bus::find(std::uint16_t port) const {
    for (const auto& r : ranges_) {
        // For 8 ports from 0x100, port 0x107 gives 7 and matches, 0x108 gives 8 and does not.
        if (port >= r.first && port - r.first < r.count) return &r;
    }
    return nullptr;
}

std::uint8_t io_bus::read(std::uint16_t port) const {
    const range* r = find(port);
    if (!r || !r->reader) return 0xFF;
    return r->reader(static_cast<std::uint16_t>(port - r->first));
}

void io_bus::write(std::uint16_t port, std::uint8_t value) const {
    const range* r = find(port);
    if (r && r->writer) r->writer(static_cast<std::uint16_t>(port - r->first), value);
}

namespace {

bool tracing = false;

std::vector<bus_access>& bus_trace() {
    static std::vector<bus_access> record;
    return record;
}

}  // namespace

void trace_bus(bool on) {
    tracing = on;
    if (!on) bus_trace().clear();
}

std::vector<bus_access> take_bus_trace() { return std::exchange(bus_trace(), {}); }

}  // namespace pc

int dos::inp(std::uint16_t port) {
    const std::uint8_t v = pc::board_bus().read(port);
    if (pc::tracing) pc::bus_trace().push_back({false, port, v});
    return v;
}

void dos::outp(std::uint16_t port, std::uint8_t value) {
    // Recorded before the device acts, so accesses its writer makes through inp or outp follow
    // this one.
    if (pc::tracing) pc::bus_trace().push_back({true, port, value});
    pc::board_bus().write(port, value);
}
