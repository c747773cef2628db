// Line rates that have no Bnnn constant, through the kernel's arbitrary-rate
// interface. Kept apart because <asm/termbits.h> cannot share a file with
// <termios.h>.
#pragma once

#include <cstdint>
#include <optional>

namespace line {

// Sets both directions of fd to baud, leaving every other setting alone.
bool set_custom_rate(int fd, std::uint32_t baud);

// The output rate the device reports, in bits per second, whatever way it
// was set; nullopt when the interface is missing.
std::optional<std::uint32_t> device_rate(int fd);

// Whether the device's rate was set through the arbitrary-rate interface
// (tcsetattr alone cannot put such a rate back).
bool has_custom_rate(int fd);

}  // namespace line
