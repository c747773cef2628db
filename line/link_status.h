// How the line behind a COM port is doing, for a status line drawn beside
// the PC's screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "line/host_line.h"

namespace line {

enum class link_state : std::uint8_t {
    connected,
    lost,      // since lost_since; not tried again yet
    retrying,  // reopened in vain so far; last_failure says why
    connecting,  // a network port's first connect, not made yet; last_failure says why, once one failed
    given_up,    // lost and never to be reopened; last_failure says why
};

struct link_status {
    // Moves whenever anything below changes, and only then, so that a drawer
    // can redraw on a change and an idle machine stays idle. Nothing here is
    // a running clock.
    std::uint64_t generation = 0;

    std::string path;
    std::string line;  // e.g. "9600 8N1"; empty until the port is programmed
    link_state state = link_state::connected;
    std::chrono::system_clock::time_point lost_since{};
    std::string last_failure;
    // Said instead of "connected" while the line is up but its far end is
    // known to send nothing (a broker's line: no bridge, or a silent one).
    std::string note;

    std::optional<std::chrono::system_clock::time_point> last_byte;
    std::uint64_t bytes_received = 0;
    std::uint64_t parity_errors = 0;
    std::uint64_t framing_errors = 0;
    std::uint64_t breaks = 0;
    std::uint64_t overruns = 0;
    // Whether the device counts the four above at all: a UART's driver does
    // (it answers TIOCGICOUNT); a pseudo-terminal or a network port never
    // sees a line error, so its zeros would say nothing.
    bool counts_errors = false;
    // Bytes the far end sent that never came (a broker's line counts its
    // holes); zero for a line that cannot tell.
    std::uint64_t lost_bytes = 0;
};

// The status of the line behind a COM port's backend: a host device or a
// network port; nullptr for any other backend.
const link_status* link_status_of(const host_line& backend);

// Counts r, received at the wall-clock time at.
void note_received(link_status& status, const received_byte& r, std::chrono::system_clock::time_point at);

}  // namespace line
