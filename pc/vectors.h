// The interrupt vector table: 256 entries, each a handler with the code
// segment it lives in. Entries the program has not set hold the BIOS's own.
#pragma once

#include <cstdint>

#include "pc/dos.h"

namespace pc {

inline constexpr int vector_count = 256;
inline constexpr std::uint16_t bios_segment = 0xF000;
inline constexpr std::uint16_t program_segment = 0x0B7A;  // where DOS loaded the program

// Every entry back to the BIOS's handler.
void reset_vectors();
dos::interrupt_vector vector_entry(std::uint8_t n);

// What the BIOS installs: for IRQ vectors, a handler that only ends the
// interrupt at the 8259; for the rest, a bare interrupt return.
void bios_unused_irq();
void bios_iret();

}  // namespace pc
